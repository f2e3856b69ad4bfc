#pragma once
// Which kind of signature the server makes, read from the settings: the detached PKCS#7 that
// existing clients know (the default), or a PAdES baseline signature (CAdES signed attributes),
// optionally with an RFC 3161 timestamp from a timestamp authority.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace zuzudid::cades {

using zuzudid::SignatureProfile;

// A signature that cannot be made in the chosen profile (timestamp authority unreachable or
// answering wrongly, incomplete settings). The message says what and names the authority; it
// never carries a password.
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

struct SignatureOptions {
  SignatureProfile profile = SignatureProfile::Pkcs7;
  TsaOptions tsa;
  std::string policyOid;                   // SIGNATURE_POLICY_OID, empty: no policy attribute
  std::vector<std::uint8_t> policyDigest;  // SIGNATURE_POLICY_DIGEST, SHA-256 of the policy
  std::string policyUri;                   // SIGNATURE_POLICY_URI, empty: no SPuri qualifier
  unsigned signatureSize = 0;              // SIGNATURE_SIZE, 0: the profile's own estimate

  static SignatureOptions fromSettings(const Settings& settings);

  bool cades() const { return profile != SignatureProfile::Pkcs7; }
  // Bytes to reserve for the signature value: the configured size, else pkcs7Default for the
  // plain profile and room for the certificate, the attributes and (B-T) a timestamp token
  // with its authority's certificates.
  unsigned reserveBytes(unsigned pkcs7Default) const;
};

}  // namespace zuzudid::cades
