#include "litepdf/cms_signer.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <cstring>

#include <mutex>

#include "certificates/store/pkcs12_password.h"
#include "litepdf/errors.h"
#include "pades/cades.h"
#include "support/openssl_ptr.h"

namespace zuzudid::litepdf {

namespace {

struct LibraryContext {
  // Declared in the reverse order of their release: the providers go before their context.
  support::OpenSslPtr<OSSL_LIB_CTX> ctx;
  support::OpenSslPtr<OSSL_PROVIDER> deflt;
  support::OpenSslPtr<OSSL_PROVIDER> legacy;
  LibraryContext() : ctx(OSSL_LIB_CTX_new()) {
    if (!ctx) return;
    // Loading any provider switches off the implicit "default", so both are loaded. Without
    // "legacy" only the old export formats fail; the rest still works.
    legacy.reset(OSSL_PROVIDER_load(ctx.get(), "legacy"));
    deflt.reset(OSSL_PROVIDER_load(ctx.get(), "default"));
    ERR_clear_error();
  }
};

// Never freed: threads that used the context clean their share of it up when they end, which
// may be after any destructor of this library has run.
LibraryContext& context() {
  static auto* instance = new LibraryContext();
  return *instance;
}

// A certificate, its private key and the certificates that came with them, each owned.
struct Credentials {
  support::OpenSslPtr<X509> cert;
  support::OpenSslPtr<EVP_PKEY> key;
  support::OpenSslPtr<STACK_OF(X509)> chain;
};

// Up-referenced copies: the cache and every signer made from it hold references of their own.
Credentials shareOf(X509* cert, EVP_PKEY* key, STACK_OF(X509) * chain) {
  X509_up_ref(cert);
  EVP_PKEY_up_ref(key);
  return {support::OpenSslPtr<X509>(cert), support::OpenSslPtr<EVP_PKEY>(key),
          support::OpenSslPtr<STACK_OF(X509)>(chain ? X509_chain_up_ref(chain) : nullptr)};
}

// Decoded PKCS#12 blobs of this process, by the blob's SHA-256 and a keyed digest of the
// password (the password itself is never kept): decoding a PFX costs far more than a
// signature, and a server signs with the same few files again and again.
class DecodedPfxCache {
 public:
  using Key = std::array<unsigned char, 64>;

  static DecodedPfxCache& instance() {
    static auto* cache = new DecodedPfxCache();  // never destroyed: in use until the process ends
    return *cache;
  }

  Key keyOf(const unsigned char* data, std::size_t len, const char* password) const {
    Key key{};
    unsigned n = 0;
    if (EVP_Digest(data, len, key.data(), &n, EVP_sha256(), nullptr) != 1) return {};
    const char* p = password ? password : "";
    if (HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()), reinterpret_cast<const unsigned char*>(p),
             std::strlen(p), key.data() + 32, &n) == nullptr)
      return {};
    return key;
  }

  // Up-referenced copies of a cached decode, or false.
  bool find(const Key& key, Credentials& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [k, d] : entries_) {
      if (k != key) continue;
      out = shareOf(d.cert.get(), d.key.get(), d.chain.get());
      return true;
    }
    return false;
  }

  void remember(const Key& key, X509* cert, EVP_PKEY* privateKey, STACK_OF(X509) * chain) {
    Credentials own = shareOf(cert, privateKey, chain);
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    entries_.emplace_back(key, std::move(own));
  }

 private:
  static constexpr std::size_t kMaxEntries = 16;
  DecodedPfxCache() {
    if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1) throw std::bad_alloc();
  }
  std::array<unsigned char, 32> secret_{};
  std::mutex mutex_;
  std::vector<std::pair<Key, Credentials>> entries_;
};

}  // namespace

OSSL_LIB_CTX* libraryOpenSslContext() { return context().ctx.get(); }

std::string takeOpenSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  const support::OpenSslPtr<EVP_MD> md(EVP_MD_fetch(libraryOpenSslContext(), "SHA256", nullptr));
  if (!ctx_ || !md || EVP_DigestInit_ex(ctx_.get(), md.get(), nullptr) != 1) {
    throw LibraryError(kErrorCryptFailure, "SHA-256 is not available: " + takeOpenSslError());
  }
}

