// Encrypted documents that open without a password (only an owner password set, as banks and
// portals send them): signed once and twice, the result checked by qpdf, poppler (pdfsig),
// MuPDF and openssl; and documents that need a password, refused.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "pdf/litepdf_binding.h"
#include "pdf/pdf_test_support.h"

namespace zuzudid::pdftest {
namespace {

namespace fs = std::filesystem;
using pdf::TLitePDF;
using pdf::TLitePDFException;
using pdf::TRect;

struct EncryptedCase {
  const char* file;
  const char* revision;  // "R = n" as qpdf --show-encryption prints it
  unsigned existingSignatures;
};

void PrintTo(const EncryptedCase& c, std::ostream* os) { *os << c.file; }

std::string showEncryption(const fs::path& pdf) {
  return run("qpdf --show-encryption --password= " + quote(pdf.string())).output;
}

// The /ID of the newest trailer.
std::string trailerId(const fs::path& pdf) {
  const std::string trailer = run("qpdf --show-object=trailer --password= " + quote(pdf.string())).output;
  std::smatch m;
  static const std::regex id(R"(/ID \[ <([0-9a-f]+)> <([0-9a-f]+)> \])");
  if (!std::regex_search(trailer, m, id)) {
    ADD_FAILURE() << "no /ID in " << pdf << ": " << trailer;
    return {};
  }
  return m[1].str() + " " + m[2].str();
}

class SignEncrypted : public ::testing::TestWithParam<EncryptedCase> {
 protected:
  void SetUp() override { useRealLibrary(); }
};

TEST_P(SignEncrypted, OnceAndTwiceKeepingTheEncryptionAndEveryVerifierAccepts) {
  const EncryptedCase c = GetParam();
  const fs::path dir = scratch(std::string("encrypted-") + fs::path(c.file).stem().string());
  const fs::path in = fixture(c.file);
  const fs::path first = dir / "first.pdf";
  const fs::path second = dir / "second.pdf";
  const std::string before = showEncryption(in);
  ASSERT_NE(before.find(c.revision), std::string::npos) << before;

  SignOptions visible;
  visible.rect = TRect{10, 20, 70, 40};
  visible.name = "Contrato (" + std::to_string(c.existingSignatures + 1) + ")";
  signWithPfx(in, first, fixture("signer.pfx"), "1234", visible);
  ManualSigner manual;
  manual.keyPem = readFile(fixture("signer.key"));
  manual.certPem = readFile(fixture("signer.crt"));
  SignOptions invisible;
  invisible.name = "Contrato (" + std::to_string(c.existingSignatures + 2) + ")";
  signManually(first, second, manual, invisible);

  const std::string original = readFile(in);
  EXPECT_TRUE(isPrefix(original, readFile(first)));
  EXPECT_TRUE(isPrefix(readFile(first), readFile(second)));
  for (const fs::path& signedFile : {first, second}) {
    SCOPED_TRACE(signedFile.filename().string());
    EXPECT_EQ(qpdfCheck(signedFile), 0) << run("qpdf --check --password= " + quote(signedFile.string())).output;
    // The same security handler, permissions, methods and key: the /Encrypt and /ID stay.
    EXPECT_EQ(showEncryption(signedFile), before);
    EXPECT_EQ(trailerId(signedFile), trailerId(in));
  }

  const PdfsigReport poppler = pdfsig(second);
  EXPECT_EQ(poppler.valid, 2) << poppler.output;
  EXPECT_EQ(poppler.listed, static_cast<int>(c.existingSignatures) + 2) << poppler.output;
  // Poppler decrypts on its own what was encrypted here: the field names, and the drawing
  // with its embedded typeface.
  for (const std::string& name : {visible.name, invisible.name}) {
    EXPECT_NE(poppler.output.find("Signature Field Name: " + name + "\n"), std::string::npos) << poppler.output;
  }
  const RunResult drawn = run("pdftotext -f 1 -l 1 " + quote(first.string()) + " -");
  EXPECT_EQ(drawn.output.rfind(visible.name + "\n14/11/2023 22:13:20\n", 0), 0u) << drawn.output;
  const MutoolReport mupdf = mutoolVerify(second);
  EXPECT_EQ(mupdf.valid, 2) << mupdf.output;
  EXPECT_EQ(cmsVerify(second, 0, fixture("signer.crt")), "");
  EXPECT_EQ(cmsVerify(second, 1, fixture("signer.crt")), "");

  // What the updates add is encrypted: neither the names, nor the reason, nor the drawing
  // appear in the clear, yet the library reads them back with the document's key.
  const std::string added = readFile(second).substr(original.size());
  EXPECT_EQ(added.find("Contrato"), std::string::npos);
  EXPECT_EQ(added.find("Assinatura digital"), std::string::npos);
  // A text operator ends its line; " Tj" alone turns up in 8 KB of ciphertext once in 2 000 runs.
  EXPECT_EQ(added.find(" Tj\n"), std::string::npos);
  EXPECT_NE(added.find("/Encrypt"), std::string::npos) << "the trailers keep /Encrypt";
  TLitePDF doc;
  doc.LoadFromFile(second.string(), "", true, true);
  ASSERT_EQ(doc.GetSignatureCount(), c.existingSignatures + 2);
  EXPECT_EQ(doc.GetSignatureName(c.existingSignatures), visible.name);
  EXPECT_EQ(doc.GetSignatureName(c.existingSignatures + 1), invisible.name);
  EXPECT_EQ(doc.GetSignatureReason(c.existingSignatures + 1), invisible.reason);
  EXPECT_NEAR(doc.GetSignatureDate(c.existingSignatures + 1), invisible.date, 1.0 / 86400);
  // The signature values are read back as they were written: in the clear.
  for (unsigned i = c.existingSignatures; i < c.existingSignatures + 2; ++i) {
    unsigned length = 0;
    ASSERT_TRUE(doc.GetSignatureData(i, nullptr, length));
    std::string der(length, '\0');
    ASSERT_TRUE(doc.GetSignatureData(i, reinterpret_cast<std::uint8_t*>(der.data()), length));
    ASSERT_GT(length, 100u);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30) << "a DER sequence";
  }
}

INSTANTIATE_TEST_SUITE_P(Producers, SignEncrypted,
                         ::testing::Values(EncryptedCase{"enc-r2-rc4-40.pdf", "R = 2", 0},
                                           EncryptedCase{"enc-r3-rc4-128.pdf", "R = 3", 0},
                                           EncryptedCase{"enc-r4-aes-128.pdf", "R = 4", 0},
                                           EncryptedCase{"enc-r5-aes-256.pdf", "R = 5", 0},
                                           EncryptedCase{"enc-r6-aes-256.pdf", "R = 6", 0},
                                           EncryptedCase{"enc-r6-xrefstream.pdf", "R = 6", 0},
                                           EncryptedCase{"enc-r4-acroform.pdf", "R = 4", 2},
                                           EncryptedCase{"enc-mupdf-rc4-40.pdf", "R = 2", 0},
                                           EncryptedCase{"enc-mupdf-aes-128.pdf", "R = 4", 0},
                                           EncryptedCase{"enc-mupdf-aes-256.pdf", "R = 6", 0},
                                           EncryptedCase{"enc-gs-rc4-128.pdf", "R = 3", 0}),
                         [](const ::testing::TestParamInfo<EncryptedCase>& info) {
                           std::string name = fs::path(info.param.file).stem().string();
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

class EncryptedDocuments : public ::testing::Test {
 protected:
  void SetUp() override {
    useRealLibrary();
    dir = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  fs::path dir;
};

TEST_F(EncryptedDocuments, OneThatNeedsAPasswordIsRefusedAndNothingIsWritten) {
  try {
    signWithPfx(fixture("encrypted.pdf"), dir / "out.pdf", fixture("signer.pfx"), "1234");
    FAIL() << "a document that needs a password was signed";
  } catch (const TLitePDFException& e) {
    EXPECT_EQ(e.getCode(), 86u);
    EXPECT_STREQ(e.what(),
                 "The document is protected by a password; only encrypted documents that open without one can be "
                 "signed");
  }
  EXPECT_FALSE(fs::exists(dir / "out.pdf"));
  // A caller that knows the password opens it; a wrong one is named as such.
  TLitePDF doc;
  doc.LoadFromFile(fixture("encrypted.pdf").string(), "user", true, true);
  EXPECT_EQ(doc.GetPageCount(), 2u);
  try {
    doc.LoadFromFile(fixture("encrypted.pdf").string(), "guess", true, true);
    FAIL() << "a wrong password opened the document";
  } catch (const TLitePDFException& e) {
    EXPECT_EQ(e.getCode(), 86u);
    EXPECT_STREQ(e.what(), "The password of the document is not correct");
  }
}

TEST_F(EncryptedDocuments, DamagedOneIsRepairedStillEncryptedAndSigned) {
  // One damaged by its producer's offsets, and ones whose startxref points nowhere.
  struct Case {
    std::string damaged;
    const char* original;
  };
  std::vector<Case> cases{{fixture("damaged-encrypted.pdf").string(), "enc-r4-aes-128.pdf"}};
  for (const char* original : {"enc-r2-rc4-40.pdf", "enc-r6-aes-256.pdf"}) {
    std::string bytes = readFile(fixture(original));
    bytes.replace(bytes.rfind("startxref"), std::string::npos, "startxref\n17\n%%EOF\n");
    const fs::path broken = dir / (std::string("broken-") + original);
    writeFile(broken, bytes);
    cases.push_back({broken.string(), original});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damaged);
    const fs::path out = dir / ("repaired-" + fs::path(c.damaged).filename().string());
    signWithPfx(c.damaged, out, fixture("signer.pfx"), "1234");
    EXPECT_EQ(qpdfCheck(out), 0) << run("qpdf --check --password= " + quote(out.string())).output;
    EXPECT_EQ(showEncryption(out), showEncryption(fixture(c.original)));
    // A rewrite keeps the first /ID (the key depends on it) and makes a new second one.
    EXPECT_EQ(trailerId(out).substr(0, 32), trailerId(fixture(c.original)).substr(0, 32));
    EXPECT_NE(trailerId(out), trailerId(fixture(c.original)));
    EXPECT_EQ(pdfsig(out).valid, 1);
    EXPECT_EQ(mutoolVerify(out).valid, 1);
    EXPECT_EQ(cmsVerify(out, 0, fixture("signer.crt")), "");
  }
}

}  // namespace
}  // namespace zuzudid::pdftest
