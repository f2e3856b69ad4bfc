#pragma once
// Where a certificate stands in its validity period, which certificate of several that match a
// certificate line may sign, and the texts that tell an administrator about expiry.
//
// A certificate signs only inside its validity period: a signature made with an expired one is
// rejected by every validator, so the signer never picks one when a valid certificate of the
// same subject is there (a renewal imported beside the old one takes over at once), and fails
// with a clear message when none is.
#include <cstdint>
#include <ctime>
#include <span>
#include <string>

#include "certificates/store/certstore.h"

namespace zuzudid::certstore {

// Certificates with fewer days left than this are reported as expiring.
inline constexpr long kExpiryWarningDays = 30;

enum class Validity {
  Valid,        // inside its period, kExpiryWarningDays or more left
  Expiring,     // inside its period, fewer than kExpiryWarningDays left
  Expired,      // its period ended
  NotYetValid,  // its period has not begun
};

Validity validityAt(const Certificate& certificate, std::time_t now);
// Inside its validity period at now (Valid or Expiring).
bool usableAt(const Certificate& certificate, std::time_t now);
// Whole days from now to the end of validity, rounded down; negative once it has ended.
long daysLeft(const Certificate& certificate, std::time_t now);

// The certificate to sign with, of those that match a line, in store order.
struct SigningChoice {
  // The one to sign with; null when none may.
  CertificatePtr certificate;
  // A matching certificate with a key that is outside its validity period, when no valid one
  // with a key matches: the one to name in the refusal (a not-yet-valid renewal before an
  // expired one, else the one that ended last). With allowOutOfValidity it is also the one
  // chosen to sign.
  CertificatePtr outOfValidity;
};

// The first match with a key that is valid at now. When there is none, a match with a key that
// is outside its period is reported in outOfValidity and, only with allowOutOfValidity, chosen
// (the first such in store order, as before validity was looked at). When no match has a key,
// the first match is chosen, so the signature fails for its key as it always did. No match:
// nothing chosen.
SigningChoice chooseSigningCertificate(std::span<const CertificatePtr> matches, std::time_t now,
                                       bool allowOutOfValidity);

// The subject's common name as the certificate carries it, in UTF-8 (an ICP-Brasil name ends with
// ":" and the CNPJ or CPF); "" when it has none.
std::string commonName(const Certificate& certificate);

// The subject's common name up to its first ":" (ICP-Brasil names append the CNPJ or CPF):
// "EMPRESA EXEMPLO LTDA". The whole subject in its reversed X.500 form when it has no CN.
std::string holderName(const Certificate& certificate);

// "2026-12-08" (UTC), the form of the administration commands and logs.
std::string isoDate(std::time_t t);

// For an administrator: "expired on 2026-12-08 (5 days ago)", "expires on 2026-12-23 (10 days
// left)", "valid from 2027-01-01 (not yet valid)", "valid to 2027-12-08 (360 days left)".
std::string validityText(const Certificate& certificate, std::time_t now);

// One line naming the certificate and its standing, for logs and reports:
// "machine store: 0A01 EMPRESA VENCIDA LTDA expired on 2026-12-08 (5 days ago)".
std::string expiryNotice(const std::string& storeName, const Certificate& certificate, std::time_t now);

}  // namespace zuzudid::certstore
