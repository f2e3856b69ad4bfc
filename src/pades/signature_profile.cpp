#include "pades/signature_profile.h"

#include <algorithm>

namespace zuzudid::pades {

namespace {
constexpr unsigned kBaselineBReserve = 8192;
// A timestamp token carries the authority's certificate, often its chain too.
constexpr unsigned kBaselineTReserve = 16384;
}  // namespace

unsigned SignatureOptions::reserveBytes(unsigned pkcs7Default) const {
  if (signatureSize != 0) return signatureSize;
  if (profile == SignatureProfile::Pkcs7) return pkcs7Default;
  return std::max(pkcs7Default, timestamped() ? kBaselineTReserve : kBaselineBReserve);
}

}  // namespace zuzudid::pades
