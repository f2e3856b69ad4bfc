/*
 * Adds one signature to a document held by a TLitePDF. In manual signing, the library streams the
 * covered bytes through AppendSignatureDataCB into AppendData. AppendData feeds a running SHA-256
 * and may also keep the bytes. The library then calls FinishSignatureCB, where Finish signs as
 * detached PKCS#7, or through the PAdES module for a CAdES profile. In PFX signing, the library
 * signs with the PFX itself once its certificate has been read and its validity checked. The
 * signing certificate, the signature options and the expired-certificate permission are worked out
 * on first use and cached in members. PFX bytes, the password and collected bytes are cleansed
 * before release.
 */
#include "pdf/mpdf_signer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <span>

#include "certificates/core/certificate_manager.h"
#include "certificates/store/authorities.h"
#include "certificates/store/system_errors.h"
#include "certificates/store/validity.h"
#include "pades/cades.h"
#include "pdf/signature_settings.h"
#include "settings/settings.h"
#include "support/log.h"
#include "text/text.h"

namespace zuzudid::pdf {

namespace {

using certstore::ByteView;

// The whole file; a file that cannot be read fails the way opening a file stream fails.
std::vector<std::uint8_t> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + path + "\". " + std::strerror(errno));
  // The extra parentheses around the first iterator keep this a variable definition rather than a
  // function declaration. The two istreambuf_iterators copy every byte up to end of file.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only badbit counts as a read error. The copy stops by reaching end of file, which sets eofbit
  // and is the normal outcome.
  if (in.bad()) throw std::runtime_error("Cannot read file \"" + path + "\". " + std::strerror(errno));
  return bytes;
}

void wipe(std::string& s) {
  // OPENSSL_cleanse overwrites the characters in a way the optimizer does not drop as a dead
  // store. clear then empties the string but keeps its buffer.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

void wipe(std::vector<std::uint8_t>& v) {
  // Works like the string overload, and the capacity stays allocated. Callers that must give the
  // memory back call shrink_to_fit afterwards, as Clear does.
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

// A failure of a certificate service: its code and "<what>: <system text>".
[[noreturn]] void raiseSystem(std::uint32_t code, const char* what) {
  // The caller's text ends in ": ", so the result reads "Failed to sign data: <system text>". It
  // is converted from UTF-8 to the ANSI encoding the exception carries, and the code is kept
  // alongside.
  throw TLitePDFException(code, text::utf8ToAnsi(std::string(what) + certstore::systemErrorText(code)));
}

// The serial as the platform's hexadecimal text gives it, most significant byte first:
// lower-case pairs separated by single blanks.
std::string spacedSerial(const std::string& upperHex) {
  std::string out;
  // Takes two hex digits at a time, so "0A1B2C" becomes "0a 1b 2c".
  for (std::size_t i = 0; i + 1 < upperHex.size(); i += 2) {
    if (!out.empty()) out += ' ';
    out += text::asciiLower(upperHex.substr(i, 2));
  }
  return out;
}

// The current local wall-clock date and time.
TDateTime localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills tm_gmtoff with the zone's offset east of UTC, in seconds.
  localtime_r(&now, &local);
  // Adding the offset makes the UTC-based conversion show local wall time. Three hours west of
  // UTC, tm_gmtoff is -10800, so 15:00 UTC becomes 12:00.
  return unixSecondsToDateTime(static_cast<std::int64_t>(now) + local.tm_gmtoff);
}

// "08/12/2026": the local date, as the clients' users read dates.
std::string localDate(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[16];
  // Day/month/year takes ten characters plus the terminator, well inside the 16-byte buffer for
  // four-digit years.
  std::strftime(buffer, sizeof buffer, "%d/%m/%Y", &local);
  return buffer;
}

std::string outOfValidityMessage(const certstore::Certificate& certificate, std::time_t now) {
  const std::string name = "O certificado \"" + certstore::holderName(certificate) + "\"";
  // A not-yet-valid certificate gets a message naming its start date (notBefore) and advising a
  // check of the server clock or a wait. Every other result is treated as expired and names
  // notAfter, with advice to import the renewed certificate.
  if (certstore::validityAt(certificate, now) == certstore::Validity::NotYetValid)
    return name + " só é válido a partir de " + localDate(certificate.notBefore()) +
           ": confira a data do servidor ou aguarde o início da validade.";
  return name + " venceu em " + localDate(certificate.notAfter()) + ": importe o certificado renovado no servidor.";
}

}  // namespace

