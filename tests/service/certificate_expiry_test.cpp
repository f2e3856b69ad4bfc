// What the process log, /health and /metrics say of certificates as their end comes near, looked
// at on the days an administrator would see it.
#include <gtest/gtest.h>

#include "certificates/store/certstore.h"
#include "certstore/dated_certificates.h"
#include "common/test_common.h"
#include "service/certificate_expiry.h"

namespace zuzudid::service {
namespace {

namespace fs = std::filesystem;

// Writes a certificate and its PFX into folder with the given serial, then imports the PFX with
// password "1234" and returns the first certificate of the result. The expectations below read
// from and to as offsets in days from now; for example, to = 12.5 gives "12 days left" at start.
// The subject CN holds quotes so that escaping is exercised.
certstore::CertificatePtr dated(const fs::path& folder, const std::string& name, std::uint32_t serial, double from,
                                double to) {
  const auto made =
      testsupport::makeDatedCertificate(folder, name, "EMPRESA \"ASPAS\" LTDA:12345678000195", serial, from, to);
  const std::string pfx = testcommon::readFile(made.pfx);
  return certstore::CertificateStore::importPfx(
             certstore::ByteView(reinterpret_cast<const std::uint8_t*>(pfx.data()), pfx.size()), "1234")
      .certificates()
      .front();
}

// Gives each test its own scratch folder for the generated PFX files and removes it with
// everything in it afterwards.
class CertificateExpiry : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = testcommon::scratchFolder(); }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

// "twelve" ends at day 12.5. On day 6 it has 6.5 days left, shown as "6 days left"; on day 12 it
// has 0.5 days, shown as "0 days left"; on day 13 it ended 0.5 days earlier, shown as "today".
// "far" ends at day 200.5 and adds nothing within these days. That is why each listed day expects
// at most one line, and why days 1, 4 and 7, which pass no threshold, expect none.
TEST_F(CertificateExpiry, TheLogIsToldAtStartThenAsEachThresholdPassesAndDailyOnceExpired) {
  CertificateSurvey survey;
  survey.certificates.push_back({"machine", dated(folder_, "twelve", 0x4A01, -300, 12.5)});
  survey.certificates.push_back({"token", dated(folder_, "far", 0x4A02, -1, 200.5)});
  const std::time_t start = std::time(nullptr);
  // Converts a fractional day offset to a time; for example, day(6) is start + 518400 seconds.
  const auto day = [start](double d) { return start + static_cast<std::time_t>(d * 86400); };
  // One watch is asked about the days in increasing order. Its expected counts show that it
  // reports only what it has not yet told.
  ExpiryLogWatch watch;
  const struct {
    double day;
    std::size_t lines;  // warnings due that day
    const char* says;   // what the first one says
  } days[] = {
      {0, 1, "(12 days left)"},
      {1, 0, ""},
      {4, 0, ""},
      {6, 1, "(6 days left)"},
      {7, 0, ""},
      {12, 1, "(0 days left)"},
      {13, 1, "(today)"},
      {14, 1, "(1 day ago)"},
      {15, 1, "(2 days ago)"},
  };
  for (const auto& d : days) {
    const std::vector<std::string> due = watch.due(survey, day(d.day));
    ASSERT_EQ(due.size(), d.lines) << "day " << d.day;
    if (d.lines == 0) continue;
    // The prefix ends in "LTDA " followed by a space, so the part of the CN from the colon on does
    // not come right after the name in the line. The serial 0x4A01 appears as "4A01".
    EXPECT_EQ(due[0].rfind("machine store: 4A01 EMPRESA \"ASPAS\" LTDA ", 0), 0u) << due[0];
    EXPECT_NE(due[0].find(d.says), std::string::npos) << "day " << d.day << ": " << due[0];
  }
  // A fresh watch (a restart) tells everything that is due at once.
  ExpiryLogWatch restarted;
  // On day 200 "twelve" is long expired and "far" has 0.5 days left, so a watch with no history
  // reports both.
  EXPECT_EQ(restarted.due(survey, day(200)).size(), 2u);
}

// "expired" ended 2.5 days ago and "future" starts in 3 days, so both are warned about, in survey
// order. "fine" still has 100.5 days and is not.
TEST_F(CertificateExpiry, WarningsAndTheGaugeNameEveryCertificateThatNeedsTheAdministrator) {
  CertificateSurvey survey;
  survey.certificates.push_back({"machine", dated(folder_, "expired", 0x4B01, -400, -2.5)});
  survey.certificates.push_back({"user", dated(folder_, "future", 0x4B02, 3, 400)});
  survey.certificates.push_back({"token", dated(folder_, "fine", 0x4B03, -1, 100.5)});
  const std::time_t now = std::time(nullptr);
  const std::vector<std::string> warnings = expiryWarnings(survey, now);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("machine store: 4B01 EMPRESA \"ASPAS\" LTDA expired on ", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("user store: 4B02 EMPRESA \"ASPAS\" LTDA valid from ", 0), 0u) << warnings[1];

  // The gauge takes no time argument. Its sample value is notAfter as whole seconds, labelled with
  // the store, the serial in hex and the full CN.
  const std::string text = expiryMetrics(survey);
  EXPECT_NE(text.find("# TYPE zuzudid_certificate_expiry_timestamp_seconds gauge\n"), std::string::npos) << text;
  // The CN's quotes are escaped as the text format wants.
  EXPECT_NE(text.find("zuzudid_certificate_expiry_timestamp_seconds{store=\"token\",serial=\"4B03\","
                      "subject_cn=\"EMPRESA \\\"ASPAS\\\" LTDA:12345678000195\"} " +
                      std::to_string(static_cast<long long>(survey.certificates[2].certificate->notAfter())) + "\n"),
            std::string::npos)
      << text;
  // An empty survey yields no sample line at all.
  EXPECT_EQ(expiryMetrics(CertificateSurvey{}).find("zuzudid_certificate_expiry_timestamp_seconds{"),
            std::string::npos);
}

}  // namespace
}  // namespace zuzudid::service
