#pragma once
// RFC 3161 timestamps: asks a timestamp authority (HTTP or HTTPS, TLS verified) for a token over
// a SHA-256 digest, and accepts the token only when the answer is granted and carries the nonce
// and the message imprint that were asked for.
#include <cstdint>
#include <vector>

#include "litepdf/signature_profile.h"

namespace zuzudid::cades {

// DER of the TimeStampToken (a CMS ContentInfo) over sha256Digest. Throws SignatureError naming
// the authority when it cannot be reached, does not answer in time, refuses, or answers with a
// token for another request.
std::vector<std::uint8_t> requestTimestamp(const TsaOptions& tsa, const std::vector<std::uint8_t>& sha256Digest);

}  // namespace zuzudid::cades
