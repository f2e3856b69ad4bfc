#pragma once
// The validation data a long-term signature keeps in the document (the PDF's /DSS): the
// certificates of every signer's chain and of its timestamp authority's, with the OCSP answers
// and CRLs of each certificate but the roots, and per signature (VRI) which of them are its own.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "pades/revocation.h"
#include "pades/signature_profile.h"

namespace zuzudid::pades {

struct ValidationData {
  std::vector<Bytes> certificates;   // DER, each once
  std::vector<Bytes> ocspResponses;  // DER OCSPResponse, each once
  std::vector<Bytes> crls;           // DER CertificateList, each once
  // The entries of one signature: indexes into the lists above.
  struct Entry {
    std::string key;  // upper-case hexadecimal SHA-1 of the signature's /Contents bytes
    std::vector<std::size_t> certificates, ocspResponses, crls;
  };
  std::vector<Entry> entries;
};

class ValidationCollector {
 public:
  explicit ValidationCollector(const RevocationOptions& options) : revocation_(options) {}

  // A signature's /Contents bytes (the CMS value, its zero padding included): its signers'
  // chains and those of their timestamp tokens; or a document timestamp, whose value is a token.
  // Throws SignatureError when a certificate's chain or revocation status cannot be had.
  void addSignature(const std::string& contents);

  const ValidationData& data() const { return data_; }

 private:
  struct Evidence {
    std::size_t certificate;
    std::vector<std::size_t> ocsps, crls, extraCertificates;
  };
  void addCms(const unsigned char* der, long len, ValidationData::Entry& entry, int depth);
  void addChain(X509* leaf, STACK_OF(X509) * pool, ValidationData::Entry& entry);
  const Evidence& evidenceOf(X509* certificate, X509* issuer);

  RevocationSource revocation_;
  ValidationData data_;
  std::map<std::string, Evidence> known_;  // by certificate DER
};

// Upper-case hexadecimal SHA-1 of the bytes: the key of a signature's VRI entry.
std::string vriKey(const std::string& contents);

}  // namespace zuzudid::pades
