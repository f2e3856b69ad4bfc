/*
 * Produces a detached CMS SignedData without ever holding the private key. CMS_sign with
 * CMS_PARTIAL creates an empty structure, and the signer is added by certificate and public key
 * only. The signed attributes are then set, their DER is hashed, and the hash goes to the caller's
 * DigestSigner, whose result is stored as the signature value. For timestamped profiles, the
 * SHA-256 of that value is sent to the timestamp authority and the token joins as an unsigned
 * attribute. The signature-policy attribute is built by hand in DER, and OpenSSL failures become
 * SignatureError carrying OpenSSL's reason.
 */
#include "pades/cades.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <memory>
#include <string>

#include "pades/tsa_client.h"
#include "support/openssl_ptr.h"

namespace zuzudid::pades {

namespace {

[[noreturn]] void fail(const std::string& what) {
  // ERR_get_error returns the oldest queued error, which usually names the root cause. The rest of
  // the queue is cleared so the next operation starts clean.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string detail;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    detail = std::string(": ") + buf;
  }
  throw SignatureError(what + detail);
}

std::vector<std::uint8_t> sha256(const unsigned char* data, std::size_t len) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned outLen = 0;
  // For SHA-256, outLen becomes 32.
  if (EVP_Digest(data, len, out, &outLen, EVP_sha256(), nullptr) != 1) fail("SHA-256 failed");
  return std::vector<std::uint8_t>(out, out + outLen);
}

// Writes a DER definite length: the short form below 128, 0x81 plus one byte below 256, otherwise
// 0x82 plus two bytes big-endian. For example, 200 gives 81 C8 and 300 gives 82 01 2C.
void appendLength(std::vector<std::uint8_t>& out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
  } else if (len < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(len));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(len >> 8));
    out.push_back(static_cast<std::uint8_t>(len));
  }
}

// Tag byte, then length, then content. tlv(0x04, {a,b}) gives 04 02 a b.
std::vector<std::uint8_t> tlv(std::uint8_t tag, const std::vector<std::uint8_t>& content) {
  std::vector<std::uint8_t> out{tag};
  appendLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// SignaturePolicyId ::= SEQUENCE { sigPolicyId OID, sigPolicyHash SEQUENCE { AlgorithmIdentifier, OCTET STRING },
//   sigPolicyQualifiers SEQUENCE OF SigPolicyQualifierInfo OPTIONAL }, the only qualifier being the
// policy's address: SigPolicyQualifierInfo { id-spq-ets-uri, SPuri IA5String }.
std::vector<std::uint8_t> signaturePolicyId(const SignatureOptions& options) {
  // With the second argument set to 1, OBJ_txt2obj accepts only the dotted numeric form, not
  // OpenSSL short or long names.
  const support::OpenSslPtr<ASN1_OBJECT> oid(OBJ_txt2obj(options.policyOid.c_str(), 1));
  if (!oid) fail("SIGNATURE_POLICY_OID '" + options.policyOid + "' is not an object identifier");
  unsigned char* oidDer = nullptr;
  const int oidLen = i2d_ASN1_OBJECT(oid.get(), &oidDer);
  // Ownership is taken before the length check, so the buffer is freed on the failure path too.
  const support::OpenSslBytes oidOwner(oidDer);
  if (oidLen <= 0) fail("SIGNATURE_POLICY_OID cannot be encoded");
  std::vector<std::uint8_t> body(oidDer, oidDer + oidLen);
  static const std::vector<std::uint8_t> kSha256AlgId = {0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48,
                                                         0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  // The hash SEQUENCE is this fixed algorithm identifier followed by an OCTET STRING of the
  // configured policy digest.
  std::vector<std::uint8_t> hash = kSha256AlgId;
  const std::vector<std::uint8_t> value = tlv(0x04, options.policyDigest);
  hash.insert(hash.end(), value.begin(), value.end());
  const std::vector<std::uint8_t> hashSeq = tlv(0x30, hash);
  body.insert(body.end(), hashSeq.begin(), hashSeq.end());
  if (!options.policyUri.empty()) {
    // 1.2.840.113549.1.9.16.5.1
    std::vector<std::uint8_t> qualifier = {0x06, 0x0b, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                                           0x0d, 0x01, 0x09, 0x10, 0x05, 0x01};
    const std::vector<std::uint8_t> uri =
        tlv(0x16, std::vector<std::uint8_t>(options.policyUri.begin(), options.policyUri.end()));
    qualifier.insert(qualifier.end(), uri.begin(), uri.end());
    // The inner SEQUENCE is the one SigPolicyQualifierInfo. The outer SEQUENCE is the SEQUENCE OF
    // that holds it.
    const std::vector<std::uint8_t> qualifiers = tlv(0x30, tlv(0x30, qualifier));
    body.insert(body.end(), qualifiers.begin(), qualifiers.end());
  }
  return tlv(0x30, body);
}

// DER of the signed attributes as they are signed: SET OF in DER order, which is also how the
// SignerInfo encodes them.
std::vector<std::uint8_t> signedAttributesDer(CMS_SignerInfo* si) {
  // The attributes belong to the SignerInfo: only the stack is ours.
  const support::OpenSslStackOnly<STACK_OF(X509_ATTRIBUTE)> attrs(sk_X509_ATTRIBUTE_new_null());
  if (!attrs) fail("out of memory");
  for (int i = 0; i < CMS_signed_get_attr_count(si); ++i) {
    sk_X509_ATTRIBUTE_push(attrs.get(), CMS_signed_get_attr(si, i));
  }
  unsigned char* der = nullptr;
  // The PKCS7_ATTR_SIGN template encodes the attributes as a DER SET OF, sorted and with the SET
  // tag. CMS computes the signature over this form, not over the implicitly tagged form inside the
  // SignerInfo.
  const int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attrs.get()), &der, ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
  const support::OpenSslBytes owner(der);
  if (len <= 0) fail("the signed attributes cannot be encoded");
  return std::vector<std::uint8_t>(der, der + len);
}

}  // namespace

