/*
 * Turns each surveyed certificate into the fields shown to clients, in survey order, and formats
 * times as UTC text.
 */
#include "service/certificate_views.h"

#include <cmath>

#include "certificates/lookup/lookup.h"
#include "certificates/store/validity.h"

namespace zuzudid::service {

std::vector<CertificateView> certificateViews(const CertificateSurvey& survey, std::time_t now) {
  std::vector<CertificateView> views;
  for (const KeyedCertificate& k : survey.certificates) {
    const certstore::Certificate& c = *k.certificate;
    CertificateView v;
    v.store = k.store;
    v.subject = c.subjectName();
    v.commonName = certstore::commonName(c);
    try {
      v.taxId = certificates::GetCNPJouCPFCertificado(c);
    } catch (const std::exception&) {
      // An alternative name that cannot be read shows no number.
    }
    v.serial = c.serialNumber();
    v.hardware = c.keyKind() == certstore::KeyKind::Token;
    v.notAfter = c.notAfter();
    // Rounded down, so 1.5 days left gives 1, and half a day past the end gives -1.
    v.daysLeft = static_cast<long>(std::floor(std::difftime(v.notAfter, now) / 86400.0));
    views.push_back(std::move(v));
  }
  return views;
}

std::string utcText(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[40];
  // The 20-character form fits the 40-byte buffer with room for the terminating NUL.
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

}  // namespace zuzudid::service