void Sha256::update(const void* data, std::size_t len) {
  if (len != 0 && EVP_DigestUpdate(ctx_.get(), data, len) != 1) {
    throw LibraryError(kErrorCryptFailure, "SHA-256 failed: " + takeOpenSslError());
  }
}

std::vector<unsigned char> Sha256::final() {
  std::vector<unsigned char> out(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1) {
    throw LibraryError(kErrorCryptFailure, "SHA-256 failed: " + takeOpenSslError());
  }
  out.resize(len);
  return out;
}

std::unique_ptr<CmsSigner> CmsSigner::fromPkcs12(const unsigned char* data, std::size_t len, const char* password) {
  DecodedPfxCache& cache = DecodedPfxCache::instance();
  const DecodedPfxCache::Key cacheKey = cache.keyOf(data, len, password);
  if (Credentials known; cache.find(cacheKey, known)) {
    std::unique_ptr<CmsSigner> signer(new CmsSigner());
    signer->cert_ = std::move(known.cert);
    signer->key_ = std::move(known.key);
    signer->chain_ = std::move(known.chain);
    return signer;
  }
  std::unique_ptr<CmsSigner> decoded = decodePkcs12(data, len, password);
  cache.remember(cacheKey, decoded->cert_.get(), decoded->key_.get(), decoded->chain_.get());
  return decoded;
}

std::unique_ptr<CmsSigner> CmsSigner::decodePkcs12(const unsigned char* data, std::size_t len, const char* password) {
  OSSL_LIB_CTX* ctx = libraryOpenSslContext();
  ERR_clear_error();
  // The PKCS12 object must be created in our context, or the legacy algorithms are not found.
  support::OpenSslPtr<PKCS12> p12(PKCS12_init_ex(NID_pkcs7_data, ctx, nullptr));
  if (!p12) throw LibraryError(kErrorOutOfMemory, "Out of memory");
  PKCS12* raw = p12.get();
  const unsigned char* p = data;
  if (d2i_PKCS12(&raw, &p, static_cast<long>(len)) == nullptr) {
    if (raw == nullptr) static_cast<void>(p12.release());  // d2i freed the object it was given
    ERR_clear_error();
    throw LibraryError(kErrorInvalidData, "The signer data is not a PKCS#12 (PFX) file");
  }
  std::unique_ptr<CmsSigner> signer(new CmsSigner());
  // The password comes in the clients' code page; PKCS#12 wants it as Unicode.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const certstore::Pkcs12Open opened = certstore::parsePkcs12(
      p12.get(), password ? password : "", certstore::PasswordEncoding::Windows1252, &key, &cert, &chain);
  signer->key_.reset(key);
  signer->cert_.reset(cert);
  signer->chain_.reset(chain);
  switch (opened) {
    case certstore::Pkcs12Open::Ok:
      break;
    case certstore::Pkcs12Open::WrongPassword:
      ERR_clear_error();
      throw LibraryError(kErrorInvalidPassword, "The PFX password is not correct");
    case certstore::Pkcs12Open::Failed:
      throw LibraryError(kErrorInvalidData, "The PFX file cannot be read: " + takeOpenSslError());
  }
  if (signer->cert_ == nullptr || signer->key_ == nullptr) {
    throw LibraryError(kErrorInvalidData, "The PFX file holds no certificate with its private key");
  }
  return signer;
}

