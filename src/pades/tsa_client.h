#pragma once
// RFC 3161 timestamps: asks a timestamp authority (HTTP or HTTPS, TLS verified) for a token over
// a SHA-256 digest, and accepts the token only when the answer is granted, carries the nonce and
// the message imprint that were asked for, and the token itself holds: its authority's
// certificate included (it was asked for), made for timestamping and named by the token's
// signing-certificate attribute, the signature right, and with TSA_CA_FILE a chain to one of
// its certificates.
#include <cstdint>
#include <vector>

#include "pades/signature_profile.h"

namespace zuzudid::pades {

// DER of the TimeStampToken (a CMS ContentInfo) over sha256Digest. Throws SignatureError naming
// the authority when it cannot be reached, does not answer in time, refuses, or answers with a
// token for another request or a token that does not hold.
std::vector<std::uint8_t> requestTimestamp(const TsaOptions& tsa, const std::vector<std::uint8_t>& sha256Digest);

}  // namespace zuzudid::pades
