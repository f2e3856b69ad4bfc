// Which certificate of several matching a line may sign, and how validity reads to an
// administrator; certificates made with dates around now and opened as the stores open them.
#include <gtest/gtest.h>

#include <map>

#include "certificates/store/certstore.h"
#include "certificates/store/validity.h"
#include "certstore/dated_certificates.h"
#include "common/test_common.h"

namespace zuzudid::certstore {
namespace {

namespace fs = std::filesystem;
using testsupport::makeDatedCertificate;

// Builds the certificates once for the whole suite and stores each one twice in certificates_. One
// copy is imported from its PFX with the password "1234". The other, under "<name> without key",
// is the same certificate parsed from DER alone. Every certificate has the same subject, so only
// the dates and serials tell them apart.
class ValidityTest : public ::testing::Test {
 protected:
  // The members are static pointers because SetUpTestSuite is static; they are allocated here and
  // freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    folder_ = new fs::path(testcommon::scratchFolder());
    certificates_ = new std::map<std::string, CertificatePtr>();
    // name, serial, valid from, valid to (days from now)
    const struct {
      const char* name;
      std::uint32_t serial;
      // The half days keep each end away from a whole-day boundary, so the expected day counts
      // hold however long setup takes: 10.5 days left reads as 10, and 5.5 days past reads as -6.
      double from, to;
    } made[] = {{"expired", 0x5E01, -400, -5.5},
                {"older", 0x5E02, -800, -400},
                {"future", 0x5E03, 5, 400.5},
                {"ten-days", 0x5E04, -355, 10.5},
                {"renewed", 0x5E05, -1, 365.5}};
    for (const auto& m : made) {
      const auto c =
          makeDatedCertificate(*folder_, m.name, "EMPRESA VENCIDA LTDA:98765432000198", m.serial, m.from, m.to);
      const std::string pfx = testcommon::readFile(c.pfx);
      (*certificates_)[m.name] =
          CertificateStore::importPfx(ByteView(reinterpret_cast<const std::uint8_t*>(pfx.data()), pfx.size()), "1234")
              .certificates()
              .front();
      const std::string der = testcommon::readFile(c.certDer);
      (*certificates_)[std::string(m.name) + " without key"] =
          Certificate::fromDer(ByteView(reinterpret_cast<const std::uint8_t*>(der.data()), der.size()));
    }
  }
  static void TearDownTestSuite() {
    fs::remove_all(*folder_);
    delete folder_;
    delete certificates_;
  }
  // at() throws std::out_of_range for a name that is not in the table, so a mistyped case fails
  // loudly.
  static CertificatePtr get(const std::string& name) { return certificates_->at(name); }
  // Maps a returned pointer back to its table name by comparing it with every stored
  // CertificatePtr. Null reads as "none" and an unknown pointer as "?".
  static std::string nameOf(const CertificatePtr& c) {
    if (!c) return "none";
    for (const auto& [name, certificate] : *certificates_)
      if (certificate == c) return name;
    return "?";
  }

