#pragma once
// The signature options of the server: its settings (SIGNATURE_PROFILE, TSA_*, SIGNATURE_POLICY_*,
// SIGNATURE_SIZE, REVOCATION_*) as the PAdES module and the PDF library take them.
#include "pades/signature_profile.h"
#include "settings/settings.h"

namespace zuzudid::pdf {

pades::SignatureOptions signatureOptionsFromSettings(const Settings& settings);

}  // namespace zuzudid::pdf
