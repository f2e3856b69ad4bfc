/*
 * Copies the server settings field by field into the PAdES signature options: profile, timestamp
 * authority, revocation lookup, signature policy and signature size, with no checks or defaults
 * added.
 */
#include "pdf/signature_settings.h"

namespace zuzudid::pdf {

pades::SignatureOptions signatureOptionsFromSettings(const Settings& s) {
  pades::SignatureOptions o;
  o.profile = s.signatureProfile;
  o.tsa.url = s.tsaUrl;
  o.tsa.timeoutSeconds = s.tsaTimeoutSeconds;
  o.tsa.user = s.tsaUser;
  o.tsa.passwordFile = s.tsaPasswordFile;
  o.tsa.caFile = s.tsaCaFile;
  o.revocation.timeoutSeconds = s.revocationTimeoutSeconds;
  o.revocation.cacheFolder = s.revocationCacheFolder;
  o.policyOid = s.signaturePolicyOid;
  o.policyDigest = s.signaturePolicyDigest;
  o.policyUri = s.signaturePolicyUri;
  o.signatureSize = s.signatureSize;
  return o;
}

}  // namespace zuzudid::pdf