// Both cases carry kCertExpired as the code. The base class is initialized before certificate_, so
// *certificate is read for the message before the pointer is moved into the member.
ECertificadoForaDaValidade::ECertificadoForaDaValidade(certstore::CertificatePtr certificate, std::time_t now)
    : TLitePDFException(certstore::winerr::kCertExpired, text::utf8ToAnsi(outOfValidityMessage(*certificate, now))),
      certificate_(std::move(certificate)) {}

MPdfSigner::MPdfSigner() = default;

MPdfSigner::~MPdfSigner() {
  // Clear leaves the password in place, so it is cleansed here separately.
  Clear();
  wipe(FPFXPass);
}

void MPdfSigner::setPFXPassword(std::string value) {
  // The previous password is cleansed before its buffer is replaced, so it does not linger in
  // freed memory.
  wipe(FPFXPass);
  FPFXPass = std::move(value);
}

void MPdfSigner::Clear() {
  wipe(m_bytes);
  // After the cleanse, shrink_to_fit gives the now-empty buffer back.
  m_bytes.shrink_to_fit();
  // Dropping the digest makes the next AppendData start a new SHA-256 and decide m_keepBytes
  // again.
  m_digest.reset();
  // The sentinel makes the next SignToData create a new signature field. Cached signature options,
  // the expired-certificate permission, FLPDF and the password are not touched here.
  m_lastSignatureIndex = 0xFFFFFFFFu;
  FCertificate.reset();
  FPFXFile.clear();
  FCertSubjectStr.clear();
  FSignatureCreator.clear();
  FSignatureLocation.clear();
  FUsePFX = false;
}

unsigned MPdfSigner::PrepareSignature(TLitePDF& lpdf, const std::string& name, TDateTime dateOfSign,
                                      unsigned annotationPageIndex, const TRect& annotationPosition,
                                      unsigned annotationFlags, unsigned requestBytes) {
  // The reserved size is handed to the library before the field is created; SignToData passes 0
  // here.
  lpdf.SetSignatureSize(requestBytes);
  const unsigned index = lpdf.CreateSignature(name, annotationPageIndex, annotationPosition, annotationFlags);
  lpdf.SetSignatureReason(index, kSignatureReason);
  lpdf.SetSignatureDate(index, dateOfSign);
  // Location and creator are written only when set. The reason is always kSignatureReason, and the
  // date is the caller's.
  if (!FSignatureLocation.empty()) lpdf.SetSignatureLocation(index, FSignatureLocation);
  if (!FSignatureCreator.empty()) lpdf.SetSignatureCreator(index, FSignatureCreator);
  return index;
}

void MPdfSigner::SignToFileEx(TLitePDF& lpdf, const std::string& fileName, const std::string& signatureName,
                              unsigned annotationPageIndex, const TRect& annotationPosition_mm,
                              unsigned annotationFlags) {
  FLPDF = &lpdf;
  // Chosen before anything is written: a line that cannot sign leaves no file behind.
  if (!FUsePFX) SigningCertificate();
  HandOverSignatureOptions(lpdf);
  const unsigned index = PrepareSignature(lpdf, signatureName, localNow(), annotationPageIndex, annotationPosition_mm,
                                          annotationFlags, SignatureOptions().reserveBytes(kSignatureReserveBytes));
  // The library hands the covered bytes to AppendSignatureDataCB and then asks FinishSignatureCB
  // for the signature. Passing this as both user-data pointers routes the calls to AppendData,
  // which accepts any number of chunks, and to Finish.
  lpdf.SaveToFileWithSignManual(fileName, index, &MPdfSigner::AppendSignatureDataCB, this,
                                &MPdfSigner::FinishSignatureCB, this);
}

