/*
 * Builds test certificates whose validity is set relative to the current time. The code loads the
 * test PKI's AC key and certificate and makes a fresh RSA key. It fills in a v3 certificate with
 * the AC as issuer and signs it with the AC's key. It then writes the key, the certificate as PEM
 * and DER, and a PFX that carries the AC as its chain. Owned wraps each OpenSSL object so it is
 * freed on every exit, including the runtime_error that require throws when any step fails.
 */
#include "certstore/dated_certificates.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "certstore/testtoken.h"
#include "common/test_common.h"

namespace zuzudid::testsupport {
namespace {

namespace fs = std::filesystem;

// The deleter is a stateless integral_constant whose call operator yields Free, so each Owned is
// just a pointer; unique_ptr never calls Free on null.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

void require(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("making a dated certificate: " + what);
}

// This returns an empty owner when the file holds no readable key; the caller checks it with
// require.
Owned<EVP_PKEY, EVP_PKEY_free> readKey(const fs::path& file) {
  const std::string pem = testcommon::readFile(file);
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Owned<EVP_PKEY, EVP_PKEY_free>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Owned<X509, X509_free> readCertificate(const fs::path& file) {
  const std::string pem = testcommon::readFile(file);
  Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Owned<X509, X509_free>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The data pointer points into the BIO's own buffer, so the bytes are copied into the string
// before the BIO is freed.
std::string written(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The issuer in the context lets keyid:always take the AC's key identifier; a failure to build or
// add the extension throws.
void addExtension(X509* x509, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x509, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  require(ext && X509_add_ext(x509, ext.get(), -1) == 1, "extension");
}

}  // namespace

DatedCertificate makeDatedCertificate(const fs::path& folder, const std::string& name, const std::string& commonName,
                                      std::uint32_t serial, double fromDays, double toDays) {
  fs::create_directories(folder);
  const auto acKey = readKey(testCertsFolder() / "ac.key.pem");
  const auto ac = readCertificate(testCertsFolder() / "ac.crt.pem");
  require(acKey && ac, "the test PKI's AC");

  Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_RSA_gen(2048));
  require(key != nullptr, "RSA key");
  Owned<X509, X509_free> x509(X509_new());
  // Version 2 is X.509 v3, which the extensions added below need.
  X509_set_version(x509.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x509.get()), serial);
  // Days become seconds from now, and fractions are allowed: fromDays of -1.5 gives -129600
  // seconds, a day and a half ago.
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), static_cast<long>(fromDays * 86400));
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), static_cast<long>(toDays * 86400));
  X509_NAME* subject = X509_get_subject_name(x509.get());
  for (const auto& [field, value] : {std::pair<const char*, std::string>{"C", "BR"},
                                     {"O", "ICP-Brasil"},
                                     {"OU", "Secretaria da Receita Federal do Brasil - RFB"},
                                     {"OU", "RFB e-CNPJ A1"},
                                     {"CN", commonName}})
    X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                               -1, 0);
  // The issuer name is the AC's subject, so a lookup by name finds the AC.
  X509_set_issuer_name(x509.get(), X509_get_subject_name(ac.get()));
  X509_set_pubkey(x509.get(), key.get());
  addExtension(x509.get(), ac.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(x509.get(), ac.get(), NID_key_usage, "critical,digitalSignature,nonRepudiation,keyEncipherment");
  addExtension(x509.get(), ac.get(), NID_authority_key_identifier, "keyid:always");
  require(X509_sign(x509.get(), acKey.get(), EVP_sha256()) > 0, "signature");

  DatedCertificate made;
  char hex[16];
  // %08X gives eight upper-case digits; the loop drops leading 00 pairs but keeps at least two
  // characters: serial 0x1A gives 0000001A, then 1A; serial 0 gives 00.
  std::snprintf(hex, sizeof hex, "%08X", serial);
  made.serial = hex;
  while (made.serial.size() > 2 && made.serial.compare(0, 2, "00") == 0) made.serial.erase(0, 2);
  made.keyPem = folder / (name + ".key.pem");
  made.certPem = folder / (name + ".crt.pem");
  made.certDer = folder / (name + ".crt.der");
  made.pfx = folder / (name + ".pfx");

  Owned<BIO, BIO_free_all> keyBio(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  testcommon::writeFile(made.keyPem, written(keyBio.get()));
  Owned<BIO, BIO_free_all> certBio(BIO_new(BIO_s_mem()));
  require(PEM_write_bio_X509(certBio.get(), x509.get()) == 1, "certificate PEM");
  testcommon::writeFile(made.certPem, written(certBio.get()));
  Owned<BIO, BIO_free_all> derBio(BIO_new(BIO_s_mem()));
  require(i2d_X509_bio(derBio.get(), x509.get()) == 1, "certificate DER");
  testcommon::writeFile(made.certDer, written(derBio.get()));

  // sk_X509_free frees only the stack, not the AC certificate pushed on it. chain is declared
  // after ac, so it is destroyed first.
  struct Chain {  // holds the AC's certificate without owning it
    STACK_OF(X509) * stack = sk_X509_new_null();
    ~Chain() { sk_X509_free(stack); }
  } chain;
  sk_X509_push(chain.stack, ac.get());
  Owned<PKCS12, PKCS12_free> p12(
      PKCS12_create("1234", name.c_str(), key.get(), x509.get(), chain.stack, 0, 0, 0, 0, 0));
  require(p12 != nullptr, "PKCS#12");
  Owned<BIO, BIO_free_all> pfxBio(BIO_new(BIO_s_mem()));
  require(i2d_PKCS12_bio(pfxBio.get(), p12.get()) == 1, "PKCS#12 DER");
  testcommon::writeFile(made.pfx, written(pfxBio.get()));
  return made;
}

}  // namespace zuzudid::testsupport
