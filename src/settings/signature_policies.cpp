#include "settings/signature_policies.h"

#include "text/text.h"

namespace zuzudid {

namespace {

// From ITI's list of ICP-Brasil signature policies for PDF, "LPA_PAdES.der" (the list's
// nextUpdate 2025-09-10), which names each policy's identifier, document address, SHA-256 and
// signing period; the SHA-256 values also match the policy documents PA_PAdES_AD_R*_v1_*.der
// published at those addresses (DOC-ICP-15.03). Policies of the list that a later version
// replaced are kept by version for documents that must keep citing them. AD-RC and AD-RA ask
// for the chain's certificates and revocation data in the document and a timestamp over all of
// it: the archive profile. Other policies stay possible through SIGNATURE_POLICY_OID/DIGEST/URI.
constexpr NamedSignaturePolicy kPolicies[] = {
    {"icp-brasil-ad-rb", "2.16.76.1.7.1.11.1.2", "84ed4620c6531e4a4853adecc9e2496926c823418dd3141963ed9c4f9704a03d",
     "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RB_v1_2.der", SignatureProfile::PadesBaselineB, "2025-06-12",
     "2037-10-22"},
    {"icp-brasil-ad-rb-v1.2", "2.16.76.1.7.1.11.1.2",
     "84ed4620c6531e4a4853adecc9e2496926c823418dd3141963ed9c4f9704a03d",
     "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RB_v1_2.der", SignatureProfile::PadesBaselineB, "2025-06-12",
     "2037-10-22"},
    {"icp-brasil-ad-rb-v1.1", "2.16.76.1.7.1.11.1.1",
     "95752d26ca974d46675ae7fb787b606a71ea941f26b59f6b6a321f97d63b9cb1",
     "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RB_v1_1.der", SignatureProfile::PadesBaselineB, "2018-05-14",
     "2029-03-02"},
    {"icp-brasil-ad-rt", "2.16.76.1.7.1.12.1.2", "da6e12c17e9be0343abbdb494723effcb53fe95f5f0b9bbee1b35bcef3a01eef",
     "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RT_v1_2.der", SignatureProfile::PadesBaselineT, "2025-06-12",
     "2037-10-22"},
    {"icp-brasil-ad-rt-v1.2", "2.16.76.1.7.1.12.1.2",
     "da6e12c17e9be0343abbdb494723effcb53fe95f5f0b9bbee1b35bcef3a01eef",
     "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RT_v1_2.der", SignatureProfile::PadesBaselineT, "2025-06-12",
     "2037-10-22"},
    {"icp-brasil-ad-rt-v1.1", "2.16.76.1.7.1.12.1.1",
     "953f7a202391c912216b9e84cf5dae75fe3e10e7f725fc77b60fca32fbac6426",
     "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RT_v1_1.der", SignatureProfile::PadesBaselineT, "2018-05-14",
     "2029-03-02"},
    {"icp-brasil-ad-rc", "2.16.76.1.7.1.13.1.3", "8fbcd072bb60e9776a520a53218a31fb1b0535b12ea3f6599abeef44d2cb8ba7",
     "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RC_v1_3.der", SignatureProfile::PadesBaselineLta, "2025-06-12",
     "2037-10-22"},
    {"icp-brasil-ad-ra", "2.16.76.1.7.1.14.1.3", "6102b07606a2704aa5ae4d04e6583725c840ba53c56f095699a3fe24f1f2834d",
     "http://politicas.icpbrasil.gov.br/PA_PAdES_AD_RA_v1_3.der", SignatureProfile::PadesBaselineLta, "2025-06-12",
     "2037-10-22"},
};

}  // namespace

const NamedSignaturePolicy* findSignaturePolicy(std::string_view name) {
  const std::string lower = text::asciiLower(name);
  for (const auto& p : kPolicies) {
    if (p.name == lower) return &p;
  }
  return nullptr;
}

std::string signaturePolicyNames() {
  std::string out;
  for (const auto& p : kPolicies) {
    if (!out.empty()) out += ", ";
    out += p.name;
  }
  return out;
}

// Each profile makes what the ones before it make.
bool profileReaches(SignatureProfile profile, SignatureProfile least) { return profile >= least; }

}  // namespace zuzudid