void MPdfSigner::SignToFileExPFX(TLitePDF& lpdf, const std::string& fileName, const std::string& signatureName,
                                 unsigned annotationPageIndex, const TRect& annotationPosition_mm,
                                 unsigned annotationFlags) {
  FLPDF = &lpdf;
  HandOverSignatureOptions(lpdf);
  const unsigned index = PrepareSignature(lpdf, signatureName, localNow(), annotationPageIndex, annotationPosition_mm,
                                          annotationFlags, SignatureOptions().reserveBytes(kSignatureReserveBytes));
  // readWholeFile throws std::runtime_error when the file cannot be opened or read, before
  // anything is saved.
  std::vector<std::uint8_t> pfx = readWholeFile(FPFXFile);
  // From here on, pfx holds key material. The catch below cleanses it on any exception before
  // rethrowing, and the last line cleanses it on success.
  try {
    FLPDF->AddSignerPFX(pfx.data(), static_cast<unsigned>(pfx.size()), FPFXPass);
    // The password has opened the file: its certificate can be read and judged before it signs.
    certstore::CertificatePtr certificate;
    try {
      // The same bytes and password are imported a second time into a certificate store so the
      // certificate can be inspected. Only the first certificate is considered, and only if it has
      // a private key.
      const certstore::CertificateStore store = certstore::CertificateStore::importPfx(pfx, FPFXPass);
      if (!store.certificates().empty() && store.certificates().front()->hasPrivateKey())
        certificate = store.certificates().front();
    } catch (const certstore::StoreError& e) {
      // raiseSystem throws TLitePDFException, which is not a StoreError, so it leaves through the
      // outer catch that cleanses pfx.
      raiseSystem(e.code(), "Failed to read the PFX certificate: ");
    }
    // A file with no first certificate holding a key is reported with kNteBadKeyset.
    if (!certificate) raiseSystem(certstore::winerr::kNteBadKeyset, "Failed to read the PFX certificate: ");
    // The check runs before SaveToFileWithSign. If a certificate outside its validity period is
    // not allowed, the method stops before the save is called.
    RequireUsable(certificate);
    // Recorded so that SigningCertificate, which returns FCertificate for a PFX signer, reports
    // this certificate from now on.
    FCertificate = certificate;
    FLPDF->SaveToFileWithSign(fileName, index);
  } catch (...) {
    wipe(pfx);
    throw;
  }
  wipe(pfx);
}

void MPdfSigner::HandOverSignatureOptions(TLitePDF& lpdf) {
  // The library's own default is the plain PKCS#7; only another profile needs telling.
  if (SignatureOptions().cades()) lpdf.SetSignatureOptions(SignatureOptions());
}

bool MPdfSigner::SignToData(TLitePDF& lpdf, std::uint8_t* data, unsigned& dataLength,
                            const std::string& signatureName) {
  // 0xFFFFFFFF means no field has been prepared since construction or Clear. Later calls reuse the
  // same index instead of adding another field, such as the second call after a first one with
  // null data to learn the length.
  if (m_lastSignatureIndex == 0xFFFFFFFFu) {
    HandOverSignatureOptions(lpdf);
    // The field is dated at Unix time 0, on page 0, with an empty rectangle, no flags and 0
    // requested bytes.
    m_lastSignatureIndex = PrepareSignature(lpdf, signatureName, unixSecondsToDateTime(0), 0, TRect{}, 0, 0);
  }
  // Each save streams the document through AppendData again. The running digest is not reset
  // between saves (see Finish).
  return lpdf.SaveToDataWithSignManual(m_lastSignatureIndex, &MPdfSigner::AppendSignatureDataCB, this,
                                       &MPdfSigner::FinishSignatureCB, this, data, dataLength);
}

void MPdfSigner::AppendData(const char* bytes, unsigned bytes_len) {
  // An empty chunk changes nothing and, on the first call, does not create the digest.
  if (bytes_len == 0) return;
  // The first non-empty chunk since Clear starts the SHA-256 and decides whether bytes are kept.
  if (!m_digest) {
    m_digest.reset(EVP_MD_CTX_new());
    if (!m_digest || EVP_DigestInit_ex(m_digest.get(), EVP_sha256(), nullptr) != 1) {
      // The half-made context is dropped so the next call tries again from scratch.
      m_digest.reset();
      throw TLitePDFException(std::string("MPdfSigner.AppendData: SHA-256 is not available"));
    }
    // Only the current user's store holds token certificates.
    m_keepBytes = !FUsePFX && !FLocalMachine;
  }
  if (EVP_DigestUpdate(m_digest.get(), bytes, bytes_len) != 1)
    throw TLitePDFException(std::string("MPdfSigner.AppendData: SHA-256 failed"));
  // Kept bytes grow with the whole covered content, on top of the digest. Finish signs them
  // directly instead of the digest.
  if (m_keepBytes) {
    m_bytes.insert(m_bytes.end(), reinterpret_cast<const std::uint8_t*>(bytes),
                   reinterpret_cast<const std::uint8_t*>(bytes) + bytes_len);
  }
}

