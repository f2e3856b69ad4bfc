// The certificate list and the lookups by name.
#include <set>

#include "certificates/lookup/line_rules.h"
#include "certificates/lookup/lookup.h"
#include "text/text.h"

namespace zuzudid::certificates {

namespace {

using certstore::Certificate;
using certstore::CertificatePtr;
using certstore::StoreLocation;

// The multi-line text of the first extension that holds the marker. When none holds it, the
// text of the subject alternative name, or of the last extension when there is no such name:
// a CNPJ certificate whose alternative name has no e-mail address still carries its CNPJ.
std::string extensionTextWith(const Certificate& certificate, std::string_view marker) {
  std::string last;
  std::string alternativeName;
  bool haveAlternativeName = false;
  for (const certstore::Extension& extension : certificate.extensions()) {
    std::string text = certstore::formatExtension(extension, true);
    if (text.find(marker) != std::string::npos) return text;
    if (extension.oid == "2.5.29.17" && !haveAlternativeName) {
      alternativeName = text;
      haveAlternativeName = true;
    }
    last = std::move(text);
  }
  return haveAlternativeName ? alternativeName : last;
}

// Serial numbers already written during one listing, letter case ignored.
class SerialSet {
 public:
  // Both members upper-case the serial with asciiUpper before touching the set, so "0a1f" and
  // "0A1F" count as one.
  bool contains(const std::string& serial) const { return serials_.count(text::asciiUpper(serial)) != 0; }
  void add(const std::string& serial) { serials_.insert(text::asciiUpper(serial)); }

