#pragma once
// The end of validity of the certificates that can sign, for everywhere an administrator looks:
// the self-check's warnings, /health's warnings, the expiry gauge of /metrics and the warnings
// of the process log (at start and then daily, as a certificate passes 30, 15, 7 and 1 days
// left, and every day once it has expired while still in a store).
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "certificates/store/certstore.h"

namespace zuzudid::service {

struct KeyedCertificate {
  std::string store;  // "machine", "user", or "token" (the current user's store, key on a token)
  certstore::CertificatePtr certificate;
};

// Every certificate with a key in the two stores, in store order (the current user's with the
// token certificates after its folder's); a store that cannot be read is left out and named
// in errors.
struct CertificateSurvey {
  std::vector<KeyedCertificate> certificates;
  std::vector<std::string> errors;
};
CertificateSurvey surveyCertificates();

// One line per certificate that has expired, is not yet valid, or has fewer than
// certstore::kExpiryWarningDays left (certstore::expiryNotice).
std::vector<std::string> expiryWarnings(const CertificateSurvey& survey, std::time_t now);

// The Prometheus series zuzudid_certificate_expiry_timestamp_seconds{store,serial,subject_cn}:
// the end of validity of each certificate, as seconds since 1970 (HELP and TYPE included; no
// series lines when there is no certificate).
std::string expiryMetrics(const CertificateSurvey& survey);

// Which expiry warnings the process log is due, remembered from one look to the next: a
// certificate is reported the first time it is seen within 30 days (or expired), again as it
// passes 15, 7 and 1 days left, and at every look once it has expired.
class ExpiryLogWatch {
 public:
  std::vector<std::string> due(const CertificateSurvey& survey, std::time_t now);

 private:
  std::map<std::string, int> reported_;  // by store and thumbprint: the last band reported
};

}  // namespace zuzudid::service
