// The PDF library end to end, through the binding: every fixture signed twice (the library's
// own signer, then manual signing), checked by qpdf, pdfsig and openssl.
#include <gtest/gtest.h>

#include <cctype>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "common/test_common.h"
#include "pdf/litepdf_binding.h"
#include "pdf/pdf_test_support.h"

namespace zuzudid::pdftest {
namespace {

namespace fs = std::filesystem;
using pdf::TLitePDF;
using pdf::TLitePDFException;
using pdf::TRect;

struct FixtureCase {
  const char* file;
  unsigned existingSignatures;  // signature fields already there (signed or not)
  unsigned existingSigned;      // of which signed
  unsigned page;                // page that gets the visible field
};

void PrintTo(const FixtureCase& c, std::ostream* os) { *os << c.file; }

class SignEveryFixture : public ::testing::TestWithParam<FixtureCase> {
 protected:
  void SetUp() override { useRealLibrary(); }
};

unsigned signatureCount(const fs::path& file) {
  TLitePDF doc;
  doc.LoadFromFile(file.string(), "", true, true);
  const unsigned n = doc.GetSignatureCount();
  doc.Close();
  return n;
}

TEST_P(SignEveryFixture, TwoSignaturesInSequenceBothVerify) {
  const FixtureCase c = GetParam();
  const fs::path dir = scratch(std::string("every-") + fs::path(c.file).stem().string());
  const fs::path in = fixture(c.file);
  const fs::path first = dir / "first.pdf";
  const fs::path second = dir / "second.pdf";
  ASSERT_EQ(signatureCount(in), c.existingSignatures);

  SignOptions visible;
  visible.page = c.page;
  visible.rect = TRect{10, 20, 70, 40};  // millimetres, the library's default unit
  visible.name = "Contrato (" + std::to_string(c.existingSignatures + 1) + ")";
  signWithPfx(in, first, fixture("signer.pfx"), "1234", visible);

  ManualSigner manual;
  manual.keyPem = readFile(fixture("signer.key"));
  manual.certPem = readFile(fixture("signer.crt"));
  SignOptions invisible;
  invisible.name = "Contrato (" + std::to_string(c.existingSignatures + 2) + ")";
  signManually(first, second, manual, invisible);

  const std::string original = readFile(in);
  const std::string once = readFile(first);
  const std::string twice = readFile(second);
  EXPECT_TRUE(isPrefix(original, once)) << "the input must be a prefix of the output";
  EXPECT_TRUE(isPrefix(once, twice)) << "the first signed file must be a prefix of the second";
  EXPECT_EQ(qpdfCheck(first), 0) << run("qpdf --check " + first.string()).output;
  EXPECT_EQ(qpdfCheck(second), 0) << run("qpdf --check " + second.string()).output;

  const PdfsigReport report = pdfsig(second);
  EXPECT_EQ(report.valid, static_cast<int>(c.existingSigned + 2)) << report.output;
  EXPECT_EQ(report.listed, static_cast<int>(c.existingSignatures + 2)) << report.output;
  EXPECT_EQ(signatureCount(second), c.existingSignatures + 2);
  // Ours are the last two signed ones in the document's field order.
  const auto signedCount = static_cast<unsigned>(report.ranges.size());
  ASSERT_GE(signedCount, 2u);
  EXPECT_EQ(cmsVerify(second, signedCount - 2, fixture("signer.crt")), "");
  EXPECT_EQ(cmsVerify(second, signedCount - 1, fixture("signer.crt")), "");
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SignEveryFixture,
    ::testing::Values(FixtureCase{"classic.pdf", 0, 0, 1}, FixtureCase{"xrefstream.pdf", 0, 0, 0},
                      FixtureCase{"linearized.pdf", 0, 0, 1}, FixtureCase{"incremental.pdf", 0, 0, 0},
                      FixtureCase{"signed-other.pdf", 1, 1, 0}, FixtureCase{"acroform.pdf", 2, 0, 0},
                      FixtureCase{"rotated90.pdf", 0, 0, 0}, FixtureCase{"rotated180.pdf", 0, 0, 0},
                      FixtureCase{"rotated270.pdf", 0, 0, 0}, FixtureCase{"inherited.pdf", 0, 0, 2},
                      FixtureCase{"cropbox.pdf", 0, 0, 0}, FixtureCase{"large.pdf", 0, 0, 700},
                      FixtureCase{"pdf13.pdf", 0, 0, 0}, FixtureCase{"pdf17.pdf", 0, 0, 0},
                      FixtureCase{"pdf20.pdf", 0, 0, 0}, FixtureCase{"certified-p2.pdf", 0, 0, 0}),
    [](const ::testing::TestParamInfo<FixtureCase>& info) {
      std::string name = fs::path(info.param.file).stem().string();
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

class LibrarySigning : public ::testing::Test {
 protected:
  void SetUp() override {
    useRealLibrary();
    dir = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    manual.keyPem = readFile(fixture("signer.key"));
    manual.certPem = readFile(fixture("signer.crt"));
  }
  // No output file and no temporary file beside it.
  void expectNothingWritten() {
    for (const auto& entry : fs::directory_iterator(dir)) ADD_FAILURE() << "left behind: " << entry.path();
  }
  fs::path dir;
  ManualSigner manual;
};

TEST_F(LibrarySigning, ManualSigningHandsOverExactlyTheCoveredBytesInFileOrder) {
  const fs::path out = dir / "out.pdf";
  signManually(fixture("large.pdf"), out, manual);
  const std::string bytes = readFile(out);
  const PdfsigReport report = pdfsig(out);
  ASSERT_EQ(report.ranges.size(), 1u);
  const auto [firstEnd, secondStart, secondEnd] = report.ranges[0];
  EXPECT_EQ(secondEnd, bytes.size());
  EXPECT_EQ(manual.collected, bytes.substr(0, firstEnd) + bytes.substr(secondStart));
  EXPECT_EQ(manual.finishBufferSize, 4096u);
  EXPECT_GT(manual.appendCalls, 1);  // a large file arrives in pieces
  // The hole is exactly the hex string of the reserved size, with its delimiters.
  EXPECT_EQ(secondStart - firstEnd, 2u * 4096u + 2u);
  EXPECT_EQ(bytes[firstEnd], '<');
  EXPECT_EQ(bytes[secondStart - 1], '>');
}

struct CallerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(LibrarySigning, ExceptionFromTheCallbackLeavesUnchangedAndNoFileStays) {
  TLitePDF doc;
  doc.LoadFromFile(fixture("classic.pdf").string(), "", true, true);
  const unsigned index = doc.CreateSignature("Contrato (1)", 0, TRect{}, 0);
  auto failingFinish = [](char*, unsigned*, void*) { throw CallerError("no certificate for you"); };
  try {
    doc.SaveToFileWithSignManual((dir / "out.pdf").string(), index, &ManualSigner::append, &manual, failingFinish,
                                 nullptr);
    FAIL() << "the callback's exception was lost";
  } catch (const CallerError& e) {
    EXPECT_STREQ(e.what(), "no certificate for you");
  }
  expectNothingWritten();
  // The context still works after the failed save (the signer starts collecting afresh).
  manual.collected.clear();
  doc.SaveToFileWithSignManual((dir / "retry.pdf").string(), index, &ManualSigner::append, &manual,
                               &ManualSigner::finish, &manual);
  EXPECT_EQ(pdfsig(dir / "retry.pdf").valid, 1);
}

TEST_F(LibrarySigning, SignatureLargerThanTheReservedSpaceIsRefused) {
  {
    TLitePDF doc;
    doc.LoadFromFile(fixture("classic.pdf").string(), "", true, true);
    doc.SetSignatureSize(4096);
    const unsigned index = doc.CreateSignature("Contrato (1)", 0, TRect{}, 0);
    auto tooLong = [](char*, unsigned* len, void*) { *len = 5000; };
    try {
      doc.SaveToFileWithSignManual((dir / "a.pdf").string(), index, &ManualSigner::append, &manual, tooLong, nullptr);
      FAIL() << "accepted a value larger than its buffer";
    } catch (const TLitePDFException& e) {
      EXPECT_EQ(e.getCode(), 122u);
      EXPECT_NE(std::string(e.what()).find("larger than the space reserved for it (4096 bytes)"), std::string::npos)
          << e.what();
    }
  }
  {
    SignOptions small;
    small.reserve = 300;
    try {
      signWithPfx(fixture("classic.pdf"), dir / "b.pdf", fixture("signer.pfx"), "1234", small);
      FAIL() << "own signing ignored the reserved size";
    } catch (const TLitePDFException& e) {
      EXPECT_EQ(e.getCode(), 122u);
      EXPECT_NE(std::string(e.what()).find("(300 bytes)"), std::string::npos) << e.what();
    }
  }
  expectNothingWritten();
}

TEST_F(LibrarySigning, ChainOfThePfxIsIncludedOnlyWhenItFits) {
  signWithPfx(fixture("classic.pdf"), dir / "roomy.pdf", fixture("leaf-chain.pfx"), "abc");
  EXPECT_EQ(cmsCertificateCount(dir / "roomy.pdf", 0), 2);
  EXPECT_EQ(cmsVerify(dir / "roomy.pdf", 0, fixture("ca.crt")), "");
  SignOptions tight;
  tight.reserve = 1800;  // the leaf alone fits, the leaf and the CA do not
  signWithPfx(fixture("classic.pdf"), dir / "tight.pdf", fixture("leaf-chain.pfx"), "abc", tight);
  EXPECT_EQ(cmsCertificateCount(dir / "tight.pdf", 0), 1);
  EXPECT_EQ(pdfsig(dir / "tight.pdf").valid, 1);
}

TEST_F(LibrarySigning, LegacyPfxOpensAndWrongPasswordIsReported) {
  signWithPfx(fixture("classic.pdf"), dir / "legacy.pdf", fixture("signer-legacy.pfx"), "1234");
  EXPECT_EQ(pdfsig(dir / "legacy.pdf").valid, 1);
  try {
    signWithPfx(fixture("classic.pdf"), dir / "wrong.pdf", fixture("signer.pfx"), "4321");
    FAIL() << "wrong password accepted";
  } catch (const TLitePDFException& e) {
    EXPECT_EQ(e.getCode(), 86u);
    EXPECT_STREQ(e.what(), "The PFX password is not correct");
  }
  EXPECT_FALSE(fs::exists(dir / "wrong.pdf"));
}

struct Refusal {
  const char* file;
  unsigned page;
  unsigned code;
  const char* message;
};

TEST_F(LibrarySigning, DocumentsThatCannotBeSignedWithoutHarmAreRefused) {
  const Refusal cases[] = {
      {"encrypted.pdf", 0, 86,
       "The document is protected by a password; only encrypted documents that open without one can be signed"},
      {"certified.pdf", 0, 5,
       "The document is certified against changes (DocMDP permission 1); it cannot be signed again"},
      {"classic.pdf", 2, 1413, "Page index 2 is past the last page (the document has 2 pages)"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.file);
    SignOptions o;
    o.page = c.page;
    try {
      signWithPfx(fixture(c.file), dir / "out.pdf", fixture("signer.pfx"), "1234", o);
      ADD_FAILURE() << "signed";
    } catch (const TLitePDFException& e) {
      EXPECT_EQ(e.getCode(), c.code);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  expectNothingWritten();
}

TEST_F(LibrarySigning, FilesThatAreNotPdfAreReportedAsSuch) {
  const fs::path inputs = scratch("not-pdf-inputs");
  writeFile(inputs / "text.pdf", "just some text, no PDF here\n");
  writeFile(inputs / "empty.pdf", "");
  for (const char* name : {"text.pdf", "empty.pdf"}) {
    SCOPED_TRACE(name);
    TLitePDF doc;
    try {
      doc.LoadFromFile((inputs / name).string(), "", true, true);
      ADD_FAILURE() << "loaded";
    } catch (const TLitePDFException& e) {
      EXPECT_EQ(e.getCode(), 1392u);
      EXPECT_EQ(std::string(e.what()).rfind("The document is damaged beyond repair: ", 0), 0u) << e.what();
    }
  }
  TLitePDF doc;
  try {
    doc.LoadFromFile((inputs / "missing.pdf").string(), "", true, true);
    FAIL() << "loaded a missing file";
  } catch (const TLitePDFException& e) {
    EXPECT_EQ(e.getCode(), 2u);
    EXPECT_NE(std::string(e.what()).find("missing.pdf"), std::string::npos) << e.what();
  }
}

TEST_F(LibrarySigning, SavingOverTheInputReplacesItWhole) {
  const fs::path file = dir / "doc.pdf";
  fs::copy_file(fixture("classic.pdf"), file);
  signWithPfx(file, file, fixture("signer.pfx"), "1234");
  EXPECT_TRUE(isPrefix(readFile(fixture("classic.pdf")), readFile(file)));
  EXPECT_EQ(pdfsig(file).valid, 1);
}

// Breaks the cross-reference data so that qpdf has to rebuild it.
void breakXref(const fs::path& in, const fs::path& out) {
  std::string bytes = readFile(in);
  const auto pos = bytes.rfind("startxref");
  bytes.replace(pos, bytes.size() - pos, "startxref\n17\n%%EOF\n");
  writeFile(out, bytes);
}

TEST_F(LibrarySigning, DamagedFileIsRewrittenCleanlyWhileItHoldsNoSignature) {
  struct Case {
    const char* file;
    unsigned emptyFields;  // signature fields without a value: placeholders a rewrite keeps
  };
  for (const Case c : {Case{"damaged.pdf", 0}, Case{"damaged-acroform.pdf", 2}}) {
    SCOPED_TRACE(c.file);
    const fs::path out = dir / (std::string("repaired-") + c.file);
    SignOptions o;
    o.name = "Contrato (" + std::to_string(c.emptyFields + 1) + ")";
    signWithPfx(fixture(c.file), out, fixture("signer.pfx"), "1234", o);
    EXPECT_EQ(qpdfCheck(out), 0);
    const PdfsigReport report = pdfsig(out);
    EXPECT_EQ(report.valid, 1) << report.output;
    EXPECT_EQ(report.listed, static_cast<int>(c.emptyFields) + 1) << report.output;
    EXPECT_EQ(cmsVerify(out, 0, fixture("signer.crt")), "");
    TLitePDF doc;
    doc.LoadFromFile(out.string(), "", true, true);
    EXPECT_EQ(doc.GetSignatureCount(), c.emptyFields + 1);
    EXPECT_EQ(doc.GetSignatureName(c.emptyFields), o.name);
  }

  signWithPfx(fixture("classic.pdf"), dir / "signed.pdf", fixture("signer.pfx"), "1234");
  breakXref(dir / "signed.pdf", dir / "signed-damaged.pdf");
  try {
    SignOptions o;
    o.name = "Contrato (2)";
    signWithPfx(dir / "signed-damaged.pdf", dir / "out.pdf", fixture("signer.pfx"), "1234", o);
    FAIL() << "a damaged signed file was rewritten";
  } catch (const TLitePDFException& e) {
    EXPECT_EQ(e.getCode(), 1392u);
    EXPECT_STREQ(e.what(), "The document is damaged and already holds signatures; repairing it would invalidate them");
  }
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

TEST_F(LibrarySigning, SignatureDictionaryCarriesWhatWasSet) {
  const testcommon::ScopedTimeZone zone("America/Sao_Paulo");  // -03:00 in November 2023
  const std::string reason = "Assinatura digital de documento da ZEQ - Varnoteca (revisão)";
  {
    TLitePDF doc;
    doc.LoadFromFile(fixture("classic.pdf").string(), "", true, true);
    doc.SetSignatureSize(4096);
    const unsigned index = doc.CreateSignature("Contrato (1)", 0, TRect{}, 0);
    doc.SetSignatureReason(index, reason);
    doc.SetSignatureDate(index, 45244.9259259259);  // 2023-11-14 22:13:20
    doc.SetSignatureLocation(index, "São Paulo");
    doc.SetSignatureCreator(index, "ZuzuDID");
    const std::string pfx = readFile(fixture("signer.pfx"));
    doc.AddSignerPFX(reinterpret_cast<const std::uint8_t*>(pfx.data()), static_cast<unsigned>(pfx.size()), "1234");
    doc.SaveToFileWithSign((dir / "out.pdf").string(), index);
  }
  const std::string bytes = readFile(dir / "out.pdf");
  EXPECT_NE(bytes.find("/Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached"), std::string::npos);
  EXPECT_NE(bytes.find("/M (D:20231114221320-03'00')"), std::string::npos)
      << "the wall-clock time of the signer's zone and its offset from UTC";
  EXPECT_NE(bytes.find("/SigFlags 3"), std::string::npos);

  TLitePDF doc;
  doc.LoadFromFile((dir / "out.pdf").string(), "", true, true);
  ASSERT_EQ(doc.GetSignatureCount(), 1u);
  EXPECT_TRUE(doc.GetDocumentIsSigned());
  EXPECT_TRUE(doc.GetSignatureHasData(0));
  EXPECT_EQ(doc.GetSignatureName(0), "Contrato (1)");
  EXPECT_EQ(doc.GetSignatureReason(0), reason);
  EXPECT_EQ(doc.GetSignatureLocation(0), "São Paulo");
  EXPECT_EQ(doc.GetSignatureCreator(0), "ZuzuDID");
  EXPECT_NEAR(doc.GetSignatureDate(0), 45244.9259259259, 1.0 / 86400);
  std::uint64_t ranges[4] = {};
  unsigned n = 4;
  ASSERT_TRUE(doc.GetSignatureRanges(0, ranges, n));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(ranges[0], 0u);
  EXPECT_EQ(ranges[2] + ranges[3], bytes.size());
  unsigned len = 0;
  ASSERT_TRUE(doc.GetSignatureData(0, nullptr, len));
  std::string der(len, '\0');
  ASSERT_TRUE(doc.GetSignatureData(0, reinterpret_cast<std::uint8_t*>(der.data()), len));
  EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);
  EXPECT_LT(len, 4096u);
}

TEST_F(LibrarySigning, WithoutLocationAndCreatorNeitherIsWritten) {
  signWithPfx(fixture("classic.pdf"), dir / "out.pdf", fixture("signer.pfx"), "1234");
  const std::string bytes = readFile(dir / "out.pdf");
  EXPECT_EQ(bytes.find("/Location"), std::string::npos);
  EXPECT_EQ(bytes.find("/Prop_Build"), std::string::npos);
  EXPECT_NE(bytes.find("/Reason (Assinatura digital de documento da ZEQ - Varnoteca)"), std::string::npos);
}

TEST_F(LibrarySigning, CountsSignatureFieldsWithInheritedTypeAmongOtherFields) {
  TLitePDF doc;
  doc.LoadFromFile(fixture("acroform.pdf").string(), "", true, true);
  ASSERT_EQ(doc.GetSignatureCount(), 2u);
  EXPECT_EQ(doc.GetSignatureName(0), "Grupo.Testemunha");
  EXPECT_EQ(doc.GetSignatureName(1), "Vazia");
  EXPECT_FALSE(doc.GetDocumentIsSigned());
  EXPECT_FALSE(doc.GetSignatureHasData(0));
  // A name that a field already has is refused rather than made twice.
  try {
    doc.CreateSignature("Vazia", 0, TRect{}, 0);
    FAIL() << "duplicate field name accepted";
  } catch (const TLitePDFException& e) {
    EXPECT_EQ(e.getCode(), 87u);
    EXPECT_STREQ(e.what(), "The document already has a form field named 'Vazia'");
  }
}

// The updates that a signature appends, read from the file's tail.
std::string appended(const fs::path& original, const fs::path& signedFile) {
  return readFile(signedFile).substr(readFile(original).size());
}

TEST_F(LibrarySigning, UpdateRewritesOnlyWhatItMustAndKeepsTheXrefKind) {
  signWithPfx(fixture("classic.pdf"), dir / "classic.pdf", fixture("signer.pfx"), "1234");
  const std::string tableTail = appended(fixture("classic.pdf"), dir / "classic.pdf");
  EXPECT_NE(tableTail.find("\nxref\n"), std::string::npos);
  EXPECT_NE(tableTail.find("/Prev "), std::string::npos);
  EXPECT_EQ(tableTail.find("/Type /XRef"), std::string::npos);

  signWithPfx(fixture("xrefstream.pdf"), dir / "stream.pdf", fixture("signer.pfx"), "1234");
  const std::string streamTail = appended(fixture("xrefstream.pdf"), dir / "stream.pdf");
  EXPECT_NE(streamTail.find("/Type /XRef"), std::string::npos);
  EXPECT_EQ(streamTail.find("\nxref\n"), std::string::npos);

  // An /Annots array that is an object of its own is rewritten instead of the page.
  SignOptions visible;
  visible.rect = TRect{10, 10, 50, 30};
  signWithPfx(fixture("cropbox.pdf"), dir / "cropbox.pdf", fixture("signer.pfx"), "1234", visible);
  const std::string cropTail = appended(fixture("cropbox.pdf"), dir / "cropbox.pdf");
  EXPECT_NE(cropTail.find("\n4 0 obj\n"), std::string::npos);
  EXPECT_EQ(cropTail.find("\n3 0 obj\n"), std::string::npos);
}

TEST_F(LibrarySigning, SavesToMemoryWithTheTwoCallProtocol) {
  TLitePDF doc;
  doc.LoadFromFile(fixture("classic.pdf").string(), "", true, true);
  const unsigned index = doc.CreateSignature("Contrato (1)", 0, TRect{}, 0);
  unsigned length = 0;
  ASSERT_TRUE(doc.SaveToDataWithSignManual(index, &ManualSigner::append, &manual, &ManualSigner::finish, &manual,
                                           nullptr, length));
  EXPECT_TRUE(manual.collected.empty()) << "asking for the length signs nothing";
  std::string data(length, '\0');
  ASSERT_TRUE(doc.SaveToDataWithSignManual(index, &ManualSigner::append, &manual, &ManualSigner::finish, &manual,
                                           reinterpret_cast<std::uint8_t*>(data.data()), length));
  EXPECT_EQ(length, data.size());
  writeFile(dir / "memory.pdf", data);
  EXPECT_EQ(qpdfCheck(dir / "memory.pdf"), 0);
  EXPECT_EQ(pdfsig(dir / "memory.pdf").valid, 1);
  EXPECT_TRUE(isPrefix(readFile(fixture("classic.pdf")), data));
}

TEST_F(LibrarySigning, DocumentInformationGoesIntoAnUpdate) {
  {
    TLitePDF doc;
    doc.LoadFromFile(fixture("classic.pdf").string(), "", true, true);
    doc.SetDocumentInfo("Title", "Contrato de locação");
    doc.SaveToFile((dir / "info.pdf").string());
  }
  EXPECT_TRUE(isPrefix(readFile(fixture("classic.pdf")), readFile(dir / "info.pdf")));
  EXPECT_EQ(qpdfCheck(dir / "info.pdf"), 0);
  TLitePDF doc;
  doc.LoadFromFile((dir / "info.pdf").string(), "", true, true);
  EXPECT_TRUE(doc.GetDocumentInfoExists("Title"));
  EXPECT_FALSE(doc.GetDocumentInfoExists("Keywords"));
  EXPECT_EQ(doc.GetDocumentInfo("Title"), "Contrato de locação");
  EXPECT_EQ(doc.GetPageCount(), 2u);
}

TEST_F(LibrarySigning, PageSizeAndRotationAsTheUserSeesThem) {
  TLitePDF doc;
  doc.LoadFromFile(fixture("inherited.pdf").string(), "", true, true);
  ASSERT_EQ(doc.GetPageCount(), 3u);
  EXPECT_EQ(doc.GetPageRotation(0), 90);  // inherited from the root node
  EXPECT_EQ(doc.GetPageRotation(1), 0);   // the page's own
  unsigned w = 0, h = 0;
  doc.SetUnit(pdf::LitePDFUnit_1000th_inch);
  doc.GetPageSize(0, w, h);  // crop box 500 x 720 points, turned sideways
  EXPECT_EQ(w, 10000u);
  EXPECT_EQ(h, 6944u);
  doc.GetPageSize(1, w, h);
  EXPECT_EQ(w, 6944u);
  EXPECT_EQ(h, 10000u);
}

TEST_F(LibrarySigning, EmptyRectangleGivesAnInvisibleField) {
  signWithPfx(fixture("classic.pdf"), dir / "invisible.pdf", fixture("signer.pfx"), "1234");
  const std::string tail = appended(fixture("classic.pdf"), dir / "invisible.pdf");
  EXPECT_NE(tail.find("/Rect [0 0 0 0]"), std::string::npos);
  EXPECT_EQ(tail.find("/AP "), std::string::npos);
  EXPECT_EQ(tail.find("/Subtype /Form"), std::string::npos);

  SignOptions visible;
  visible.rect = TRect{10, 20, 70, 40};
  signWithPfx(fixture("classic.pdf"), dir / "visible.pdf", fixture("signer.pfx"), "1234", visible);
  const std::string shown = appended(fixture("classic.pdf"), dir / "visible.pdf");
  // 10 mm from the left and 20 mm from the top of a 595 x 842 point page, 60 x 20 mm.
  EXPECT_NE(shown.find("/Rect [28.3465 728.6142 198.4252 785.3071]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("/Subtype /TrueType"), std::string::npos) << "the typeface is embedded";
  EXPECT_NE(shown.find("/FontFile2 "), std::string::npos);
  EXPECT_NE(shown.find("(Contrato \\(1\\)) Tj"), std::string::npos) << "the field's name is drawn";
  EXPECT_NE(shown.find("(14/11/2023 22:13:20) Tj"), std::string::npos) << "and the signing date";
}

TEST_F(LibrarySigning, FieldNameWithAPeriodIsRefused) {
  TLitePDF doc;
  doc.LoadFromFile(fixture("classic.pdf").string(), "", true, true);
  for (const char* name : {"Contrato v1.2 (1)", ".", "Contrato (1)."}) {
    SCOPED_TRACE(name);
    try {
      doc.CreateSignature(name, 0, TRect{}, 0);
      ADD_FAILURE() << "created";
    } catch (const TLitePDFException& e) {
      EXPECT_EQ(e.getCode(), 87u);
      EXPECT_EQ(std::string(e.what()), std::string("The signature field name '") + name +
                                           "' contains a period, which separates the parts of a field's full name");
    }
  }
  EXPECT_EQ(doc.GetSignatureCount(), 0u);
}

struct RectCase {
  pdf::TLitePDFUnit unit;
  TRect rect;
  bool accepted;
};

TEST_F(LibrarySigning, RectangleBeyondThePageCoordinateLimitIsRefusedBeforeAnythingIsWritten) {
  const RectCase cases[] = {
      {pdf::LitePDFUnit_mm, TRect{10, 20, 70, 40}, true},
      {pdf::LitePDFUnit_mm, TRect{-5080, -5080, 5080, 5080}, true},  // 14400 points each way
      {pdf::LitePDFUnit_mm, TRect{70, 40, 10, 20}, true},            // edges given the other way round
      {pdf::LitePDFUnit_mm, TRect{10, 20, 5081, 40}, false},
      {pdf::LitePDFUnit_mm, TRect{-5081, 20, 10, 40}, false},
      {pdf::LitePDFUnit_mm, TRect{10, 20, 70, 1000000000}, false},
      {pdf::LitePDFUnit_1000th_inch, TRect{0, 0, 200000, 100}, true},  // 200 inches
      {pdf::LitePDFUnit_1000th_inch, TRect{0, 0, 200001, 100}, false},
      {pdf::LitePDFUnit_inch, TRect{0, 0, 1000, 1}, false},
  };
  for (const RectCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.rect.left) + " " + std::to_string(c.rect.top) + " " + std::to_string(c.rect.right) +
                 " " + std::to_string(c.rect.bottom));
    TLitePDF doc;
    doc.LoadFromFile(fixture("classic.pdf").string(), "", true, true);
    doc.SetUnit(c.unit);
    try {
      doc.CreateSignature("Contrato (1)", 0, c.rect, 0);
      EXPECT_TRUE(c.accepted) << "accepted";
    } catch (const TLitePDFException& e) {
      EXPECT_FALSE(c.accepted) << e.what();
      EXPECT_EQ(e.getCode(), 87u);
      EXPECT_NE(std::string(e.what()).find("reaches beyond 14400 points (5080 mm) from the page's corner"),
                std::string::npos)
          << e.what();
    }
  }
  // A field at the limit is written, and readers accept it.
  SignOptions far;
  far.rect = TRect{-5080, -5080, 5080, 5080};
  signWithPfx(fixture("classic.pdf"), dir / "far.pdf", fixture("signer.pfx"), "1234", far);
  EXPECT_EQ(qpdfCheck(dir / "far.pdf"), 0);
  EXPECT_EQ(pdfsig(dir / "far.pdf").valid, 1);
}

// The references in a page's /Annots array as mutool prints it (its paths count from 1).
int annotationCount(const fs::path& pdf, int pageIndex) {
  const std::string shown = run("mutool show " + quote(pdf.string()) + " trailer/Root/Pages/Kids/" +
                                std::to_string(pageIndex + 1) + "/Annots")
                                .output;
  int refs = 0;
  for (std::size_t at = 0; (at = shown.find(" R", at)) != std::string::npos; ++at) ++refs;
  return refs;
}

TEST_F(LibrarySigning, SharedAnnotsArrayIsCopiedForThePageThatGetsTheWidget) {
  const fs::path in = fixture("shared-annots.pdf");
  ASSERT_EQ(annotationCount(in, 0), 1);
  ASSERT_EQ(annotationCount(in, 1), 1);
  SignOptions visible;
  visible.rect = TRect{10, 20, 70, 40};
  signWithPfx(in, dir / "first.pdf", fixture("signer.pfx"), "1234", visible);
  EXPECT_EQ(annotationCount(dir / "first.pdf", 0), 2) << "the link and the widget";
  EXPECT_EQ(annotationCount(dir / "first.pdf", 1), 1) << "the other page keeps the shared array alone";
  const std::string tail = appended(in, dir / "first.pdf");
  EXPECT_NE(tail.find("\n3 0 obj\n"), std::string::npos) << "the page gets an array of its own";
  EXPECT_EQ(tail.find("\n5 0 obj\n"), std::string::npos) << "the shared array is left as it is";

  // Now the second page alone uses the array object, which takes that page's widget.
  visible.page = 1;
  visible.name = "Contrato (2)";
  signWithPfx(dir / "first.pdf", dir / "second.pdf", fixture("signer.pfx"), "1234", visible);
  EXPECT_EQ(annotationCount(dir / "second.pdf", 0), 2);
  EXPECT_EQ(annotationCount(dir / "second.pdf", 1), 2);
  const std::string secondTail = appended(dir / "first.pdf", dir / "second.pdf");
  EXPECT_NE(secondTail.find("\n5 0 obj\n"), std::string::npos);
  EXPECT_EQ(secondTail.find("\n4 0 obj\n"), std::string::npos);
  EXPECT_EQ(qpdfCheck(dir / "second.pdf"), 0);
  EXPECT_EQ(pdfsig(dir / "second.pdf").valid, 2);
}

TEST_F(LibrarySigning, OutputFileGetsTheModeThatTheUmaskAllows) {
  struct Case {
    mode_t umask;
    fs::perms expected;
  };
  const Case cases[] = {
      {022, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read},
      {027, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
      {077, fs::perms::owner_read | fs::perms::owner_write},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    const mode_t previous = ::umask(c.umask);
    const fs::path out = dir / ("mode-" + std::to_string(c.umask) + ".pdf");
    signWithPfx(fixture("classic.pdf"), out, fixture("signer.pfx"), "1234");
    const mode_t during = ::umask(previous);
    EXPECT_EQ(during, c.umask) << "the library changed the umask";
    EXPECT_EQ(fs::status(out).permissions(), c.expected);
  }
}

// One signing, into the folder ZUZUDID_UMASK_WATCH_FOLDER names when it is set: what the next
// test runs under strace, apart from this test's own run.
TEST(UmaskWatch, SignsOnce) {
  useRealLibrary();
  const char* folder = std::getenv("ZUZUDID_UMASK_WATCH_FOLDER");
  const fs::path dir = folder != nullptr ? fs::path(folder) : scratch("UmaskWatchSignsOnce");
  signWithPfx(fixture("classic.pdf"), dir / "out.pdf", fixture("signer.pfx"), "1234");
  EXPECT_EQ(pdfsig(dir / "out.pdf").valid, 1);
}

// Another thread may create a file at any moment, so a save must not touch the process's
// umask even for an instant: strace watches a signing run of this very program for the call.
TEST_F(LibrarySigning, SavingNeverChangesTheProcessUmask) {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path log = dir / "strace.log";
  // LeakSanitizer cannot run under a tracer; the traced run checks nothing about leaks.
  const RunResult traced =
      run("ZUZUDID_UMASK_WATCH_FOLDER=" + quote(dir.string()) +
          " ASAN_OPTIONS=detect_leaks=0 strace -qq -e trace=umask -e signal=none -o " + quote(log.string()) + " " +
          quote(self.string()) + " --gtest_filter=UmaskWatch.SignsOnce");
  ASSERT_EQ(traced.exitCode, 0) << traced.output;
  ASSERT_NE(traced.output.find("[  PASSED  ] 1 test."), std::string::npos) << traced.output;
  ASSERT_TRUE(fs::exists(dir / "out.pdf"));
  EXPECT_EQ(readFile(log), "") << "umask was called";
}

TEST(LibraryExports, OnlyTheLibraryFunctionsAndVersionTwoZero) {
  const std::string library = std::string(ZUZUDID_BIN_DIR) + "/" + pdf::kLitePDFLibraryName;
  const RunResult symbols = run("nm -D --defined-only " + quote(library));
  ASSERT_EQ(symbols.exitCode, 0) << symbols.output;
  int exported = 0;
  std::istringstream lines(symbols.output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string name = line.substr(line.rfind(' ') + 1);
    // "address type name": a lower-case type is a local symbol, which dlsym never finds
    // (the linker may keep such entries for GNU unique symbols of inline functions).
    const auto typeAt = line.rfind(' ', line.size() - name.size() - 2);
    if (typeAt != std::string::npos && std::islower(static_cast<unsigned char>(line[typeAt + 1]))) continue;
    EXPECT_EQ(name.rfind("litePDF_", 0), 0u) << "exported: " << name;
    ++exported;
  }
  EXPECT_GE(exported, 40);
  void* h = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto version = reinterpret_cast<void (*)(unsigned*, unsigned*, unsigned*, unsigned*)>(dlsym(h, "litePDF_GetVersion"));
  ASSERT_NE(version, nullptr);
  unsigned major = 9, minor = 9, micro = 0, build = 0;
  version(&major, &minor, &micro, &build);
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(minor, 0u);
  for (const char* drawing : {"litePDF_AddPage", "litePDF_FinishPage", "litePDF_DrawResource"}) {
    EXPECT_EQ(dlsym(h, drawing), nullptr) << drawing;
  }
  dlclose(h);
}

}  // namespace
}  // namespace zuzudid::pdftest