std::unique_ptr<CmsSigner> CmsSigner::fromPem(const unsigned char* certPem, std::size_t certLen,
                                              const unsigned char* keyPem, std::size_t keyLen, const char* password) {
  ERR_clear_error();
  std::unique_ptr<CmsSigner> signer(new CmsSigner());
  const support::OpenSslPtr<BIO> certBio(BIO_new_mem_buf(certPem, static_cast<int>(certLen)));
  signer->cert_.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!signer->cert_) throw LibraryError(kErrorInvalidData, "The certificate is not a PEM certificate");
  // Further certificates in the same text are the chain.
  signer->chain_.reset(sk_X509_new_null());
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)) {
    sk_X509_push(signer->chain_.get(), extra);
  }
  ERR_clear_error();
  const support::OpenSslPtr<BIO> keyBio(BIO_new_mem_buf(keyPem, static_cast<int>(keyLen)));
  signer->key_.reset(PEM_read_bio_PrivateKey_ex(
      keyBio.get(), nullptr, nullptr, const_cast<char*>(password ? password : ""), libraryOpenSslContext(), nullptr));
  if (!signer->key_) {
    ERR_clear_error();
    throw LibraryError(kErrorInvalidPassword, "The private key cannot be read (wrong password or not a PEM key)");
  }
  if (X509_check_private_key(signer->cert_.get(), signer->key_.get()) != 1) {
    ERR_clear_error();
    throw LibraryError(kErrorInvalidData, "The private key does not belong to the certificate");
  }
  return signer;
}

bool CmsSigner::hasChain() const { return chain_ && sk_X509_num(chain_.get()) > 0; }

std::vector<unsigned char> CmsSigner::signCades(const std::vector<unsigned char>& digest, bool withChain,
                                                const pades::SignatureOptions& options) const {
  auto signDigest = [this](const std::vector<std::uint8_t>& hash) {
    ERR_clear_error();
    const support::OpenSslPtr<EVP_PKEY_CTX> owner(
        EVP_PKEY_CTX_new_from_pkey(libraryOpenSslContext(), key_.get(), nullptr));
    EVP_PKEY_CTX* ctx = owner.get();
    std::size_t length = 0;
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) <= 0 ||
        EVP_PKEY_sign(ctx, nullptr, &length, hash.data(), hash.size()) <= 0) {
      throw pades::SignatureError("The signing key cannot sign: " + takeOpenSslError());
    }
    std::vector<std::uint8_t> out(length);
    if (EVP_PKEY_sign(ctx, out.data(), &length, hash.data(), hash.size()) <= 0) {
      throw pades::SignatureError("Failed to sign: " + takeOpenSslError());
    }
    out.resize(length);
    return out;
  };
  return pades::signCades(cert_.get(), withChain ? chain_.get() : nullptr, digest, options, signDigest);
}

std::vector<unsigned char> CmsSigner::sign(const std::vector<unsigned char>& digest, bool withChain) const {
  ERR_clear_error();
  auto fail = [](const char* what) -> LibraryError {
    return LibraryError(kErrorCryptFailure, std::string(what) + ": " + takeOpenSslError());
  };
  const unsigned flags = CMS_DETACHED | CMS_PARTIAL | CMS_BINARY;
  const support::OpenSslPtr<CMS_ContentInfo> cms(
      CMS_sign_ex(nullptr, nullptr, nullptr, nullptr, flags, libraryOpenSslContext(), nullptr));
  if (!cms) throw fail("Failed to create the signature");
  CMS_SignerInfo* si = CMS_add1_signer(cms.get(), cert_.get(), key_.get(), EVP_sha256(), flags | CMS_NOSMIMECAP);
  if (si == nullptr) throw fail("Failed to add the signer");
  if (withChain && chain_) {
    for (int i = 0; i < sk_X509_num(chain_.get()); ++i) {
      X509* c = sk_X509_value(chain_.get(), i);
      if (X509_cmp(c, cert_.get()) != 0 && CMS_add1_cert(cms.get(), c) != 1) throw fail("Failed to add a certificate");
    }
  }
  // The digest was computed while the document streamed past; it goes in as the
  // messageDigest attribute, with the content type that a detached signature of data has.
  if (CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1) != 1 ||
      CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest.data(),
                                  static_cast<int>(digest.size())) != 1) {
    throw fail("Failed to set the signed attributes");
  }
  if (CMS_SignerInfo_sign(si) != 1) throw fail("Failed to sign");
  unsigned char* der = nullptr;
  const int len = i2d_CMS_ContentInfo(cms.get(), &der);
  const support::OpenSslBytes owner(der);
  if (len <= 0) throw fail("Failed to encode the signature");
  return std::vector<unsigned char>(der, der + len);
}

}  // namespace zuzudid::litepdf