std::vector<std::uint8_t> signCades(X509* signer, STACK_OF(X509) * extraCerts,
                                    const std::vector<std::uint8_t>& contentDigest, const SignatureOptions& options,
                                    const DigestSigner& signDigest) {
  ERR_clear_error();
  // A policy OID without its digest, or a digest without an OID, is refused before any work is
  // done.
  if (options.policyOid.empty() != options.policyDigest.empty()) {
    throw SignatureError("SIGNATURE_POLICY_OID and SIGNATURE_POLICY_DIGEST are set together or not at all");
  }
  if (options.timestamped() && options.tsa.url.empty()) {
    throw SignatureError(std::string("The ") + profileName(options.profile) +
                         " signature profile needs TSA_URL (the timestamp authority)");
  }
  EVP_PKEY* publicKey = X509_get0_pubkey(signer);
  // Only RSA is accepted, since the signature algorithm comes from this key and the DigestSigner
  // produces RSA PKCS#1 v1.5.
  if (publicKey == nullptr || EVP_PKEY_get_base_id(publicKey) != EVP_PKEY_RSA) {
    throw SignatureError("The signer's key is not an RSA key");
  }
  // The key is only described here (algorithm, signer identifier); the signature value comes
  // from signDigest, so a token key never has to leave its token.
  const unsigned flags = CMS_DETACHED | CMS_PARTIAL | CMS_BINARY;
  // With all-null arguments and CMS_PARTIAL, CMS_sign returns an unfinished SignedData to be
  // filled in step by step.
  const support::OpenSslPtr<CMS_ContentInfo> cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms) fail("the signature cannot be created");
  // With CMS_PARTIAL nothing is signed yet, so only the public key is needed. CMS_NOSMIMECAP keeps
  // the S/MIME capabilities attribute out of the signed attributes.
  CMS_SignerInfo* si = CMS_add1_signer(cms.get(), signer, publicKey, EVP_sha256(), flags | CMS_NOSMIMECAP);
  if (si == nullptr) fail("the signer cannot be added");
  if (extraCerts != nullptr) {
    for (int i = 0; i < sk_X509_num(extraCerts); ++i) {
      X509* c = sk_X509_value(extraCerts, i);
      // The signer's certificate is skipped because CMS_add1_signer already added it; extraCerts
      // may repeat it.
      if (X509_cmp(c, signer) != 0 && CMS_add1_cert(cms.get(), c) != 1) fail("a certificate cannot be added");
    }
  }
  // messageDigest is the caller's digest of the signed content, which is not part of this
  // structure because the signature is detached.
  if (CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1) != 1 ||
      CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, contentDigest.data(),
                                  static_cast<int>(contentDigest.size())) != 1) {
    fail("the signed attributes cannot be set");
  }
  // ESS signing-certificate-v2: SHA-256 of the signer's certificate with its issuer and serial.
  const support::OpenSslPtr<ESS_SIGNING_CERT_V2> essCert(
      OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), signer, nullptr, 1));
  unsigned char* essDer = nullptr;
  // A failed allocation leaves essLen at 0, so every failure reaches the single error below.
  const int essLen = essCert ? i2d_ESS_SIGNING_CERT_V2(essCert.get(), &essDer) : 0;
  const support::OpenSslBytes essOwner(essDer);
  const bool essAdded = essLen > 0 && CMS_signed_add1_attr_by_NID(si, NID_id_smime_aa_signingCertificateV2,
                                                                  V_ASN1_SEQUENCE, essDer, essLen) == 1;
  if (!essAdded) fail("the signing-certificate attribute cannot be set");
  if (!options.policyOid.empty()) {
    const std::vector<std::uint8_t> policy = signaturePolicyId(options);
    if (CMS_signed_add1_attr_by_NID(si, NID_id_smime_aa_ets_sigPolicyId, V_ASN1_SEQUENCE, policy.data(),
                                    static_cast<int>(policy.size())) != 1) {
      fail("the signature policy attribute cannot be set");
    }
  }

  // The attributes must all be in place before this point. Anything added afterwards would not be
  // covered by the signature value.
  const std::vector<std::uint8_t> attributes = signedAttributesDer(si);
  const std::vector<std::uint8_t> value = signDigest(sha256(attributes.data(), attributes.size()));
  // An empty value would otherwise be stored as a signature that verifies against nothing.
  if (value.empty()) throw SignatureError("The key gave an empty signature value");
  ASN1_OCTET_STRING* signature = CMS_SignerInfo_get0_signature(si);
  if (signature == nullptr || ASN1_OCTET_STRING_set(signature, value.data(), static_cast<int>(value.size())) != 1) {
    fail("the signature value cannot be set");
  }

  if (options.timestamped()) {
    // The token covers the SHA-256 of the signature value, so this must come after the value is
    // known. Being unsigned, the attribute does not change what was signed.
    const std::vector<std::uint8_t> token = requestTimestamp(options.tsa, sha256(value.data(), value.size()));
    if (CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token.data(),
                                      static_cast<int>(token.size())) != 1) {
      fail("the timestamp token cannot be added");
    }
  }

  unsigned char* der = nullptr;
  // This encodes the whole ContentInfo. Because of CMS_DETACHED, it carries no encapsulated
  // content.
  const int len = i2d_CMS_ContentInfo(cms.get(), &der);
  const support::OpenSslBytes owner(der);
  if (len <= 0) fail("the signature cannot be encoded");
  return std::vector<std::uint8_t>(der, der + len);
}

}  // namespace zuzudid::pades
