#pragma once
// The ICP-Brasil signature policies for PDF a site can name in SIGNATURE_POLICY instead of
// copying an object identifier and a digest by hand.
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace zuzudid {

struct NamedSignaturePolicy {
  std::string_view name;          // "icp-brasil-ad-rb", "icp-brasil-ad-rb-v1.1", ...
  std::string_view oid;           // the policy's object identifier
  std::string_view sha256Hex;     // SHA-256 of the policy document, as the list of policies gives it
  std::string_view uri;           // where the policy document is published (the SPuri qualifier)
  SignatureProfile leastProfile;  // the weakest profile that makes what the policy asks
  // The period in which the policy may be used for new signatures, ISO dates (UTC).
  std::string_view signFrom;
  std::string_view signUntil;
};

// nullptr when the name is not one of ours (case ignored).
const NamedSignaturePolicy* findSignaturePolicy(std::string_view name);
// "icp-brasil-ad-rb, icp-brasil-ad-rb-v1.1, ...": for messages that say what may be named.
std::string signaturePolicyNames();
// True when `profile` makes at least what `least` makes (pkcs7 makes no CAdES attribute at all).
bool profileReaches(SignatureProfile profile, SignatureProfile least);

}  // namespace zuzudid
