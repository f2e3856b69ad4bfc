#pragma once
// Which kind of signature to make: the detached PKCS#7 that existing clients know (the default),
// or a PAdES baseline signature (CAdES signed attributes), optionally with an RFC 3161 timestamp
// from a timestamp authority (B-T), validation data in the document (B-LT) and a document
// timestamp over it all (B-LTA). The options come from whoever drives the signing; this module
// reads no settings of its own.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace zuzudid {

// Ordered: each profile adds to the one before it.
enum class SignatureProfile { Pkcs7, PadesBaselineB, PadesBaselineT, PadesBaselineLt, PadesBaselineLta };

// "pkcs7", "pades-b-b", ... as the settings spell it.
constexpr const char* profileName(SignatureProfile profile) {
  switch (profile) {
    case SignatureProfile::Pkcs7:
      return "pkcs7";
    case SignatureProfile::PadesBaselineB:
      return "pades-b-b";
    case SignatureProfile::PadesBaselineT:
      return "pades-b-t";
    case SignatureProfile::PadesBaselineLt:
      return "pades-b-lt";
    case SignatureProfile::PadesBaselineLta:
      return "pades-b-lta";
  }
  return "pkcs7";
}

}  // namespace zuzudid

namespace zuzudid::pades {

using zuzudid::SignatureProfile;

// A signature that cannot be made in the chosen profile (timestamp authority or revocation
// source unreachable or answering wrongly, incomplete settings). The message says what and names
// the authority; it never carries a password.
class SignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TsaOptions {
  std::string url;                     // TSA_URL, http:// or https://
  unsigned timeoutSeconds = 15;        // TSA_TIMEOUT_SECONDS
  std::string user;                    // TSA_USER (basic authentication), empty: none
  std::filesystem::path passwordFile;  // TSA_PASSWORD_FILE, read at each request
  // TSA_CA_FILE: PEM certificates the authority's certificate must chain to; empty: the token's
  // signature, signing-certificate attribute and timestamping usage are checked, not its chain.
  std::filesystem::path caFile;
};

struct RevocationOptions {
  unsigned timeoutSeconds = 15;  // REVOCATION_TIMEOUT_SECONDS, per request
  // REVOCATION_CACHE_FOLDER: answers kept until their next update; empty: no cache.
  std::filesystem::path cacheFolder;
};

struct SignatureOptions {
  SignatureProfile profile = SignatureProfile::Pkcs7;
  TsaOptions tsa;
  RevocationOptions revocation;
  std::string policyOid;                   // SIGNATURE_POLICY_OID, empty: no policy attribute
  std::vector<std::uint8_t> policyDigest;  // SIGNATURE_POLICY_DIGEST, SHA-256 of the policy
  std::string policyUri;                   // SIGNATURE_POLICY_URI, empty: no SPuri qualifier
  unsigned signatureSize = 0;              // SIGNATURE_SIZE, 0: the profile's own estimate

  bool cades() const { return profile != SignatureProfile::Pkcs7; }
  // The signature value carries a signature timestamp (B-T and above).
  bool timestamped() const { return profile >= SignatureProfile::PadesBaselineT; }
  // Validation data follows the signature in an update of its own (B-LT and above).
  bool longTerm() const { return profile >= SignatureProfile::PadesBaselineLt; }
  // A document timestamp closes the file (B-LTA).
  bool archival() const { return profile == SignatureProfile::PadesBaselineLta; }
  // Bytes to reserve for the signature value: the configured size, else pkcs7Default for the
  // plain profile and room for the certificate, the attributes and (B-T and above) a timestamp
  // token with its authority's certificates.
  unsigned reserveBytes(unsigned pkcs7Default) const;
};

}  // namespace zuzudid::pades