void MPdfSigner::AppendSignatureDataCB(const char* bytes, unsigned bytes_len, void* user_data) {
  // user_data is the this pointer given to the library in SignToFileEx or SignToData.
  static_cast<MPdfSigner*>(user_data)->AppendData(bytes, bytes_len);
}

void MPdfSigner::FinishSignatureCB(char* signature, unsigned* signature_len, void* user_data) {
  static_cast<MPdfSigner*>(user_data)->Finish(signature, signature_len);
}

std::optional<certstore::CertificateStore> MPdfSigner::OpenCertStore() {
  try {
    // For PFX, the store is the PFX file itself, imported with the password.
    if (FUsePFX) {
      std::vector<std::uint8_t> pfx = readWholeFile(FPFXFile);
      std::optional<certstore::CertificateStore> store;
      try {
        if (certstore::isPfxBlob(pfx)) {
          store = certstore::CertificateStore::importPfx(pfx, FPFXPass);
        } else {
          // A file that is not a PFX gives no store, with kInvalidData as the last error.
          certstore::setLastError(certstore::winerr::kInvalidData);
        }
      } catch (...) {
        // The PFX bytes are cleansed whether the import succeeds or throws.
        wipe(pfx);
        throw;
      }
      wipe(pfx);
      return store;
    }
    // Otherwise, the system store chosen by LocalMachine is opened.
    return certstore::CertificateStore::open(FLocalMachine ? certstore::StoreLocation::LocalMachine
                                                           : certstore::StoreLocation::CurrentUser);
  } catch (const certstore::StoreError& e) {
    // The store could not be opened: no store, the reason in the thread's last error.
    certstore::setLastError(e.code());
    return std::nullopt;
  }
}

const pades::SignatureOptions& MPdfSigner::SignatureOptions() {
  // Read from the current settings on first use and kept for the signer's lifetime; Clear does not
  // drop it. A value given earlier through setSignatureOptions is used instead.
  if (!FSignatureOptions) {
    try {
      FSignatureOptions = signatureOptionsFromSettings(currentSettings());
    } catch (const SettingsError& e) {
      // A settings error surfaces as a TLitePDFException with code 0 and the settings message.
      throw TLitePDFException(0, text::utf8ToAnsi(e.what()));
    }
  }
  return *FSignatureOptions;
}

namespace {

// A PAdES baseline signature over the digest of the covered bytes, the key signing the digest of the signed
// attributes wherever it lives (software key or token). Returns 0 or the failure's code, as the
// plain signing does; a failure of the profile itself (timestamp authority) raises its message.
std::uint32_t signCadesInto(const certstore::Certificate& certificate, const std::vector<std::uint8_t>& digest,
                            const pades::SignatureOptions& options, std::uint8_t* out, std::uint32_t* outLength) {
  // The signer's chain travels with the signature, so that a validator builds the path from
  // the signature alone.
  const std::vector<certstore::CertificatePtr> chain =
      certstore::issuerChain(certificate, certstore::authorityCertificates());
  // extra only lists the X509 pointers of chain. chain is declared first, so it is destroyed after
  // extra and keeps the certificates alive while extra is in use.
  const support::OpenSslStackOnly<STACK_OF(X509)> extra(sk_X509_new_null());
  if (!extra) throw TLitePDFException(std::string("MPdfSigner.Finish: out of memory"));
  for (const certstore::CertificatePtr& c : chain) {
    // sk_X509_push returns the new count, so 0 or less means the push failed.
    if (sk_X509_push(extra.get(), c->x509()) <= 0)
      throw TLitePDFException(std::string("MPdfSigner.Finish: out of memory"));
  }
  certstore::Bytes value;
  try {
    value =
        pades::signCades(certificate.x509(), extra.get(), digest, options, [&](const std::vector<std::uint8_t>& hash) {
          return certstore::signHash(certificate, certstore::DigestAlgorithm::SHA256, hash);
        });
  } catch (const certstore::StoreError& e) {
    certstore::setLastError(e.code());
    return e.code();
  } catch (const pades::SignatureError& e) {
    throw TLitePDFException(0, text::utf8ToAnsi(e.what()));
  }
  // The value must fit the library's buffer. With 4096 bytes available and a 5000-byte value,
  // outLength becomes 5000 and kMoreData is returned, which Finish raises.
  if (*outLength < value.size()) {
    *outLength = static_cast<std::uint32_t>(value.size());
    certstore::setLastError(certstore::winerr::kMoreData);
    return certstore::winerr::kMoreData;
  }
  // Only value.size() bytes are written, and outLength tells the library the real length.
  std::copy(value.begin(), value.end(), out);
  *outLength = static_cast<std::uint32_t>(value.size());
  return 0;
}

}  // namespace