  static fs::path* folder_;
  static std::map<std::string, CertificatePtr>* certificates_;
};
fs::path* ValidityTest::folder_ = nullptr;
std::map<std::string, CertificatePtr>* ValidityTest::certificates_ = nullptr;

// The cases pin down choices such as these. A valid certificate with a key wins over an earlier
// expired one. A valid one with a key wins over the same certificate without one. With expired and
// future and none valid, nothing signs and future is reported. Between older and expired, expired
// is reported. When out-of-validity signing is allowed, the first match signs and is also
// reported.
TEST_F(ValidityTest, TheFirstValidCertificateWithAKeySignsAndTheRefusalNamesTheMostTellingOther) {
  const struct {
    std::vector<std::string> matches;  // in store order
    bool allowOutOfValidity;
    std::string chosen, outOfValidity;
  } cases[] = {
      {{"expired", "renewed"}, false, "renewed", "none"},
      {{"renewed", "expired"}, false, "renewed", "none"},
      {{"expired", "ten-days"}, false, "ten-days", "none"},
      {{"renewed without key", "renewed"}, false, "renewed", "none"},
      {{"expired"}, false, "none", "expired"},
      {{"future"}, false, "none", "future"},
      {{"expired", "future"}, false, "none", "future"},
      {{"older", "expired"}, false, "none", "expired"},
      {{"renewed without key", "expired"}, false, "none", "expired"},
      {{"renewed without key"}, false, "renewed without key", "none"},
      {{}, false, "none", "none"},
      // Allowed: the first one outside its period signs, as before validity was looked at.
      {{"older", "future", "expired"}, true, "older", "older"},
      {{"expired", "renewed"}, true, "renewed", "none"},
  };
  // Every case is judged against the same instant, so no case can cross a boundary in the middle
  // of the loop.
  const std::time_t now = std::time(nullptr);
  for (const auto& c : cases) {
    std::vector<CertificatePtr> matches;
    std::string label;
    for (const std::string& name : c.matches) {
      matches.push_back(get(name));
      // The label lists the matches in order for the failure message.
      label += name + "; ";
    }
    const SigningChoice choice = chooseSigningCertificate(matches, now, c.allowOutOfValidity);
    EXPECT_EQ(nameOf(choice.certificate), c.chosen) << label << "allowed: " << c.allowOutOfValidity;
    EXPECT_EQ(nameOf(choice.outOfValidity), c.outOfValidity) << label << "allowed: " << c.allowOutOfValidity;
  }
}

TEST_F(ValidityTest, StandingAndTextsForTheAdministrator) {
  const std::time_t now = std::time(nullptr);
  const struct {
    const char* name;
    certstore::Validity validity;
    long daysLeft;
    const char* text;
  } cases[] = {
      {"expired", certstore::Validity::Expired, -6, "expired on "},
      {"future", certstore::Validity::NotYetValid, 400, "valid from "},
      {"ten-days", certstore::Validity::Expiring, 10, "expires on "},
      {"renewed", certstore::Validity::Valid, 365, "valid to "},
  };
  for (const auto& c : cases) {
    const CertificatePtr certificate = get(c.name);
    EXPECT_EQ(validityAt(*certificate, now), c.validity) << c.name;
    EXPECT_EQ(daysLeft(*certificate, now), c.daysLeft) << c.name;
    // This checks only the prefix, because the rest of the text holds a date.
    EXPECT_EQ(validityText(*certificate, now).rfind(c.text, 0), 0u) << validityText(*certificate, now);
  }
  // The certificate ended 5.5 days ago: daysLeft gives -6, while the text says "5 days ago".
  EXPECT_EQ(validityText(*get("expired"), now), "expired on " + isoDate(get("expired")->notAfter()) + " (5 days ago)");
  EXPECT_EQ(validityText(*get("ten-days"), now),
            "expires on " + isoDate(get("ten-days")->notAfter()) + " (10 days left)");
  // The holder name is the common name without its ":" suffix.
  EXPECT_EQ(holderName(*get("renewed")), "EMPRESA VENCIDA LTDA");
  EXPECT_EQ(commonName(*get("renewed")), "EMPRESA VENCIDA LTDA:98765432000198");
  // The notice holds the store name, the serial in upper-case hex (0x5E03 gives 5E03) and the
  // holder name.
  EXPECT_EQ(expiryNotice("machine", *get("future"), now), "machine store: 5E03 EMPRESA VENCIDA LTDA valid from " +
                                                              isoDate(get("future")->notBefore()) + " (not yet valid)");
  // One second past the end is expired, the last second is not.
  EXPECT_EQ(validityAt(*get("renewed"), get("renewed")->notAfter()), certstore::Validity::Expiring);
  // At notAfter itself the renewed certificate is Expiring rather than Valid, since under a day is
  // left.
  EXPECT_EQ(validityAt(*get("renewed"), get("renewed")->notAfter() + 1), certstore::Validity::Expired);
  EXPECT_EQ(validityAt(*get("future"), get("future")->notBefore()), certstore::Validity::Valid);
  // The first valid second, notBefore, reads Valid and not Expiring, since the future certificate
  // still has about 395 days to run.
  EXPECT_EQ(validityAt(*get("future"), get("future")->notBefore() - 1), certstore::Validity::NotYetValid);
}

}  // namespace
}  // namespace zuzudid::certstore
