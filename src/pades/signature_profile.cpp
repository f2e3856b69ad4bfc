#include "pades/signature_profile.h"

#include <algorithm>

namespace zuzudid {

const char* profileName(SignatureProfile profile) {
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
