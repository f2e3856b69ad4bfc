#pragma once
// Test certificates: the project's test PKI, and small certificates made in the test for shapes
// the PKI does not have.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "certificates/store/certstore.h"
#include "certstore/testtoken.h"
#include "support/openssl_ptr.h"
#include "test_support.h"

namespace zuzudid::certificates::testing {

// The project's test PKI (tests/data/certs, password "1234").
inline std::filesystem::path testPki() { return zuzudid::testsupport::testCertsFolder(); }

inline certstore::Bytes readBytes(const std::filesystem::path& file) {
  std::string text = readFile(file);
  return certstore::Bytes(text.begin(), text.end());
}

// A certificate of the test PKI by name ("ecnpj", "serial-00", ...), without its key.
inline certstore::CertificatePtr pkiCertificate(const std::string& name) {
  return certstore::Certificate::fromDer(readBytes(testPki() / (name + ".crt.der")));
}

// A self-signed certificate with the given subject CN and other names (identifier -> value
// bytes of an OCTET STRING), for shapes the PKI has not got.
inline certstore::CertificatePtr makeCertificate(const std::string& cn,
                                                 const std::vector<std::pair<std::string, std::string>>& otherNames) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x509(X509_new(), X509_free);
  X509_set_version(x509.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), 0x1234);
  X509_gmtime_adj(X509_getm_notBefore(x509.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x509.get()), 86400L * 365);
  X509_NAME* name = X509_get_subject_name(x509.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("BR"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x509.get(), name);
  X509_set_pubkey(x509.get(), key.get());
  if (!otherNames.empty()) {
    const support::OpenSslPtr<GENERAL_NAMES> owner(sk_GENERAL_NAME_new_null());
    GENERAL_NAMES* names = owner.get();
    for (const auto& [oid, value] : otherNames) {
      ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(octets, reinterpret_cast<const unsigned char*>(value.data()), int(value.size()));
      ASN1_TYPE* type = ASN1_TYPE_new();
      ASN1_TYPE_set(type, V_ASN1_OCTET_STRING, octets);
      GENERAL_NAME* gn = GENERAL_NAME_new();
      GENERAL_NAME_set0_othername(gn, OBJ_txt2obj(oid.c_str(), 1), type);
      sk_GENERAL_NAME_push(names, gn);
    }
    X509_add1_ext_i2d(x509.get(), NID_subject_alt_name, names, 0, 0);
  }
  X509_sign(x509.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(x509.get(), &der);
  const support::OpenSslBytes owner(der);
  return certstore::Certificate::fromDer(certstore::Bytes(der, der + length));
}

}  // namespace zuzudid::certificates::testing
