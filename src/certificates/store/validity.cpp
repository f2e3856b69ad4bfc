/*
 * Classifies a certificate against a given time, picks the signing certificate among store
 * matches, and builds administrator texts from the subject name and validity dates. validityAt
 * drives the rest: usableAt, chooseSigningCertificate and validityText all branch on its result.
 * daysLeft and the day counts in the texts share floorDays, so negative spans round toward the
 * past. Times are compared as time_t seconds, and dates print in UTC.
 */
#include "certificates/store/validity.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "support/openssl_ptr.h"

namespace zuzudid::certstore {

namespace {

constexpr std::time_t kSecondsPerDay = 24 * 60 * 60;

// Floor division: a certificate that ended an hour ago has -1 days left, not 0.
long floorDays(std::time_t seconds) {
  // Integer division truncates toward zero, so -3600 gives 0 here and is corrected below to -1;
  // -86400 divides exactly to -1 and is left as it is.
  const std::time_t days = seconds / kSecondsPerDay;
  return static_cast<long>((seconds % kSecondsPerDay != 0 && seconds < 0) ? days - 1 : days);
}

std::string plural(long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

Validity validityAt(const Certificate& certificate, std::time_t now) {
  // The bounds are inclusive: at exactly notAfter the certificate is still inside its period with
  // 0 days left, so it reports Expiring.
  if (now < certificate.notBefore()) return Validity::NotYetValid;
  if (now > certificate.notAfter()) return Validity::Expired;
  return daysLeft(certificate, now) < kExpiryWarningDays ? Validity::Expiring : Validity::Valid;
}

bool usableAt(const Certificate& certificate, std::time_t now) {
  const Validity v = validityAt(certificate, now);
  return v == Validity::Valid || v == Validity::Expiring;
}

long daysLeft(const Certificate& certificate, std::time_t now) { return floorDays(certificate.notAfter() - now); }

SigningChoice chooseSigningCertificate(std::span<const CertificatePtr> matches, std::time_t now,
                                       bool allowOutOfValidity) {
  SigningChoice choice;
  CertificatePtr firstOutOfValidity;
  CertificatePtr notYetValid;
  CertificatePtr latestExpired;
  for (const CertificatePtr& c : matches) {
    // Keyless matches are never candidates in the loop; they matter only through the fallback at
    // the end.
    if (!c->hasPrivateKey()) continue;
    switch (validityAt(*c, now)) {
      case Validity::Valid:
      case Validity::Expiring:
        choice.certificate = c;
        return choice;
      case Validity::NotYetValid:
        // Among not-yet-valid ones the earliest start wins, and among expired ones the latest end;
        // ties keep the earlier one in store order because both comparisons are strict.
        if (!notYetValid || c->notBefore() < notYetValid->notBefore()) notYetValid = c;
        break;
      case Validity::Expired:
        if (!latestExpired || c->notAfter() > latestExpired->notAfter()) latestExpired = c;
        break;
    }
    // Reached only for keyed certificates outside their period, since a valid one has already
    // returned above.
    if (!firstOutOfValidity) firstOutOfValidity = c;
  }
  choice.outOfValidity = notYetValid ? notYetValid : latestExpired;
  if (choice.outOfValidity) {
    if (allowOutOfValidity) {
      choice.certificate = firstOutOfValidity;
      choice.outOfValidity = firstOutOfValidity;
    }
    return choice;
  }
  // Reaching here means no match had a key, because any keyed match either returned or set
  // outOfValidity.
  if (!matches.empty()) choice.certificate = matches.front();
  return choice;
}

std::string commonName(const Certificate& certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate.x509());
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  // utf8 is handed to owned before the length is checked, so the failure return and the success
  // return both go through the same holder.
  const support::OpenSslBytes owned(utf8);
  if (length < 0) return {};
  return std::string(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
}

std::string holderName(const Certificate& certificate) {
  std::string cn = commonName(certificate);
  if (cn.empty()) return certificate.subjectName(NameForm::X500Reversed);
  // Cuts at the first colon only when it is not the first character: "NAME:123" gives "NAME",
  // while a CN that starts with a colon is kept whole.
  if (const auto colon = cn.find(':'); colon != std::string::npos && colon > 0) cn.resize(colon);
  return cn;
}

std::string isoDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
  return buffer;
}

std::string validityText(const Certificate& certificate, std::time_t now) {
  const long left = daysLeft(certificate, now);
  switch (validityAt(certificate, now)) {
    case Validity::NotYetValid:
      return "valid from " + isoDate(certificate.notBefore()) + " (not yet valid)";
    case Validity::Expired: {
      // Positive because now is past notAfter; a span under 24 hours floors to 0 and prints as
      // today, and 5 days 2 hours prints as "5 days ago".
      const long ago = floorDays(now - certificate.notAfter());
      return "expired on " + isoDate(certificate.notAfter()) + " (" +
             (ago == 0 ? std::string("today") : plural(ago, "day", "days") + " ago") + ")";
    }
    case Validity::Expiring:
      return "expires on " + isoDate(certificate.notAfter()) + " (" + plural(left, "day", "days") + " left)";
    case Validity::Valid:
      break;
  }
  return "valid to " + isoDate(certificate.notAfter()) + " (" + plural(left, "day", "days") + " left)";
}

std::string expiryNotice(const std::string& storeName, const Certificate& certificate, std::time_t now) {
  return storeName + " store: " + certificate.serialNumber() + " " + holderName(certificate) + " " +
         validityText(certificate, now);
}

}  // namespace zuzudid::certstore
