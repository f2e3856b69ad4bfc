/*
 * Derives the fields of a certificate record from a store context: serial number, subject and
 * issuer texts, expiry, DER in Base64, the CNPJ or CPF document and whether the key lies in
 * hardware. A null context gives empty texts and a zero date. Store failures become
 * ExceptionCertificadoZEQ or ExceptionA3NaoPlugado messages carrying the error code and its system
 * text. GetDocumento chains the extension lookup, the alt-name decoding, the otherName search and
 * the DER unwrapping.
 */
#include "certificates/core/certificate_readers.h"

#include "text/base64.h"
#include "text/text.h"

#include <stdexcept>

namespace zuzudid::certificates {

namespace {

constexpr std::string_view kSubjectAltName = "2.5.29.17";
constexpr std::string_view kOidCnpj = "2.16.76.1.3.3";
constexpr std::string_view kOidCpf = "2.16.76.1.3.1";

// Copy(s, index, count) on single-byte text, 1-based and clamped.
std::string copyBytes(std::string_view s, std::size_t index, std::size_t count) {
  // An index of 0 counts as 1 and the count is clamped at the end: copyBytes("ABCDEF", 5, 4) gives
  // "EF".
  if (index < 1) index = 1;
  if (index > s.size()) return "";
  return std::string(s.substr(index - 1, count));
}

// Eight characters through the edit mask "99/99/9999": day, month and year with "/" between;
// missing characters show as the mask's blank "_".
std::string maskDate(std::string_view eight) {
  std::string digits(eight.substr(0, 8));
  // "01021980" gives "01/02/1980"; "0102" gives "01/02/____".
  digits.resize(8, '_');
  return digits.substr(0, 2) + "/" + digits.substr(2, 2) + "/" + digits.substr(4, 4);
}

// Truncation of the fixed 1024-character conversion buffer (1023 characters and the NUL).
std::string fitNameBuffer(std::string name) {
  // Length counts UTF-16 units, so a 1500-unit name keeps its first 1023.
  if (text::utf16Length(name) > 1023) name = text::utf16Copy(name, 1, 1023);
  return name;
}

std::string renderName(const CertContext& context, bool subject) {
  if (!context) return "";
  try {
    return fitNameBuffer(subject ? context->subjectName(certstore::NameForm::X500)
                                 : context->issuerName(certstore::NameForm::X500));
  } catch (const certstore::StoreError& e) {
    throw ExceptionCertificadoZEQ(std::string("Falha ao executar \"CertNameToStr\" em \"") +
                                  (subject ? "GetSubjectName" : "GetIssuerName") +
                                  "\". Erro: " + codeCrSystemText(e.code()));
  }
}

}  // namespace

std::string GetCodigoErro(std::uint32_t code) {
  // Code 0 stands for the store's last error.
  if (code == 0) code = certstore::lastError();
  return std::to_string(code);
}

std::string codeCrSystemText(std::uint32_t code) {
  // Code, a CR, then the system text of the same code.
  return GetCodigoErro(code) + "\r" + certstore::systemErrorText(code == 0 ? certstore::lastError() : code);
}

std::string GetNumeroSerie(const CertContext& context) {
  if (!context) return "";
  return text::trim(text::asciiUpper(context->serialNumber()));
}

std::string GetSubjectName(const CertContext& context) { return renderName(context, true); }

std::string GetIssuerName(const CertContext& context) { return renderName(context, false); }

TDateTime GetDataVencimento(const CertContext& context) {
  if (!context) return 0;
  return text::localDateTime(context->notAfter());
}

std::string GetDERBase64(const CertContext& context) {
  if (!context) return "";
  return text::base64Encode(context->der());
}

std::optional<certstore::Extension> GetCertExtension(const CertContext& context, std::string_view oid) {
  if (!context) return std::nullopt;
  return context->findExtension(oid);
}

std::vector<certstore::AltName> GetCertExtensionName(const certstore::Extension& extension, std::string_view) {
  try {
    return certstore::decodeAltNames(extension.value);
  } catch (const certstore::StoreError& e) {
    // The size query is where the decoder meets bad data first.
    throw ExceptionCertificadoZEQ(
        "Certificado não encontrado. Necessário excluir certificados vencidos e limpar SSL do servidor e terminal " +
        codeCrSystemText(e.code()));
  }
}

std::optional<certstore::Bytes> GetOtherNameValue(const std::vector<certstore::AltName>& names, std::string_view oid) {
  for (const auto& name : names)
    if (name.kind == certstore::AltName::Kind::OtherName && name.oid == oid) return name.value;
  return std::nullopt;
}

std::string GetConteudoDER(const certstore::Bytes& bytes) {
  std::string text(bytes.begin(), bytes.end());
  // A DER OCTET STRING (tag 4) or PrintableString (tag 19) is unwrapped by its one-byte length:
  // {4, 3, 'A', 'B', 'C'} gives "ABC"; other bytes come back whole.
  if (bytes.size() >= 2 && (bytes[0] == 4 || bytes[0] == 19)) return text.substr(2, bytes[1]);
  return text;
}

std::string documentFromCpfValue(std::string_view s) {
  // Birth date in the first eight characters, CPF in the next eleven; some issuers put one
  // character in front, so a date that does not read is tried one character further on.
  std::string masked = maskDate(copyBytes(s, 1, 8));
  // The year is compared as text, so "1900" itself fails the first try. E.g. "01021980" then
  // "12345678901" gives "12345678901"; with one leading character the first date does not read and
  // the shifted one does.
  if (parseDate(masked) && masked.substr(6, 4) > "1900") return copyBytes(s, 9, 11);
  masked = maskDate(copyBytes(s, 2, 8));
  // The runtime_error is not caught here and leaves GetDocumento as it is.
  if (!parseDate(masked)) throw std::runtime_error("'" + text::ansiToUtf8(masked) + "' is not a valid date");
  return copyBytes(s, 10, 11);
}

std::string GetDocumento(const CertContext& context) {
  if (!context) return "";
  auto extension = GetCertExtension(context, kSubjectAltName);
  if (!extension) return "";
  std::vector<certstore::AltName> names = GetCertExtensionName(*extension, kSubjectAltName);
  std::string document;
  if (auto cnpj = GetOtherNameValue(names, kOidCnpj); cnpj && !cnpj->empty())
    document = copyBytes(text::trim(GetConteudoDER(*cnpj)), 1, 14);
  if (document.empty()) {
    if (auto cpf = GetOtherNameValue(names, kOidCpf); cpf && !cpf->empty())
      document = documentFromCpfValue(text::trim(GetConteudoDER(*cpf)));
  }
  return text::ansiToUtf8(document);
}

bool IsHardwareKey(const CertContext& context) {
  static const char* const kNotConnected = "Certificado A3 não está conectado ao computador";
  // No context, no private key or a failed key query all give the same not-connected message.
  if (!context || !context->hasPrivateKey()) throw ExceptionA3NaoPlugado(kNotConnected);
  try {
    return context->keyInfo().hardware;
  } catch (const certstore::StoreError&) {
    throw ExceptionA3NaoPlugado(kNotConnected);
  }
}

}  // namespace zuzudid::certificates
