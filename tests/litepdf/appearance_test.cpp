// The picture of a visible signature: its typeface is embedded (pdffonts), accented names are
// drawn with their accents (pdftoppm) and read back as text (pdftotext), and a PDF/A document
// keeps its identification.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "pdf/litepdf_binding.h"
#include "pdf/pdf_test_support.h"

namespace zuzudid::pdftest {
namespace {

namespace fs = std::filesystem;
using pdf::TRect;

struct FontRow {
  std::string name, type, encoding, embedded, subset;
};

// pdffonts' table, and everything else it printed (errors go there).
struct FontList {
  std::vector<FontRow> rows;
  std::string other;
  int exitCode = -1;
};

FontList pdffonts(const fs::path& pdf) {
  const RunResult r = run("pdffonts " + quote(pdf.string()));
  FontList list;
  list.exitCode = r.exitCode;
  std::istringstream lines(r.output);
  std::string line;
  // name, type (one or two words), encoding, emb, sub, uni, object number and generation.
  static const std::regex row(
      R"(^(\S+)\s+(Type 1C|Type 1|Type 3|TrueType|CID \S+(?: \S+)?)\s+(\S+)\s+(yes|no)\s+(yes|no)\s+(yes|no)\s+.*$)");
  while (std::getline(lines, line)) {
    std::smatch m;
    if (line.rfind("name ", 0) == 0 || line.rfind("-----", 0) == 0) continue;
    if (std::regex_match(line, m, row)) {
      list.rows.push_back({m[1], m[2], m[3], m[4], m[5]});
    } else {
      list.other += line + "\n";
    }
  }
  return list;
}

class Appearance : public ::testing::Test {
 protected:
  void SetUp() override {
    useRealLibrary();
    dir = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  fs::path dir;
};

TEST_F(Appearance, TypefaceIsEmbeddedAsASubsetAndPdffontsReportsNoError) {
  SignOptions first;
  first.rect = TRect{20, 20, 120, 50};
  signWithPfx(fixture("blank.pdf"), dir / "one.pdf", fixture("signer.pfx"), "1234", first);
  SignOptions second = first;
  second.name = "Testemunha (2)";
  second.rect = TRect{20, 60, 120, 90};
  signWithPfx(dir / "one.pdf", dir / "two.pdf", fixture("signer.pfx"), "1234", second);

  for (const auto& [file, fonts] : {std::pair{"one.pdf", 1u}, std::pair{"two.pdf", 2u}}) {
    SCOPED_TRACE(file);
    const FontList list = pdffonts(dir / file);
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.other, "") << "pdffonts printed more than its table";
    ASSERT_EQ(list.rows.size(), fonts);
    for (const FontRow& f : list.rows) {
      EXPECT_TRUE(std::regex_match(f.name, std::regex("[A-Z]{6}\\+DejaVuSans"))) << f.name;
      EXPECT_EQ(f.type, "TrueType");
      EXPECT_EQ(f.encoding, "WinAnsi");
      EXPECT_EQ(f.embedded, "yes");
      EXPECT_EQ(f.subset, "yes");
    }
  }
  EXPECT_EQ(qpdfCheck(dir / "two.pdf"), 0);
  EXPECT_EQ(pdfsig(dir / "two.pdf").valid, 2);
  // A subset holds a few glyphs, not the whole typeface.
  EXPECT_LT(readFile(dir / "one.pdf").size() - readFile(fixture("blank.pdf")).size(), 40000u);
}

TEST_F(Appearance, AccentedNameIsDrawnWithItsAccentsAndReadsBackAsText) {
  // Accented capitals have the widths of their base letters, so both names are laid out alike
  // and differ only in the accents.
  SignOptions accented;
  accented.rect = TRect{20, 20, 120, 50};  // millimetres
  accented.name = "ÇÃÉÍÓÚ çãõ (1)";
  SignOptions plain = accented;
  plain.name = "CAEIOU cao (1)";
  signWithPfx(fixture("blank.pdf"), dir / "accented.pdf", fixture("signer.pfx"), "1234", accented);
  signWithPfx(fixture("blank.pdf"), dir / "plain.pdf", fixture("signer.pfx"), "1234", plain);

  // The field, in points from the top-left corner, less its frame.
  const double mm = 72 / 25.4;
  const double x0 = 20 * mm + 2, y0 = 20 * mm + 2, x1 = 120 * mm - 2, y1 = 50 * mm - 2;
  const int dpi = 150;
  const DarkRows withAccents = darkRows(renderPage(dir / "accented.pdf", 1, dpi), x0, y0, x1, y1);
  const DarkRows without = darkRows(renderPage(dir / "plain.pdf", 1, dpi), x0, y0, x1, y1);
  ASSERT_GT(without.count, 0) << "nothing drawn in the field";
  EXPECT_EQ(withAccents.bottom, without.bottom) << "the date line sits where it sits without accents";
  EXPECT_LE(withAccents.top, without.top - 3) << "the accents rise above the capitals";
  EXPECT_GT(withAccents.count, without.count + 50) << "the accents and the cedillas add ink";

  const std::string area = " -r 72 -x " + std::to_string(static_cast<int>(x0)) + " -y " +
                           std::to_string(static_cast<int>(y0)) + " -W " + std::to_string(static_cast<int>(x1 - x0)) +
                           " -H " + std::to_string(static_cast<int>(y1 - y0)) + " ";
  const RunResult text = run("pdftotext -enc UTF-8" + area + quote((dir / "accented.pdf").string()) + " -");
  EXPECT_EQ(text.output, "ÇÃÉÍÓÚ çãõ (1)\n14/11/2023 22:13:20\n\n\f") << text.output;
}

TEST_F(Appearance, PdfaDocumentKeepsItsIdentificationAndUsesOnlyEmbeddedFonts) {
  SignOptions visible;
  visible.rect = TRect{20, 20, 120, 50};
  signWithPfx(fixture("pdfa.pdf"), dir / "signed.pdf", fixture("signer.pfx"), "1234", visible);
  const FontList list = pdffonts(dir / "signed.pdf");
  EXPECT_EQ(list.other, "");
  ASSERT_EQ(list.rows.size(), 2u) << "the page's font and the signature's";
  for (const FontRow& f : list.rows) EXPECT_EQ(f.embedded, "yes") << f.name;

  const std::string metadata =
      run("mutool show -b " + quote((dir / "signed.pdf").string()) + " trailer/Root/Metadata").output;
  EXPECT_NE(metadata.find("pdfaid:part='2'"), std::string::npos) << metadata;
  EXPECT_NE(metadata.find("pdfaid:conformance='B'"), std::string::npos) << metadata;
  EXPECT_EQ(metadata, run("mutool show -b " + quote(fixture("pdfa.pdf").string()) + " trailer/Root/Metadata").output);
  EXPECT_EQ(pdfsig(dir / "signed.pdf").valid, 1);
}

}  // namespace
}  // namespace zuzudid::pdftest
