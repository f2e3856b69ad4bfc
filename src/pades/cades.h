#pragma once
// CAdES detached signatures for PAdES baseline profiles: CMS SignedData whose signed attributes
// are content-type, message-digest, ESS signing-certificate-v2 and, when configured, the
// signature-policy-identifier (no signing-time: the signature dictionary's /M tells the time),
// SHA-256 with RSA PKCS#1 v1.5. For B-T the signature value is timestamped and the token
// joins as the unsigned attribute signatureTimeStampToken.
//
// The private key stays wherever it lives: the caller signs the SHA-256 of the DER of the
// signed attributes, as a token does with C_Sign over a DigestInfo.
#include <cstdint>
#include <functional>
#include <vector>

#include <openssl/x509.h>

#include "pades/signature_profile.h"

namespace zuzudid::pades {

// Signs a SHA-256 digest (RSA PKCS#1 v1.5 over its DigestInfo); returns the signature value.
using DigestSigner = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& sha256Digest)>;

// DER SignedData without content over content whose SHA-256 is contentDigest. extraCerts (may be
// null) join the signer's own certificate. Throws SignatureError.
std::vector<std::uint8_t> signCades(X509* signer, STACK_OF(X509) * extraCerts,
                                    const std::vector<std::uint8_t>& contentDigest, const SignatureOptions& options,
                                    const DigestSigner& signDigest);

}  // namespace zuzudid::pades
