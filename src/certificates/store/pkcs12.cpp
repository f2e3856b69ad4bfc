// PKCS#12 (PFX) data: recognition, password check and the in-memory store made from it.
// Windows exports PFX files with RC2-40 and 3DES, so the PKCS12 object is created in the
// library context that has the legacy provider beside the default one. Passwords are tried in
// the forms pkcs12_password.h gives.
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>

#include "certificates/store/internal.h"
#include "certificates/store/pkcs12_password.h"

namespace zuzudid::certstore {

namespace {

using Pkcs12Ptr = support::OpenSslPtr<PKCS12>;

// Rejects empty data and sizes above LONG_MAX, since d2i_PKCS12 takes a long length. The object is
// made beforehand and passed in through &p12 so that d2i fills it rather than allocating its own.
Pkcs12Ptr decodePkcs12(ByteView data) {
  if (data.empty() || data.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  PKCS12* p12 = PKCS12_init_ex(NID_pkcs7_data, cryptoContext(), nullptr);
  if (!p12) return nullptr;
  const unsigned char* p = data.data();
  if (!d2i_PKCS12(&p12, &p, static_cast<long>(data.size()))) {
    // d2i frees the object it was given when decoding fails.
    ERR_clear_error();
    return nullptr;
  }
  return Pkcs12Ptr(p12);
}

// Matches the generic ERR_R_UNSUPPORTED reason from any library, or EVP's unsupported-algorithm
// reason.
bool isUnsupported(unsigned long error) {
  return ERR_GET_REASON(error) == ERR_R_UNSUPPORTED ||
         (ERR_GET_LIB(error) == ERR_LIB_EVP && ERR_GET_REASON(error) == EVP_R_UNSUPPORTED_ALGORITHM);
}

}  // namespace

// Decodes only the outer structure, with no password or MAC check, so data accepted here can still
// fail importPfx.
bool isPfxBlob(ByteView data) { return decodePkcs12(data) != nullptr; }

// Returns false both for data that does not decode and for a wrong password; only the MAC is
// checked, with the UTF-8 form of the password.
bool verifyPfxPassword(ByteView data, std::string_view passwordUtf8) {
  Pkcs12Ptr p12 = decodePkcs12(data);
  return p12 && verifyPkcs12Mac(p12.get(), passwordUtf8, PasswordEncoding::Utf8);
}

CertificateStore CertificateStore::importPfx(ByteView pfx, std::string_view passwordUtf8) {
  StoreConfig config = storeConfig();
  // The size is checked before any decoding; data exactly at maxPfxBytes is accepted.
  if (pfx.size() > config.maxPfxBytes)
    detail::fail(winerr::kFileTooLarge, "PKCS#12 data of " + std::to_string(pfx.size()) +
                                            " bytes, more than the limit of " + std::to_string(config.maxPfxBytes));
  Pkcs12Ptr p12 = decodePkcs12(pfx);
  if (!p12) detail::fail(winerr::kInvalidData, "the data is not PKCS#12");

  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* others = nullptr;
  switch (parsePkcs12(p12.get(), passwordUtf8, PasswordEncoding::Utf8, &key, &cert, &others)) {
    case Pkcs12Open::Ok:
      break;
    case Pkcs12Open::WrongPassword:
      detail::fail(winerr::kInvalidPassword, "the PKCS#12 password is wrong");
    case Pkcs12Open::Failed: {
      // Both ends of the error queue are checked, because the unsupported reason can be either the
      // first error queued or the last.
      bool unsupported = isUnsupported(ERR_peek_error()) || isUnsupported(ERR_peek_last_error());
      std::string why = detail::opensslErrors();
      if (unsupported) detail::fail(winerr::kNteBadAlgId, "PKCS#12 algorithm not supported: " + why);
      detail::fail(winerr::kInvalidData, "PKCS#12 data cannot be read: " + why);
    }
  }
  // Ownership is taken right after parsing, so every object that was returned is freed on any path
  // out, including a throw.
  detail::PkeyPtr keyOwner(key);
  detail::X509Ptr certOwner(cert);
  const support::OpenSslPtr<STACK_OF(X509)> othersOwner(others);

  CertificateStore store;
  store.location_ = StoreLocation::Memory;
  // The key goes only with the main certificate. For example, a PFX with a key, its certificate
  // and two CA certificates gives a store of three, and only the first has a software key.
  if (certOwner) {
    auto impl = std::make_unique<Certificate::Impl>();
    impl->x509 = std::move(certOwner);
    impl->location = StoreLocation::Memory;
    if (keyOwner) {
      impl->keyKind = KeyKind::Software;
      impl->memoryKey = std::move(keyOwner);
    }
    store.certificates_.push_back(detail::makeCertificate(std::move(impl)));
  }
  for (int i = 0; others && i < sk_X509_num(others); ++i) {
    X509* other = sk_X509_value(others, i);
    // sk_X509_value gives no reference of its own and othersOwner still owns the stack, so each
    // X509Ptr takes a separate reference.
    X509_up_ref(other);
    store.certificates_.push_back(detail::makeCertificate(detail::X509Ptr(other), StoreLocation::Memory));
  }
  return store;
}

}  // namespace zuzudid::certstore