void MPdfSigner::Finish(char* signature, unsigned* signature_len) {
  certificates::TGestaoCertificados manager;
  certstore::CertificatePtr certificate;
  // A PFX signer loads its certificate through the certificate manager from FPFXFile and the
  // password. Its validity is judged here, because SignToFileEx does not choose a certificate in
  // advance for PFX.
  if (FUsePFX) {
    manager.setDiretorioPFX(FPFXFile);
    manager.setSenha(FPFXPass);
    manager.CarregarCertificado();
    // An empty serial number or a null certificate context means the load gave no usable
    // certificate; each case gets its own message.
    if (manager.Certificado().NumeroSerie().empty()) {
      throw TLitePDFException(
          std::string("MPdfSigner.Finish: não foi possível carregar o certificado PFX (número de série vazio)"));
    }
    if (!manager.Certificado().CertContext()) {
      throw TLitePDFException(
          std::string("MPdfSigner.Finish: não foi possível carregar o certificado PFX (CertContext nil)"));
    }
    certificate = manager.Certificado().CertContext();
    RequireUsable(certificate);
    FCertificate = certificate;
  } else {
    // A store signer reuses the certificate SignToFileEx already chose, or chooses it now.
    certificate = SigningCertificate();
  }
  // length starts as the library's room for the signature. The signers shrink it to the real
  // length, or raise it on kMoreData.
  std::uint32_t length = *signature_len;
  auto* out = reinterpret_cast<std::uint8_t*>(signature);
  // The running digest goes on (a second save of the same signer covers its bytes too).
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned digestLength = 0;
  const support::OpenSslPtr<EVP_MD_CTX> copy(EVP_MD_CTX_new());
  // The digest is finished on a copy so m_digest can keep accumulating. With no bytes appended
  // yet, a fresh context yields the SHA-256 of empty input.
  const bool ok = copy &&
                  (m_digest ? EVP_MD_CTX_copy_ex(copy.get(), m_digest.get()) == 1
                            : EVP_DigestInit_ex(copy.get(), EVP_sha256(), nullptr) == 1) &&
                  EVP_DigestFinal_ex(copy.get(), digest.data(), &digestLength) == 1;
  if (!ok) throw TLitePDFException(std::string("MPdfSigner.Finish: SHA-256 failed"));
  digest.resize(digestLength);
  const pades::SignatureOptions& options = SignatureOptions();
  std::uint32_t code = 0;
  // There are three paths. A CAdES profile signs through signCadesInto. Kept bytes (current-user
  // store) are signed whole, so a token can hash them itself. Otherwise, the precomputed digest is
  // signed.
  if (options.cades()) {
    code = signCadesInto(*certificate, digest, options, out, &length);
  } else if (m_keepBytes) {
    const ByteView pieces[] = {ByteView(m_bytes.data(), m_bytes.size())};
    code = certstore::signDetached(*certificate, std::span<const ByteView>(pieces), out, &length);
  } else {
    code = certstore::signDetachedDigest(*certificate, ByteView(digest.data(), digest.size()), out, &length);
  }
  // Any nonzero code, including kMoreData, becomes a TLitePDFException. signature_len is updated
  // only on success.
  if (code != 0) raiseSystem(code, "Failed to sign data: ");
  *signature_len = length;
}

