/*
 * Turns the server settings into signature options and decides how many bytes to reserve for a
 * signature value in each profile.
 */
#include "litepdf/signature_profile.h"

#include <algorithm>

namespace zuzudid::cades {

namespace {
constexpr unsigned kBaselineBReserve = 8192;
// A timestamp token carries the authority's certificate, often its chain too.
constexpr unsigned kBaselineTReserve = 16384;
}  // namespace

SignatureOptions SignatureOptions::fromSettings(const Settings& s) {
  SignatureOptions o;
  o.profile = s.signatureProfile;
  o.tsa.url = s.tsaUrl;
  o.tsa.timeoutSeconds = s.tsaTimeoutSeconds;
  o.tsa.user = s.tsaUser;
  o.tsa.passwordFile = s.tsaPasswordFile;
  o.tsa.caFile = s.tsaCaFile;
  o.policyOid = s.signaturePolicyOid;
  o.policyDigest = s.signaturePolicyDigest;
  o.policyUri = s.signaturePolicyUri;
  o.signatureSize = s.signatureSize;
  return o;
}

unsigned SignatureOptions::reserveBytes(unsigned pkcs7Default) const {
  // A configured size wins even when it is smaller than pkcs7Default or the profile's estimate.
  if (signatureSize != 0) return signatureSize;
  switch (profile) {
    case SignatureProfile::Pkcs7:
      return pkcs7Default;
    case SignatureProfile::PadesBaselineB:
      return std::max(pkcs7Default, kBaselineBReserve);
    case SignatureProfile::PadesBaselineT:
      // With a pkcs7Default of 4096 a B-T signature reserves 16384; with 20000 it keeps 20000.
      return std::max(pkcs7Default, kBaselineTReserve);
  }
  // Reached only for a profile value outside the cases above.
  return pkcs7Default;
}

}  // namespace zuzudid::cades
