/*
 * surveyCertificates gathers the certificates with a private key from the machine store and then
 * the current user's, each labelled with where it came from; the other functions only read that
 * survey. expiryWarnings and expiryMetrics keep no state, while ExpiryLogWatch remembers the last
 * band reported per certificate between calls, so the same object must be used from one look to
 * the next.
 */
#include "service/certificate_expiry.h"

#include "certificates/store/validity.h"

namespace zuzudid::service {
namespace {

// Label values of the Prometheus text format: backslash, double quote and line feed escaped.
std::string labelValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// 0: 30 days left or more; 1: fewer than 30; 2: fewer than 15; 3: fewer than 7; 4: less than
// one; 5: expired or not yet valid.
int band(const certstore::Certificate& certificate, std::time_t now) {
  if (!certstore::usableAt(certificate, now)) return 5;
  const long left = certstore::daysLeft(certificate, now);
  // This counts the thresholds the days left fall below: 10 days left is under 30 and 15, giving
  // band 2; 0 days is under all four, giving band 4.
  int b = 0;
  for (long threshold : {30L, 15L, 7L, 1L})
    if (left < threshold) ++b;
  return b;
}

}  // namespace

CertificateSurvey surveyCertificates() {
  CertificateSurvey survey;
  // A store that throws is named in errors and the other store is still surveyed; entries already
  // taken from the failing store stay in the survey.
  for (const auto location : {certstore::StoreLocation::LocalMachine, certstore::StoreLocation::CurrentUser}) {
    const bool machine = location == certstore::StoreLocation::LocalMachine;
    try {
      const certstore::CertificateStore store = certstore::CertificateStore::open(location);
      for (const certstore::CertificatePtr& c : store.certificates()) {
        if (!c->hasPrivateKey()) continue;
        // Only the current user's store uses the "token" label; a machine certificate is labelled
        // "machine" whatever its key kind.
        const bool token = c->keyKind() == certstore::KeyKind::Token;
        survey.certificates.push_back({machine ? "machine" : (token ? "token" : "user"), c});
      }
    } catch (const std::exception& e) {
      survey.errors.push_back(std::string(machine ? "machine" : "user") + " store: " + e.what());
    }
  }
  return survey;
}

std::vector<std::string> expiryWarnings(const CertificateSurvey& survey, std::time_t now) {
  std::vector<std::string> lines;
  for (const KeyedCertificate& k : survey.certificates)
    if (certstore::validityAt(*k.certificate, now) != certstore::Validity::Valid)
      lines.push_back(certstore::expiryNotice(k.store, *k.certificate, now));
  return lines;
}

std::string expiryMetrics(const CertificateSurvey& survey) {
  const char* name = "zuzudid_certificate_expiry_timestamp_seconds";
  std::string t = std::string("# HELP ") + name +
                  " End of validity of each certificate with a key, as seconds since 1970 (UTC).\n# TYPE " + name +
                  " gauge\n";
  for (const KeyedCertificate& k : survey.certificates) {
    t += std::string(name) + "{store=\"" + labelValue(k.store) + "\",serial=\"" +
         labelValue(k.certificate->serialNumber()) + "\",subject_cn=\"" +
         labelValue(certstore::commonName(*k.certificate)) + "\"} " +
         std::to_string(static_cast<long long>(k.certificate->notAfter())) + "\n";
  }
  return t;
}

std::vector<std::string> ExpiryLogWatch::due(const CertificateSurvey& survey, std::time_t now) {
  std::vector<std::string> lines;
  for (const KeyedCertificate& k : survey.certificates) {
    const int b = band(*k.certificate, now);
    const std::string key = k.store + "/" + k.certificate->thumbprint();
    const auto known = reported_.find(key);
    // An unseen certificate counts as band 0, so one first seen with 20 days left is reported at
    // once, while one with 40 days is not.
    const int before = known == reported_.end() ? 0 : known->second;
    // Band 5 is reported at every call, and any other band only when it rises above the last one:
    // 20 then 18 days left gives one line, 20 then 10 gives two.
    if (b == 5 || b > before) lines.push_back(certstore::expiryNotice(k.store, *k.certificate, now));
    // The band is stored even when nothing is reported, so a lower band becomes the new baseline,
    // as when a not-yet-valid certificate becomes valid.
    reported_[key] = b;
  }
  return lines;
}

}  // namespace zuzudid::service
