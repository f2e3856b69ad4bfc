/*
 * Gathers what a long-term signature must keep in the document for later validation: the
 * certificates of each signer's chain and of its timestamp authority's, with their OCSP answers
 * and CRLs. addSignature parses the CMS value, and addCms reads each signer and follows a
 * timestamp token one level down. addChain climbs from each signer certificate to a self-signed
 * root, using the value's own certificates or issuers downloaded through revocation_, and asks
 * evidenceOf for each non-root link. All bytes are stored once in data_, and each Entry holds only
 * indexes into those lists. known_ caches evidence by certificate DER, so status is fetched once
 * per certificate for the whole collector.
 */
#include "pades/validation_data.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "support/openssl_ptr.h"

namespace zuzudid::pades {

namespace {

// A signer's chain: leaf, intermediates, root. Longer ones are not made by any authority we know.
constexpr int kMaxChainLength = 10;

Bytes certificateDer(X509* certificate) {
  // i2d_X509 allocates the buffer when der starts null; owner frees it on every path, the throw
  // included, after the bytes are copied out.
  unsigned char* der = nullptr;
  const int len = i2d_X509(certificate, &der);
  const support::OpenSslBytes owner(der);
  if (len <= 0) throw SignatureError("Um certificado da assinatura não pode ser codificado");
  return Bytes(der, der + len);
}

// A linear scan that compares size, then bytes, so the same DER always maps to one index. Returns
// the existing index for a duplicate, or the new last index otherwise.
std::size_t addUnique(std::vector<Bytes>& list, Bytes item) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].size() == item.size() && std::memcmp(list[i].data(), item.data(), item.size()) == 0) return i;
  }
  list.push_back(std::move(item));
  return list.size() - 1;
}

// Keeps an entry's index lists free of repeats when several chains share a certificate or a status
// answer.
void addIndex(std::vector<std::size_t>& list, std::size_t index) {
  if (std::find(list.begin(), list.end(), index) == list.end()) list.push_back(index);
}

bool selfSigned(X509* certificate) { return (X509_get_extension_flags(certificate) & EXFLAG_SS) != 0; }

}  // namespace

// The digest goes out as two upper-case hex digits per byte, high nibble first, so a 20-byte SHA-1
// becomes 40 characters.
std::string vriKey(const std::string& contents) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(contents.data(), contents.size(), digest, &len, EVP_sha1(), nullptr);
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

void ValidationCollector::addSignature(const std::string& contents) {
  ValidationData::Entry entry;
  entry.key = vriKey(contents);
  // Depth 0 marks the signature itself; only at this depth is an embedded timestamp token
  // followed.
  addCms(reinterpret_cast<const unsigned char*>(contents.data()), static_cast<long>(contents.size()), entry, 0);
  data_.entries.push_back(std::move(entry));
}

void ValidationCollector::addCms(const unsigned char* der, long len, ValidationData::Entry& entry, int depth) {
  ERR_clear_error();
  const support::OpenSslPtr<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &der, len));
  if (!cms) throw SignatureError("O valor de uma assinatura do documento não é um CMS SignedData");
  const support::OpenSslPtr<STACK_OF(X509)> pool(CMS_get1_certs(cms.get()));
  // Signer certificates are looked up among those the value carries.
  CMS_set1_signers_certs(cms.get(), nullptr, 0);
  ERR_clear_error();
  // A value with no SignerInfo has nothing to chain from, so it is refused rather than stored as
  // an empty entry.
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  if (signers == nullptr || sk_CMS_SignerInfo_num(signers) == 0) {
    throw SignatureError("Uma assinatura do documento não tem signatário");
  }
  for (int i = 0; i < sk_CMS_SignerInfo_num(signers); ++i) {
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, i);
    X509* signer = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, &signer, nullptr, nullptr);
    if (signer == nullptr) {
      throw SignatureError("Uma assinatura do documento não traz o certificado do seu signatário");
    }
    // The pool lets addChain find intermediates carried in the same value before it downloads
    // anything.
    addChain(signer, pool.get(), entry);
    // The signature timestamp's authority needs its own chain and status (one level down only).
    const int at = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
    // At depth 1 the token's own attributes are not followed, so a token inside a token adds
    // nothing.
    if (at >= 0 && depth == 0) {
      const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, at), 0);
      if (value != nullptr && value->type == V_ASN1_SEQUENCE) {
        // The attribute's SEQUENCE bytes are the token's DER and are parsed as a CMS of their own,
        // into the same entry.
        addCms(value->value.sequence->data, value->value.sequence->length, entry, depth + 1);
      }
    }
  }
}

void ValidationCollector::addChain(X509* leaf, STACK_OF(X509) * pool, ValidationData::Entry& entry) {
  X509* current = leaf;
  // An issuer pointer from a download is used on the next pass of the loop, so the object must
  // outlive that pass.
  std::vector<support::OpenSslPtr<X509>> fetched;  // issuers downloaded, alive for this walk
  // Each pass handles one certificate; leaf, intermediate and root take three passes, and a chain
  // with no self-signed certificate within ten passes raises.
  for (int length = 0; length < kMaxChainLength; ++length) {
    // A root is stored without revocation evidence and ends the walk.
    if (selfSigned(current)) {
      addIndex(entry.certificates, addUnique(data_.certificates, certificateDer(current)));
      return;
    }
    X509* issuer = nullptr;
    for (int i = 0; i < sk_X509_num(pool) && issuer == nullptr; ++i) {
      X509* candidate = sk_X509_value(pool, i);
      // Skipping current keeps a certificate from being taken as its own issuer.
      if (candidate != current && X509_check_issued(candidate, current) == X509_V_OK) issuer = candidate;
    }
    if (issuer == nullptr) {
      fetched.push_back(revocation_.fetchIssuer(current));
      issuer = fetched.back().get();
      if (issuer == nullptr) {
        throw SignatureError("A cadeia do certificado \"" + certificateName(current) +
                             "\" não pode ser montada: seu emissor não veio com a assinatura e o certificado não "
                             "indica onde obtê-lo");
      }
    }
    const Evidence& e = evidenceOf(current, issuer);
    addIndex(entry.certificates, e.certificate);
    for (const std::size_t i : e.extraCertificates) addIndex(entry.certificates, i);
    for (const std::size_t i : e.ocsps) addIndex(entry.ocspResponses, i);
    for (const std::size_t i : e.crls) addIndex(entry.crls, i);
    current = issuer;
  }
  throw SignatureError("A cadeia do certificado \"" + certificateName(leaf) + "\" é longa demais");
}

// Returns a reference into the std::map, which stays valid while other entries are added. issuer
// is used only the first time a certificate is seen.
const ValidationCollector::Evidence& ValidationCollector::evidenceOf(X509* certificate, X509* issuer) {
  const Bytes der = certificateDer(certificate);
  std::string id(der.begin(), der.end());
  // A repeated certificate reuses the earlier evidence and never contacts the revocation source
  // again.
  if (const auto it = known_.find(id); it != known_.end()) return it->second;
  const RevocationEvidence found = revocation_.evidenceFor(certificate, issuer);
  Evidence e;
  e.certificate = addUnique(data_.certificates, der);
  for (const Bytes& b : found.ocspResponses) e.ocsps.push_back(addUnique(data_.ocspResponses, b));
  for (const Bytes& b : found.crls) e.crls.push_back(addUnique(data_.crls, b));
  for (const Bytes& b : found.certificates) e.extraCertificates.push_back(addUnique(data_.certificates, b));
  return known_.emplace(std::move(id), std::move(e)).first->second;
}

}  // namespace zuzudid::pades
