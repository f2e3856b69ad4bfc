// PKCS#12 (PFX) data: recognition, password check and the in-memory store made from it.
// Windows exports PFX files with RC2-40 and 3DES, so the PKCS12 object is created in the
// library context that has the legacy provider beside the default one.
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>

#include "certificates/store/internal.h"

namespace zuzudid::certstore {

namespace {

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;

Pkcs12Ptr parsePkcs12(ByteView data) {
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

// The password that opens the data's MAC: the text itself, or for an empty text also "none"
// (Windows tries both). nullopt: wrong password. A PFX without MAC takes any password here.
std::optional<const char*> macPassword(PKCS12* p12, const std::string& password) {
  if (!PKCS12_mac_present(p12)) return password.c_str();
  if (PKCS12_verify_mac(p12, password.c_str(), static_cast<int>(password.size()))) return password.c_str();
  ERR_clear_error();
  if (password.empty()) {
    if (PKCS12_verify_mac(p12, nullptr, 0)) return static_cast<const char*>(nullptr);
    ERR_clear_error();
  }
  return std::nullopt;
}

bool isUnsupported(unsigned long error) {
  return ERR_GET_REASON(error) == ERR_R_UNSUPPORTED ||
         (ERR_GET_LIB(error) == ERR_LIB_EVP && ERR_GET_REASON(error) == EVP_R_UNSUPPORTED_ALGORITHM);
}

} // namespace

bool isPfxBlob(ByteView data) { return parsePkcs12(data) != nullptr; }

bool verifyPfxPassword(ByteView data, std::string_view passwordUtf8) {
  Pkcs12Ptr p12 = parsePkcs12(data);
  if (!p12) return false;
  std::string password(passwordUtf8);
  bool ok = macPassword(p12.get(), password).has_value();
  OPENSSL_cleanse(password.data(), password.size());
  return ok;
}

CertificateStore CertificateStore::importPfx(ByteView pfx, std::string_view passwordUtf8) {
  StoreConfig config = storeConfig();
  if (pfx.size() > config.maxPfxBytes)
    detail::fail(winerr::kFileTooLarge, "PKCS#12 data of " + std::to_string(pfx.size()) +
                                            " bytes, more than the limit of " +
                                            std::to_string(config.maxPfxBytes));
  Pkcs12Ptr p12 = parsePkcs12(pfx);
  if (!p12) detail::fail(winerr::kInvalidData, "the data is not PKCS#12");

  std::string password(passwordUtf8);
  struct Cleanse {
    std::string& s;
    ~Cleanse() { OPENSSL_cleanse(s.data(), s.size()); }
  } cleanse{password};

  std::optional<const char*> pass = macPassword(p12.get(), password);
  if (!pass) detail::fail(winerr::kInvalidPassword, "the PKCS#12 password is wrong");

  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* others = nullptr;
  ERR_clear_error();
  if (!PKCS12_parse(p12.get(), *pass, &key, &cert, &others)) {
    unsigned long error = ERR_peek_last_error();
    std::string why = detail::opensslErrors();
    if (isUnsupported(error)) detail::fail(winerr::kNteBadAlgId, "PKCS#12 algorithm not supported: " + why);
    detail::fail(winerr::kInvalidData, "PKCS#12 data cannot be read: " + why);
  }
  detail::PkeyPtr keyOwner(key);
  detail::X509Ptr certOwner(cert);

  CertificateStore store;
  store.location_ = StoreLocation::Memory;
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
  struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> othersOwner(others);
  for (int i = 0; others && i < sk_X509_num(others); ++i) {
    X509* other = sk_X509_value(others, i);
    X509_up_ref(other);
    store.certificates_.push_back(detail::makeCertificate(detail::X509Ptr(other), StoreLocation::Memory));
  }
  return store;
}

} // namespace zuzudid::certstore