 private:
  std::set<std::string> serials_;
};

// Example: subject "CN=Ana, C=BR", serial "01AB", a hardware key, separator "/" and storeText
// ";User Store" give "Ana;01AB;1;DD/MM/YYYY;User Store"; storeText must bring its own leading ";".
std::string listLine(const Certificate& certificate, const std::string& serial, bool hardware,
                     const std::string& separator, std::string_view storeText) {
  std::string line = ExtrairNomeCN(subjectText(certificate));
  line += ';';
  line += serial;
  line += hardware ? ";1;" : ";0;";
  line += listLineDate(certificate.notAfter(), separator);
  line += storeText;
  return line;
}

struct KeyFields {
  bool hardware = false;
  std::string container;
  std::string provider;
  // Stays -1, with empty container and provider, when the certificate has no key or its key info
  // could not be read; a machine line then ends ";0;;;-1;machine".
  int providerType = -1;
};

KeyFields keyFieldsOf(const Certificate& certificate) {
  KeyFields fields;
  if (std::optional<certstore::KeyInfo> key = privateKeyOf(certificate)) {
    fields.hardware = key->hardware;
    fields.container = key->containerName;
    fields.provider = key->providerName;
    fields.providerType = key->providerType;
  }
  return fields;
}

std::string infoLine(const Certificate& certificate, const std::string& subject, const KeyFields& key, bool hardware,
                     std::string_view locationText) {
  // The document is looked for with both markers, so a CPF-only certificate still fills it; it is
  // "" when neither line exists.
  std::string line = GetCNPJouCPFCertificado(certificate);
  line += ';';
  line += ExtrairNomeCN(subject);
  line += ';';
  line += certificate.serialNumber();
  line += ';';
  line += infoLineDate(certificate.notAfter());
  // The flag comes in as a parameter rather than from key.hardware because machine lookups pass
  // false.
  line += hardware ? ";1;" : ";0;";
  line += key.container;
  line += ';';
  line += key.provider;
  line += ';';
  line += std::to_string(key.providerType);
  line += locationText;
  return line;
}

bool matches(const std::string& subject, std::string_view name) {
  // An empty name never matches, which is how an empty prNome yields "" from both lookups.
  return !name.empty() && subject.find(name) != std::string::npos;
}

// The lookups differ only in whether the machine walk stops at the first match.
std::string lookup(std::string_view prNome, bool firstMachineMatch) {
  std::string result;
  {
    // The braces close the machine store before the user store opens. Without firstMachineMatch,
    // each match overwrites result, so the last one wins.
    PersonalStore store = AbrirStoreCAPICOM(StoreLocation::LocalMachine, StoreOpenMode::MaximumAllowed);
    for (const CertificatePtr& certificate : store.certificates()) {
      std::string subject = subjectText(*certificate);
      if (!matches(subject, prNome)) continue;
      KeyFields key = keyFieldsOf(*certificate);
      // Machine certificates always say "0" here, whatever their key.
      result = infoLine(*certificate, subject, key, false, ";machine");
      if (firstMachineMatch) break;
    }
  }
  // Any machine match means the user store is never opened.
  if (!result.empty()) return result;

  PersonalStore store = AbrirStoreCAPICOM(StoreLocation::CurrentUser, StoreOpenMode::MaximumAllowed);
  for (const CertificatePtr& certificate : store.certificates()) {
    std::string subject = subjectText(*certificate);
    if (!matches(subject, prNome)) continue;
    KeyFields key = keyFieldsOf(*certificate);
    // In the user store the first match returns at once and writes its own hardware flag.
    return infoLine(*certificate, subject, key, key.hardware, ";user");
  }
  return result;
}

}  // namespace

std::string GetCNPJCertificado(const Certificate& certificate) {
  // The marker "RFC822" picks the alternative name holding an e-mail entry; with cpfToo false,
  // only the CNPJ line is read.
  return documentDigitsFromText(extensionTextWith(certificate, "RFC822"), false);
}

std::string GetCNPJouCPFCertificado(const Certificate& certificate) {
  // "2.16.76.1.3" is a prefix of both the CNPJ and the CPF line markers, so an extension whose
  // text holds either one is chosen.
  return documentDigitsFromText(extensionTextWith(certificate, "2.16.76.1.3"), true);
}

std::vector<std::string> GetListaCertificados() { return GetListaCertificados(CertificateLog()); }

std::vector<std::string> GetListaCertificados(const CertificateLog& log) {
  // Read once per listing, not once per line.
  const std::string separator = serviceDateSeparator();
  log.write("Inicia busca de certificados...");
  SerialSet serials;
  std::vector<std::string> lines;

  {
    PersonalStore store = AbrirStoreCAPICOM(StoreLocation::LocalMachine, StoreOpenMode::ReadOnly);
    log.write("CAPICOM_LOCAL_MACHINE_STORE iniciada...");
    // A failure kept by AbrirStoreCAPICOM is raised here, outside the per-certificate try, so it
    // ends the whole listing.
    const std::vector<CertificatePtr>& certificates = store.certificates();
    log.write("Existem " + std::to_string(certificates.size()) + " certificados...");
    for (const CertificatePtr& certificate : certificates) {
      // Any exception while reading one certificate, such as localDate's runtime_error for an
      // unrepresentable expiry, is logged and that certificate is skipped.
      try {
        log.write(subjectText(*certificate));
        std::optional<certstore::KeyInfo> key = privateKeyOf(*certificate);
        bool hardware = key && key->hardware;
        std::string serial = certificate->serialNumber();
        if (serials.contains(serial)) continue;
        lines.push_back(listLine(*certificate, serial, hardware, separator, ";Local Machine Store"));
        // The serial is recorded only after its line is pushed, so a certificate whose line failed
        // does not hide a later one with the same serial.
        serials.add(serial);
      } catch (const std::exception& e) {
        log.write(e.what());
      }
    }
  }

  PersonalStore store = AbrirStoreCAPICOM(StoreLocation::CurrentUser, StoreOpenMode::ReadOnly);
  log.write("CAPICOM_CURRENT_USER_STORE iniciada...");
  const std::vector<CertificatePtr>& certificates = store.certificates();
  log.write("Existem " + std::to_string(certificates.size()) + " certificados...");
  for (const CertificatePtr& certificate : certificates) {
    try {
      log.write(subjectText(*certificate));
      // The user's store contributes only certificates that carry a CNPJ.
      if (GetCNPJCertificado(*certificate).empty()) continue;
      std::optional<certstore::KeyInfo> key = privateKeyOf(*certificate);
      bool hardware = key && key->hardware;
      std::string serial = certificate->serialNumber();
      // Serials from the machine pass are already in the set, so a certificate found in both
      // stores keeps only its ";Local Machine Store" line.
      if (serials.contains(serial)) continue;
      lines.push_back(listLine(*certificate, serial, hardware, separator, ";User Store"));
      serials.add(serial);
    } catch (const std::exception& e) {
      log.write(e.what());
    }
  }
  return lines;
}

std::string GetInfoCertificado(std::string_view prNome) { return lookup(prNome, false); }

std::string GetInfoPrimeiroCertificado(std::string_view prNome) { return lookup(prNome, true); }

}  // namespace zuzudid::certificates
