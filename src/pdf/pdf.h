#pragma once
// PDF signing: the binding to our PDF library (TLitePDF) and the signer that drives its two
// signing modes (MPdfSigner).
#include "pdf/litepdf_binding.h"
#include "pdf/mpdf_signer.h"
