#pragma once
// PDF signing: the binding to our PDF library (TLitePDF) and, once the certificate store is
// in place, the signer that drives its two signing modes (MPdfSigner).
#include "pdf/litepdf_binding.h"
