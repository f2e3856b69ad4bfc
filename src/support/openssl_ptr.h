#pragma once
// Owned OpenSSL objects: OpenSslPtr<X509> and so on, each freed with its type's own function.
// Header only: whoever includes it links OpenSSL (libcrypto; libssl for SSL and SSL_CTX).
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace zuzudid::support {

// One specialisation per type below; a type without one does not compile.
template <class T>
struct OpenSslFree;

template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<T>>;

// Type is a type name, which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ZUZUDID_OPENSSL_FREE(Type, release)                         \
  template <>                                                       \
  struct OpenSslFree<Type> {                                        \
    void operator()(Type* p) const noexcept { (void)(release)(p); } \
  }
// NOLINTEND(bugprone-macro-parentheses)

ZUZUDID_OPENSSL_FREE(ASN1_INTEGER, ASN1_INTEGER_free);
ZUZUDID_OPENSSL_FREE(ASN1_OBJECT, ASN1_OBJECT_free);
ZUZUDID_OPENSSL_FREE(ASN1_TYPE, ASN1_TYPE_free);
ZUZUDID_OPENSSL_FREE(BIGNUM, BN_free);
ZUZUDID_OPENSSL_FREE(BIO, BIO_free_all);
ZUZUDID_OPENSSL_FREE(CMS_ContentInfo, CMS_ContentInfo_free);
ZUZUDID_OPENSSL_FREE(ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free);
ZUZUDID_OPENSSL_FREE(EVP_CIPHER, EVP_CIPHER_free);
ZUZUDID_OPENSSL_FREE(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free);
ZUZUDID_OPENSSL_FREE(EVP_MD, EVP_MD_free);
ZUZUDID_OPENSSL_FREE(EVP_MD_CTX, EVP_MD_CTX_free);
ZUZUDID_OPENSSL_FREE(EVP_PKEY, EVP_PKEY_free);
ZUZUDID_OPENSSL_FREE(EVP_PKEY_CTX, EVP_PKEY_CTX_free);
ZUZUDID_OPENSSL_FREE(GENERAL_NAMES, GENERAL_NAMES_free);
ZUZUDID_OPENSSL_FREE(OCSP_BASICRESP, OCSP_BASICRESP_free);
ZUZUDID_OPENSSL_FREE(OCSP_CERTID, OCSP_CERTID_free);
ZUZUDID_OPENSSL_FREE(OCSP_REQUEST, OCSP_REQUEST_free);
ZUZUDID_OPENSSL_FREE(OCSP_RESPONSE, OCSP_RESPONSE_free);
ZUZUDID_OPENSSL_FREE(OSSL_LIB_CTX, OSSL_LIB_CTX_free);
ZUZUDID_OPENSSL_FREE(OSSL_PROVIDER, OSSL_PROVIDER_unload);
ZUZUDID_OPENSSL_FREE(PKCS12, PKCS12_free);
ZUZUDID_OPENSSL_FREE(PKCS7, PKCS7_free);
ZUZUDID_OPENSSL_FREE(PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free);
ZUZUDID_OPENSSL_FREE(SSL, SSL_free);
ZUZUDID_OPENSSL_FREE(SSL_CTX, SSL_CTX_free);
ZUZUDID_OPENSSL_FREE(TS_MSG_IMPRINT, TS_MSG_IMPRINT_free);
ZUZUDID_OPENSSL_FREE(TS_REQ, TS_REQ_free);
ZUZUDID_OPENSSL_FREE(TS_RESP, TS_RESP_free);
ZUZUDID_OPENSSL_FREE(X509, X509_free);
ZUZUDID_OPENSSL_FREE(X509_ALGOR, X509_ALGOR_free);
ZUZUDID_OPENSSL_FREE(X509_CRL, X509_CRL_free);
ZUZUDID_OPENSSL_FREE(X509_NAME, X509_NAME_free);
ZUZUDID_OPENSSL_FREE(X509_STORE, X509_STORE_free);

#undef ZUZUDID_OPENSSL_FREE

// A stack of certificates that owns them (what PKCS12_parse and the like hand over).
template <>
struct OpenSslFree<STACK_OF(X509)> {
  void operator()(STACK_OF(X509) * p) const noexcept { sk_X509_pop_free(p, X509_free); }
};

// A stack that does not own what it holds (CMS_get0_signers, SSL_get1_supported_ciphers): only
// the stack itself is freed.
template <class Stack>
struct OpenSslStackOnlyFree {
  void operator()(Stack* p) const noexcept { OPENSSL_sk_free(reinterpret_cast<OPENSSL_STACK*>(p)); }
};
template <class Stack>
using OpenSslStackOnly = std::unique_ptr<Stack, OpenSslStackOnlyFree<Stack>>;

// Bytes OpenSSL allocated for us (i2d_* output and the like).
struct OpenSslBytesFree {
  void operator()(unsigned char* p) const noexcept { OPENSSL_free(p); }
};
using OpenSslBytes = std::unique_ptr<unsigned char, OpenSslBytesFree>;

}  // namespace zuzudid::support