bool MPdfSigner::SignWithExpiredCertificates() {
  // Looked up once from the settings, unless setSignWithExpiredCertificates has already set it.
  if (!FSignWithExpired) {
    try {
      FSignWithExpired = currentSettings().signWithExpiredCertificates;
    } catch (const SettingsError& e) {
      throw TLitePDFException(0, text::utf8ToAnsi(e.what()));
    }
  }
  return *FSignWithExpired;
}

void MPdfSigner::RequireUsable(const certstore::CertificatePtr& certificate) {
  const std::time_t now = std::time(nullptr);
  // A usable certificate passes silently.
  if (certstore::usableAt(*certificate, now)) return;
  if (!SignWithExpiredCertificates()) throw ECertificadoForaDaValidade(certificate, now);
  // Allowed out-of-validity use is logged as a warning naming the source: PFX, machine store or
  // user store.
  support::logMessage(
      support::LogPriority::Warning,
      "signing with a certificate outside its validity period (SIGN_WITH_EXPIRED_CERTIFICATES): " +
          certstore::expiryNotice(FUsePFX ? "PFX" : (FLocalMachine ? "machine" : "user"), *certificate, now));
}

certstore::CertificatePtr MPdfSigner::SigningCertificate() {
  // A cached choice is returned as is. A PFX signer has none until it has signed, so it returns
  // null before that.
  if (FCertificate || FUsePFX) return FCertificate;
  const std::time_t now = std::time(nullptr);
  certstore::SigningChoice choice;
  try {
    choice = certstore::CertificateStore::chooseInStoreBySubject(StoreOfSigner(), FCertSubjectStr, now,
                                                                 SignWithExpiredCertificates());
  } catch (const certstore::StoreError& e) {
    raiseSystem(e.code(), "Failed to open a temporary store: ");
  }
  // No certificate chosen with outOfValidity set means only out-of-validity certificates matched,
  // which raises ECertificadoForaDaValidade. Otherwise, the last error explains the failure.
  if (!choice.certificate) {
    if (choice.outOfValidity) throw ECertificadoForaDaValidade(choice.outOfValidity, now);
    raiseSystem(certstore::lastError(), "Failed to find certificate in the store: ");
  }
  // Only a certificate with a private key goes through RequireUsable before it is cached.
  if (choice.certificate->hasPrivateKey()) RequireUsable(choice.certificate);
  FCertificate = choice.certificate;
  return FCertificate;
}

certstore::StoreLocation MPdfSigner::StoreOfSigner() const {
  return FLocalMachine ? certstore::StoreLocation::LocalMachine : certstore::StoreLocation::CurrentUser;
}

std::unique_ptr<TCERT_INFO> MPdfSigner::LoadCertificate() {
  certstore::CertificatePtr certificate;
  if (FUsePFX) {
    // For PFX, failure to open the store returns null, with the reason left in the last error.
    std::optional<certstore::CertificateStore> store = OpenCertStore();
    if (!store) return nullptr;
    certificate = store->findBySubject(FCertSubjectStr);
  } else {
    try {
      const certstore::SigningChoice choice = certstore::CertificateStore::chooseInStoreBySubject(
          StoreOfSigner(), FCertSubjectStr, std::time(nullptr), SignWithExpiredCertificates());
      // An out-of-validity match is still described, so the caller sees which certificate was
      // found.
      certificate = choice.certificate ? choice.certificate : choice.outOfValidity;
    } catch (const certstore::StoreError& e) {
      certstore::setLastError(e.code());
      // Store errors give null instead of an exception, with the code left as the last error.
      return nullptr;
    }
  }
  if (!certificate) return nullptr;
  auto info = std::make_unique<TCERT_INFO>();
  // The subject is given in simple form, and the serial as lower-case spaced pairs.
  info->setSubject(certificate->subjectName(certstore::NameForm::Simple));
  info->setSerialNumber(spacedSerial(certificate->serialNumber()));
  return info;
}

}  // namespace zuzudid::pdf
