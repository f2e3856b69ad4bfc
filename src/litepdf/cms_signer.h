#pragma once
// The library's own signer: a certificate with its private key (from a PKCS#12 blob or PEM),
// making detached CMS SignedData values (SHA-256, signed attributes) over a digest computed
// by the caller, so the document's bytes are hashed once, as they stream past.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "pades/signature_profile.h"
#include "support/openssl_ptr.h"

namespace zuzudid::litepdf {

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t len);
  std::vector<unsigned char> final();

 private:
  support::OpenSslPtr<EVP_MD_CTX> ctx_;
};

class CmsSigner {
 public:
  // Throws LibraryError: kErrorInvalidPassword for a wrong password, kErrorInvalidData for
  // data that is not a PKCS#12 blob with a certificate and a private key. A blob decoded before
  // with the same password (same bytes) is not decoded again.
  static std::unique_ptr<CmsSigner> fromPkcs12(const unsigned char* data, std::size_t len, const char* password);
  static std::unique_ptr<CmsSigner> fromPem(const unsigned char* certPem, std::size_t certLen,
                                            const unsigned char* keyPem, std::size_t keyLen, const char* password);
  CmsSigner(const CmsSigner&) = delete;
  CmsSigner& operator=(const CmsSigner&) = delete;

  // DER SignedData without content. withChain adds the certificates that came with the
  // signer's own; the signer's certificate is always included.
  std::vector<unsigned char> sign(const std::vector<unsigned char>& sha256Digest, bool withChain) const;
  bool hasChain() const;
  // The same as a CAdES signature (PAdES baseline profiles); throws pades::SignatureError.
  std::vector<unsigned char> signCades(const std::vector<unsigned char>& sha256Digest, bool withChain,
                                       const pades::SignatureOptions& options) const;

 private:
  CmsSigner() = default;
  // The decode itself; fromPkcs12 reuses an earlier decode of the same blob and password.
  static std::unique_ptr<CmsSigner> decodePkcs12(const unsigned char* data, std::size_t len, const char* password);
  support::OpenSslPtr<X509> cert_;
  support::OpenSslPtr<EVP_PKEY> key_;
  support::OpenSslPtr<STACK_OF(X509)> chain_;
};

// The OpenSSL library context of the PDF library: the "default" and "legacy" providers, so
// that PFX files made by older Windows exports (RC2-40, 3DES) open.
struct ossl_lib_ctx_st* libraryOpenSslContext();

// The first queued OpenSSL error as text (and the queue cleared).
std::string takeOpenSslError();

}  // namespace zuzudid::litepdf
