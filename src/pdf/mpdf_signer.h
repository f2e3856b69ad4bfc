#pragma once
// MPdfSigner: adds one signature to a document open in a TLitePDF and saves it to a new file,
// either with a certificate of a certificate store (manual signing: the library hands over the
// bytes to cover, the store layer makes the detached PKCS#7) or with a PFX file that the
// library signs with by itself. Every signature carries the same reason text.
//
// Texts are UTF-8; the binding turns them into what the library takes.
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "certificates/store/certstore.h"
#include "pades/signature_profile.h"
#include "pdf/litepdf_binding.h"
#include "support/openssl_ptr.h"

namespace zuzudid::pdf {

inline constexpr const char* kSignatureReason = "Assinatura digital de documento da ZEQ - Varnoteca";
inline constexpr unsigned kSignatureReserveBytes = 4096;

// The certificate that would sign is outside its validity period (expired, or not valid yet) and
// no valid certificate can take its place: nothing is signed. Clients see a signing failure of
// the PDF library's class, with a message that says what to do.
class ECertificadoForaDaValidade : public TLitePDFException {
 public:
  ECertificadoForaDaValidade(certstore::CertificatePtr certificate, std::time_t now);
  const certstore::CertificatePtr& certificate() const noexcept { return certificate_; }
  const char* cause() const noexcept override { return "expired_certificate"; }

 private:
  certstore::CertificatePtr certificate_;
};

// A short description of a store certificate.
class TCERT_INFO {
 public:
  TCERT_INFO() { Clear(); }
  void Clear() {
    wSubject.clear();
    wSerialNumber.clear();
  }
  const std::string& Subject() const { return wSubject; }
  void setSubject(std::string value) { wSubject = std::move(value); }
  const std::string& SerialNumber() const { return wSerialNumber; }
  void setSerialNumber(std::string value) { wSerialNumber = std::move(value); }

 private:
  std::string wSubject;
  std::string wSerialNumber;
};

class MPdfSigner {
 public:
  MPdfSigner();
  virtual ~MPdfSigner();
  MPdfSigner(const MPdfSigner&) = delete;
  MPdfSigner& operator=(const MPdfSigner&) = delete;

  // Empties the collected bytes, the PFX path, the subject text, creator and location, and
  // turns UsePFX off; the PFX password and LocalMachine stay.
  void Clear();

  const std::string& PFXFile() const { return FPFXFile; }
  void setPFXFile(std::string value) {
    FPFXFile = std::move(value);
    FCertificate.reset();
  }
  bool UsePFX() const { return FUsePFX; }
  void setUsePFX(bool value) {
    FUsePFX = value;
    FCertificate.reset();
  }
  const std::string& CertSubjectStr() const { return FCertSubjectStr; }
  void setCertSubjectStr(std::string value) {
    FCertSubjectStr = std::move(value);
    FCertificate.reset();
  }
  const std::string& PFXPassword() const { return FPFXPass; }
  void setPFXPassword(std::string value);
  const std::string& SignatureCreator() const { return FSignatureCreator; }
  void setSignatureCreator(std::string value) { FSignatureCreator = std::move(value); }
  const std::string& SignatureLocation() const { return FSignatureLocation; }
  void setSignatureLocation(std::string value) { FSignatureLocation = std::move(value); }
  bool LocalMachine() const { return FLocalMachine; }
  void setLocalMachine(bool value) {
    FLocalMachine = value;
    FCertificate.reset();
  }
  // Whether a certificate outside its validity period may still sign when no valid one can;
  // until set, the server's settings decide (SIGN_WITH_EXPIRED_CERTIFICATES).
  void setSignWithExpiredCertificates(bool value) { FSignWithExpired = value; }
  // The certificate this signer signs with. A store signer chooses it on the first call (until
  // Clear) among the certificates whose subject contains CertSubjectStr: the first valid one
  // with a key. A PFX signer knows it once it has signed. Throws TLitePDFException when the
  // store cannot be opened or nothing matches, ECertificadoForaDaValidade when only
  // certificates outside their validity period match.
  certstore::CertificatePtr SigningCertificate();
  // The form of the signature (plain PKCS#7 or a PAdES baseline profile); until set, the
  // server's settings decide.
  void setSignatureOptions(pades::SignatureOptions value) { FSignatureOptions = std::move(value); }
  const pades::SignatureOptions& SignatureOptions();
  // Tells the library the form of the signature it saves (subfilter, reserved room, and the
  // long-term updates that follow the value).
  void HandOverSignatureOptions(TLitePDF& lpdf);

  // Manual signing with the store certificate whose subject contains CertSubjectStr (or, with
  // UsePFX, the certificate the certificate manager loads from PFXFile). The rectangle is in the
  // library's current unit, handed over unchanged.
  void SignToFileEx(TLitePDF& lpdf, const std::string& fileName, const std::string& signatureName,
                    unsigned annotationPageIndex, const TRect& annotationPosition_mm, unsigned annotationFlags);
  // The library's own signing with PFXFile and PFXPassword.
  void SignToFileExPFX(TLitePDF& lpdf, const std::string& fileName, const std::string& signatureName,
                       unsigned annotationPageIndex, const TRect& annotationPosition_mm, unsigned annotationFlags);
  // Manual signing into memory; data null asks for the length. The field is made once per
  // signer (until Clear), dated 1970-01-01 00:00:00.
  bool SignToData(TLitePDF& lpdf, std::uint8_t* data, unsigned& dataLength, const std::string& signatureName);
  // The store certificate that CertSubjectStr selects, or null when none matches.
  std::unique_ptr<TCERT_INFO> LoadCertificate();

  // What the library's callbacks call.
  void AppendData(const char* bytes, unsigned bytes_len);
  void Finish(char* signature, unsigned* signature_len);

  static void AppendSignatureDataCB(const char* bytes, unsigned bytes_len, void* user_data);
  static void FinishSignatureCB(char* signature, unsigned* signature_len, void* user_data);

 private:
  unsigned PrepareSignature(TLitePDF& lpdf, const std::string& name, TDateTime dateOfSign, unsigned annotationPageIndex,
                            const TRect& annotationPosition, unsigned annotationFlags, unsigned requestBytes);
  // The store selected by UsePFX / LocalMachine, or nothing (certstore::lastError() tells why).
  std::optional<certstore::CertificateStore> OpenCertStore();
  certstore::StoreLocation StoreOfSigner() const;
  bool SignWithExpiredCertificates();
  // Fails for a certificate outside its validity period unless that is allowed (then logs it).
  void RequireUsable(const certstore::CertificatePtr& certificate);

  std::string FPFXFile;
  bool FUsePFX = false;
  std::string FCertSubjectStr;
  std::string FPFXPass;
  std::string FSignatureCreator;
  std::string FSignatureLocation;
  bool FLocalMachine = false;
  // What the signature covers, hashed as the library hands it over; the bytes themselves are
  // kept only where a token may need them (a token that hashes what it signs).
  support::OpenSslPtr<EVP_MD_CTX> m_digest;
  bool m_keepBytes = false;
  std::vector<std::uint8_t> m_bytes;
  unsigned m_lastSignatureIndex = 0xFFFFFFFFu;
  TLitePDF* FLPDF = nullptr;
  std::optional<pades::SignatureOptions> FSignatureOptions;
  std::optional<bool> FSignWithExpired;
  // The one chosen or last signed with, until Clear or a change of what selects it.
  certstore::CertificatePtr FCertificate;
};

}  // namespace zuzudid::pdf
