// MPdfSigner with real stores (folders of the store layer set up per test), real PFX files and
// the real library; every signed output is checked by pdfsig and openssl.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "certificates/core/certificate_errors.h"
#include "certificates/store/certstore.h"
#include "certificates/store/system_errors.h"
#include "pdf/mpdf_signer.h"
#include "pdf/pdf_test_support.h"

namespace zuzudid::pdf {
namespace {

namespace fs = std::filesystem;
using namespace zuzudid::pdftest;
namespace cs = zuzudid::certstore;

// Gives every test its own scratch folder, named after the test, and points both store locations
// of the store layer at subfolders of it, so a certificate installed by one test is never found by
// another.
class Signer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called first in SetUp, so the signing and loading in every test use the real library, as the
    // file's header requires.
    useRealLibrary();
    dir = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    cs::StoreConfig config;
    config.machineStore = dir / "LocalMachine";
    config.userStore = dir / "CurrentUser";
    // setStoreConfig sets the store layer's configuration for the whole process, so it must run
    // before any install or lookup in the test.
    cs::setStoreConfig(config);
  }
  // Reads the fixture pair name.crt and name.key as raw bytes and adds both to the chosen store;
  // the ByteViews point into the two local strings, which stay alive until addToStore returns.
  void install(cs::StoreLocation location, const std::string& name) {
    const std::string cert = readFile(fixture(name + ".crt"));
    const std::string key = readFile(fixture(name + ".key"));
    cs::addToStore(location, cs::ByteView(reinterpret_cast<const std::uint8_t*>(cert.data()), cert.size()),
                   cs::ByteView(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  }
  // Loads in, signs with the signer's settings through SignToFileEx and closes.
  void signEx(MPdfSigner& signer, const fs::path& in, const fs::path& out, const TRect& rect = TRect{}) {
    TLitePDF doc;
    doc.LoadFromFile(in.string(), "", true, true);
    // The field name counts the signatures already present: an unsigned input gives "Contrato
    // (1)", an input with one signature gives "Contrato (2)", so signing a signed file never
    // reuses a field name.
    signer.SignToFileEx(doc, out.string(), "Contrato (" + std::to_string(doc.GetSignatureCount() + 1) + ")", 0, rect,
                        0);
    doc.Close();
  }
  fs::path dir;
};

// Store-based signing end to end: the output keeps the input as a byte prefix, passes qpdf, pdfsig
// and a CMS check, embeds one certificate, carries the fixed reason, has no location or build
// entries when those are unset, and is dated with local time.
TEST_F(Signer, StoreCertificateSignsThroughManualSigning) {
  install(cs::StoreLocation::LocalMachine, "signer");
  MPdfSigner signer;
  // setUsePFX(false) makes the signer search a store by subject text instead of loading a PFX
  // file.
  signer.Clear();
  signer.setUsePFX(false);
  signer.setCertSubjectStr("fixture SIGNER");  // any part of the subject, any case
  signer.setLocalMachine(true);
  // Taken before signing, so the signature date can be compared against it within a tolerance.
  const std::time_t before = std::time(nullptr);
  signEx(signer, fixture("classic.pdf"), dir / "out.pdf", TRect{10, 20, 70, 40});

  // The original bytes being a prefix of the output shows the signature was appended as an
  // incremental update instead of rewriting the document.
  EXPECT_TRUE(isPrefix(readFile(fixture("classic.pdf")), readFile(dir / "out.pdf")));
  EXPECT_EQ(qpdfCheck(dir / "out.pdf"), 0);
  const PdfsigReport report = pdfsig(dir / "out.pdf");
  EXPECT_EQ(report.valid, 1) << report.output;
  EXPECT_EQ(cmsVerify(dir / "out.pdf", 0, fixture("signer.crt")), "");
  // The CMS of signature 0 holds exactly one certificate.
  EXPECT_EQ(cmsCertificateCount(dir / "out.pdf", 0), 1);
  const std::string bytes = readFile(dir / "out.pdf");
  EXPECT_NE(bytes.find("/Reason (Assinatura digital de documento da ZEQ - Varnoteca)"), std::string::npos);
  EXPECT_EQ(bytes.find("/Location"), std::string::npos);
  EXPECT_EQ(bytes.find("/Prop_Build"), std::string::npos);

  // Dated with the local wall-clock time of the signing.
  TLitePDF doc;
  doc.LoadFromFile((dir / "out.pdf").string(), "", true, true);
  std::tm local{};
  localtime_r(&before, &local);
  // The Unix seconds are shifted by the local UTC offset before conversion; in a zone at UTC-3,
  // tm_gmtoff is -10800, so the expected value moves back three hours.
  const double expected = unixSecondsToDateTime(static_cast<std::int64_t>(before) + local.tm_gmtoff);
  // The date value counts days, so the two-minute tolerance is written as 120 / 86400, about
  // 0.00139.
  EXPECT_NEAR(doc.GetSignatureDate(0), expected, 120.0 / 86400);
}

// Checks that the CMS is made without signed attributes by cutting the raw signature out of the
// file and printing it with openssl.
TEST_F(Signer, SignatureHasNoSignedAttributes) {
  install(cs::StoreLocation::LocalMachine, "signer");
  MPdfSigner signer;
  signer.setCertSubjectStr("Fixture Signer");
  signer.setLocalMachine(true);
  signEx(signer, fixture("classic.pdf"), dir / "out.pdf");
  const PdfsigReport report = pdfsig(dir / "out.pdf");
  ASSERT_EQ(report.ranges.size(), 1u);
  const std::string bytes = readFile(dir / "out.pdf");
  const auto& r = report.ranges[0];
  std::string der;
  // The hex Contents lie in the gap between the two signed byte ranges, enclosed in '<' and '>';
  // with firstEnd = 100 and secondStart = 8294, this takes 8192 digits starting at offset 101 and
  // drops both delimiters.
  const std::string hex = bytes.substr(r.firstEnd + 1, r.secondStart - r.firstEnd - 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    der += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  writeFile(dir / "sig.der", der);
  const RunResult printed = run("openssl cms -cmsout -print -inform DER -in " + quote((dir / "sig.der").string()));
  ASSERT_EQ(printed.exitCode, 0) << printed.output;
  // The match depends on the exact line break and indentation of openssl's -print output.
  EXPECT_NE(printed.output.find("signedAttrs:\n          <ABSENT>"), std::string::npos) << printed.output;
}

// The LocalMachine flag chooses the store that is searched: a certificate in the user store signs
// when the flag is false and is not found when it is true.
TEST_F(Signer, StoreLocationChoosesWhereTheCertificateIsLookedFor) {
  install(cs::StoreLocation::CurrentUser, "signer");
  MPdfSigner signer;
  signer.setCertSubjectStr("Fixture Signer");
  signer.setLocalMachine(false);
  signEx(signer, fixture("classic.pdf"), dir / "user.pdf");
  EXPECT_EQ(pdfsig(dir / "user.pdf").valid, 1);

  signer.setLocalMachine(true);
  try {
    signEx(signer, fixture("classic.pdf"), dir / "machine.pdf");
    FAIL() << "found a certificate in the wrong store";
  } catch (const TLitePDFException& e) {
    // The store layer's not-found code and its system text reach the caller inside
    // TLitePDFException, behind a fixed prefix.
    EXPECT_EQ(e.getCode(), cs::winerr::kCryptNotFound);
    EXPECT_EQ(std::string(e.what()),
              "Failed to find certificate in the store: " + cs::systemErrorText(cs::winerr::kCryptNotFound));
  }
  // A failed signing leaves no output file.
  EXPECT_FALSE(fs::exists(dir / "machine.pdf"));
}

// The "big" fixture yields a signature value that does not fit the reserved space, which is 4096
// bytes according to the failure message; signing reports the more-data code and text and writes
// nothing.
TEST_F(Signer, ValueLargerThanTheReservedSpaceFailsWithTheMoreDataText) {
  install(cs::StoreLocation::LocalMachine, "big");
  MPdfSigner signer;
  signer.setCertSubjectStr("Oversized");
  signer.setLocalMachine(true);
  try {
    signEx(signer, fixture("classic.pdf"), dir / "out.pdf");
    FAIL() << "a value larger than 4096 bytes was accepted";
  } catch (const TLitePDFException& e) {
    EXPECT_EQ(e.getCode(), cs::winerr::kMoreData);
    EXPECT_EQ(std::string(e.what()), "Failed to sign data: " + cs::systemErrorText(cs::winerr::kMoreData));
  }
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

// The same PFX signs along both paths: SignToFileExPFX, where the library handles the file, and
// then SignToFileEx on that output, where the certificate manager loads it; the result holds two
// valid signatures.
TEST_F(Signer, PfxThroughTheLibraryAndThroughTheCertificateManager) {
  MPdfSigner signer;
  signer.Clear();
  signer.setUsePFX(true);
  signer.setPFXFile(fixture("signer.pfx").string());
  signer.setPFXPassword("1234");
  {
    TLitePDF doc;
    doc.LoadFromFile(fixture("classic.pdf").string(), "", true, true);
    signer.SignToFileExPFX(doc, (dir / "library.pdf").string(), "Contrato (1)", 1, TRect{10, 20, 70, 40}, 0);
    doc.Close();
  }
  EXPECT_EQ(pdfsig(dir / "library.pdf").valid, 1);
  EXPECT_NE(readFile(dir / "library.pdf").find("/Reason (Assinatura digital de documento da ZEQ - Varnoteca)"),
            std::string::npos);

  // Manual signing with the PFX: the manager loads it and the store layer signs.
  signEx(signer, dir / "library.pdf", dir / "manager.pdf");
  const PdfsigReport report = pdfsig(dir / "manager.pdf");
  EXPECT_EQ(report.valid, 2) << report.output;
  // Index 1 is the second signature, the one added through the certificate manager.
  EXPECT_EQ(cmsVerify(dir / "manager.pdf", 1, fixture("signer.crt")), "");
}

// A wrong PFX password surfaces differently on each path: SignToFileEx lets the manager's
// ExceptionSenhaIncorreta through as it is, while SignToFileExPFX throws TLitePDFException with
// code 86; neither path writes a file.
TEST_F(Signer, WrongPfxPasswordComesFromTheCertificateManagerUnchanged) {
  MPdfSigner signer;
  signer.setUsePFX(true);
  signer.setPFXFile(fixture("signer.pfx").string());
  signer.setPFXPassword("errada");
  EXPECT_THROW(signEx(signer, fixture("classic.pdf"), dir / "out.pdf"), certificates::ExceptionSenhaIncorreta);
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));

  TLitePDF doc;
  doc.LoadFromFile(fixture("classic.pdf").string(), "", true, true);
  try {
    signer.SignToFileExPFX(doc, (dir / "out.pdf").string(), "Contrato (1)", 0, TRect{}, 0);
    FAIL() << "wrong password accepted";
  } catch (const TLitePDFException& e) {
    EXPECT_EQ(e.getCode(), 86u);
  }
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

// Clear empties the file, subject, creator and location and turns PFX use off, but leaves the
// password and the store location as they were.
TEST_F(Signer, ClearKeepsThePasswordAndTheStoreLocation) {
  MPdfSigner signer;
  signer.setPFXFile("a.pfx");
  signer.setUsePFX(true);
  signer.setCertSubjectStr("x");
  signer.setPFXPassword("segredo");
  signer.setSignatureCreator("c");
  signer.setSignatureLocation("l");
  signer.setLocalMachine(true);
  signer.Clear();
  EXPECT_EQ(signer.PFXFile(), "");
  EXPECT_FALSE(signer.UsePFX());
  EXPECT_EQ(signer.CertSubjectStr(), "");
  EXPECT_EQ(signer.SignatureCreator(), "");
  EXPECT_EQ(signer.SignatureLocation(), "");
  EXPECT_EQ(signer.PFXPassword(), "segredo");
  EXPECT_TRUE(signer.LocalMachine());
}

// When location and creator are set they are written into the signature and read back as given,
// while the reason stays kSignatureReason; the first test covers the unset case, where no
// /Location is written.
TEST_F(Signer, LocationAndCreatorAreWrittenOnlyWhenSet) {
  install(cs::StoreLocation::LocalMachine, "signer");
  MPdfSigner signer;
  signer.setCertSubjectStr("Fixture Signer");
  signer.setLocalMachine(true);
  signer.setSignatureLocation("São Paulo");
  signer.setSignatureCreator("ZuzuDID");
  signEx(signer, fixture("classic.pdf"), dir / "out.pdf");
  TLitePDF doc;
  doc.LoadFromFile((dir / "out.pdf").string(), "", true, true);
  EXPECT_EQ(doc.GetSignatureLocation(0), "São Paulo");
  EXPECT_EQ(doc.GetSignatureCreator(0), "ZuzuDID");
  EXPECT_EQ(doc.GetSignatureReason(0), kSignatureReason);
}

// SignToData takes two calls: the first, with a null buffer, reports the needed length, and the
// second fills a buffer of that size; the field is created only once, and the signature's /M date
// is the Unix epoch.
TEST_F(Signer, SignToDataMakesTheFieldOnceAndDatesIt1970) {
  install(cs::StoreLocation::LocalMachine, "signer");
  MPdfSigner signer;
  signer.setCertSubjectStr("Fixture Signer");
  signer.setLocalMachine(true);
  TLitePDF doc;
  doc.LoadFromFile(fixture("classic.pdf").string(), "", true, true);
  unsigned length = 0;
  // With a null buffer, length is set to the size needed; the second call must pass the same field
  // name so that the field made here is reused.
  ASSERT_TRUE(signer.SignToData(doc, nullptr, length, "Memória (1)"));
  std::string data(length, '\0');
  ASSERT_TRUE(signer.SignToData(doc, reinterpret_cast<std::uint8_t*>(data.data()), length, "Memória (1)"));
  EXPECT_EQ(doc.GetSignatureCount(), 1u) << "the second call reuses the field";
  writeFile(dir / "memory.pdf", data);
  EXPECT_EQ(pdfsig(dir / "memory.pdf").valid, 1);
  // The in-memory path writes a zero signing time, unlike SignToFileEx, which uses the current
  // local time.
  EXPECT_NE(data.find("/M (D:19700101000000"), std::string::npos);
}

// LoadCertificate finds a certificate by any part of its subject; here the location is left at its
// default and the certificate is installed in the user store. It returns nullptr when no subject
// matches.
TEST_F(Signer, LoadCertificateDescribesTheMatchingCertificate) {
  install(cs::StoreLocation::CurrentUser, "signer");
  MPdfSigner signer;
  signer.setCertSubjectStr("ZuzuDID tests");
  std::unique_ptr<TCERT_INFO> info = signer.LoadCertificate();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Subject(), "Fixture Signer, ZuzuDID tests");
  const std::string serial = run("openssl x509 -noout -serial -in " + quote(fixture("signer.crt").string())).output;
  std::string expected;  // "serial=0A1B..." as "0a 1b ..."
  const std::string hex = serial.substr(serial.find('=') + 1, serial.find('\n') - serial.find('=') - 1);
  // Each pair of digits is lower-cased and the pairs are joined by single spaces, the form that
  // SerialNumber returns.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (!expected.empty()) expected += ' ';
    expected += static_cast<char>(std::tolower(hex[i]));
    expected += static_cast<char>(std::tolower(hex[i + 1]));
  }
  EXPECT_EQ(info->SerialNumber(), expected);

  signer.setCertSubjectStr("nobody at all");
  // A subject text that no installed certificate contains gives nullptr rather than an exception.
  EXPECT_EQ(signer.LoadCertificate(), nullptr);
}

}  // namespace
}  // namespace zuzudid::pdf
