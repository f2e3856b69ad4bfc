#pragma once
// Pieces shared by the store layer's own units; not part of its interface.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "certificates/store/certstore.h"
#include "support/openssl_ptr.h"

namespace zuzudid::certstore::detail {

using X509Ptr = support::OpenSslPtr<X509>;
using PkeyPtr = support::OpenSslPtr<EVP_PKEY>;

// The DER bytes an i2d_* function writes for object; empty when it fails.
template <class Object, class Encode>
Bytes derOf(Encode encode, Object* object) {
  unsigned char* raw = nullptr;
  const int n = encode(object, &raw);
  const support::OpenSslBytes owner(raw);
  return n > 0 ? Bytes(raw, raw + n) : Bytes{};
}

class TokenKey;  // pkcs11.cpp: a private key on a token

// Text of OpenSSL's error queue on this thread (and clears it); "" when empty.
std::string opensslErrors();

// Throws StoreError after setting lastError().
[[noreturn]] void fail(std::uint32_t code, std::string detail);

// Parses a certificate; nullptr when the bytes are no certificate (DER, or PEM text).
X509Ptr parseCertificate(ByteView bytes);
Bytes certificateDer(X509* x509);

// Renders an X509_NAME (names.cpp).
std::string renderName(const X509_NAME* name, NameForm form);

}  // namespace zuzudid::certstore::detail

namespace zuzudid::certstore {

struct Certificate::Impl {
  detail::X509Ptr x509;
  Bytes der;
  StoreLocation location = StoreLocation::Memory;
  KeyKind keyKind = KeyKind::None;
  // Software key held in memory (PKCS#12 data).
  detail::PkeyPtr memoryKey;
  // Software key of a store entry, read when a signature first needs it and kept from then on.
  std::filesystem::path keyFile;
  struct KeyMemo {
    std::mutex mutex;
    detail::PkeyPtr key;
  };
  std::shared_ptr<KeyMemo> keyMemo = std::make_shared<KeyMemo>();
  std::string entryName;
  // Key on a token.
  std::shared_ptr<detail::TokenKey> tokenKey;
};

namespace detail {

// Makes a Certificate from a parsed X509 (der filled in here).
CertificatePtr makeCertificate(X509Ptr x509, StoreLocation location, KeyKind kind = KeyKind::None);
CertificatePtr makeCertificate(std::unique_ptr<Certificate::Impl> impl);

// The configuration from the process's settings (store.cpp).
StoreConfig defaultStoreConfig();

// Store folders (store_folder.cpp).
std::filesystem::path storeFolder(StoreLocation location);
std::vector<CertificatePtr> readStoreFolder(const std::filesystem::path& folder, StoreLocation location);

// Token certificates (pkcs11.cpp): those of every present token and those seen before under
// this configuration whose token was removed since, in the order first seen. Loads the configured
// modules on first need; a module that does not load is reported once and left out.
std::vector<CertificatePtr> tokenCertificates();
// Forgets the modules and the token certificates of the configuration that ends; the modules are
// finalised once nothing refers to them.
void resetModules();

// Token key operations (pkcs11.cpp).
KeyInfo tokenKeyInfo(const TokenKey& key);          // the token must be present
KeyInfo recordedTokenKeyInfo(const TokenKey& key);  // what was learned when it was seen
std::uint32_t tokenLogin(const TokenKey& key, std::string_view pin);
// PKCS#1 v1.5 with CKM_RSA_PKCS over digestInfo; when the token does not offer it and content
// is given, CKM_SHA256_RSA_PKCS over the content.
Bytes tokenSign(const TokenKey& key, ByteView digestInfo, const std::span<const ByteView>* content);

// Loads the private key of a software certificate (memory or key file).
PkeyPtr softwareKey(const Certificate& certificate);

}  // namespace detail
}  // namespace zuzudid::certstore
