// Pieces of the PDF library that need no document: dates, PDF strings, the mapping of a
// rectangle as the user sees a rotated page onto the page's own coordinates and its limits,
// and the built-in typeface with the subsets cut from it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/test_common.h"
#include "litepdf/appearance_font.h"
#include "litepdf/errors.h"
#include "litepdf/geometry.h"
#include "litepdf/pdf_syntax.h"
#include "litepdf/truetype.h"

namespace zuzudid::litepdf {
namespace {

TEST(PdfDate, WallClockDigitsAndTheirOffsetFromUtc) {
  EXPECT_EQ(pdfDate(0, 0), "D:19700101000000Z");
  EXPECT_EQ(pdfDate(-1, 0), "D:19691231235959Z");
  EXPECT_EQ(pdfDate(1700000000, -180), "D:20231114221320-03'00'");
  EXPECT_EQ(pdfDate(951782400, 330), "D:20000229000000+05'30'");  // leap day
  EXPECT_EQ(pdfDate(951782400, -570), "D:20000229000000-09'30'");
}

// The zone's own rules decide, daylight-saving time included.
TEST(PdfDate, TheLocalOffsetIsTheZonesAtThatWallClockTime) {
  const struct {
    const char* zone;
    std::int64_t wallClock;
    int minutes;
  } cases[] = {
      {"America/Sao_Paulo", 1700000000, -180},  // 2023-11-14: no summer time since 2019
      {"America/Sao_Paulo", 1510704000, -120},  // 2017-11-15: summer time (-02:00)
      {"Asia/Kolkata", 1700000000, 330},
      {"UTC", 1700000000, 0},
  };
  for (const auto& c : cases) {
    const testcommon::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(localUtcOffsetMinutes(c.wallClock), c.minutes) << c.zone << " " << c.wallClock;
  }
}

TEST(PdfDate, ParsingIgnoresTheTimeZoneAndAcceptsShortForms) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  } cases[] = {
      {"D:20231114221320", 1700000000},
      {"D:20231114221320-03'00'", 1700000000},
      {"D:20231114221320Z", 1700000000},
      {"D:19691231235959", -1},
      {"D:2023", 1672531200},
      {"20231114221320", 1700000000},
  };
  for (const auto& c : cases) {
    std::int64_t s = 0;
    EXPECT_TRUE(parsePdfDate(c.text, s)) << c.text;
    EXPECT_EQ(s, c.seconds) << c.text;
  }
  std::int64_t s = 0;
  EXPECT_FALSE(parsePdfDate("D:20231399", s));
  EXPECT_FALSE(parsePdfDate("yesterday", s));
}

TEST(PdfStrings, EscapingOfLiteralsTextAndNames) {
  EXPECT_EQ(pdfLiteralString("a(b)c\\"), "(a\\(b\\)c\\\\)");
  EXPECT_EQ(pdfLiteralString(std::string("\n\xE7", 2)), "(\\012\\347)");
  EXPECT_EQ(pdfTextString(u"Contrato (1)"), "(Contrato \\(1\\))");
  EXPECT_EQ(pdfTextString(u"Ação"), "<FEFF004100E700E3006F>");
  EXPECT_EQ(pdfTextBytes(u"Contrato (1)"), "Contrato (1)");
  EXPECT_EQ(pdfTextBytes(u"Aç"), std::string("\xFE\xFF\x00\x41\x00\xE7", 6));
  EXPECT_EQ(pdfName("Zuzu DID/1#"), "/Zuzu#20DID#2F1#23");
}

struct RectCase {
  int rotate;
  Box expected;
};

// A 600 x 800 point page with crop box [100 50 500 750]; the user asks for 10 points right
// and 20 points down from the visible top-left corner, 40 wide and 30 high.
TEST(Geometry, UserRectangleFollowsRotationAndCropBox) {
  const Box crop{100, 50, 500, 750};
  const RectCase cases[] = {
      {0, Box{110, 700, 150, 730}},    // from the top-left: x grows right, y grows down
      {90, Box{120, 60, 150, 100}},    // visible top-left is the crop box's lower-left
      {180, Box{450, 70, 490, 100}},   // ... its lower-right
      {270, Box{450, 700, 480, 740}},  // ... its upper-right
  };
  for (const auto& c : cases) {
    const Box r = userRectToDefaultSpace(crop, c.rotate, 10, 20, 40, 30);
    EXPECT_DOUBLE_EQ(r.llx, c.expected.llx) << c.rotate;
    EXPECT_DOUBLE_EQ(r.lly, c.expected.lly) << c.rotate;
    EXPECT_DOUBLE_EQ(r.urx, c.expected.urx) << c.rotate;
    EXPECT_DOUBLE_EQ(r.ury, c.expected.ury) << c.rotate;
  }
}

TEST(Geometry, UnitsInPoints) {
  EXPECT_DOUBLE_EQ(pointsPerUnit(1) * 25.4, 72.0);
  EXPECT_DOUBLE_EQ(pointsPerUnit(5), 72.0);
  EXPECT_DOUBLE_EQ(pointsPerUnit(8) * 1000, 72.0);
  EXPECT_EQ(pointsPerUnit(0), 0.0);
  EXPECT_EQ(pointsPerUnit(9), 0.0);
}

TEST(Geometry, SignatureAreaInPointsWithinTheCoordinateLimit) {
  const double mm = 72 / 25.4;
  struct Case {
    double x, y, width, height, ppu;
    bool accepted;
  } cases[] = {
      {10, 20, 60, 20, mm, true},
      {70, 40, -60, -20, mm, true},            // turned round: the same area
      {-5080, -5080, 10160, 10160, mm, true},  // the limit itself
      {0, 0, 5081, 10, mm, false},
      {-5081, 0, 10, 10, mm, false},
      {0, 0, 10, 14401, 1, false},
      {std::numeric_limits<double>::quiet_NaN(), 0, 10, 10, 1, false},
      {0, 0, std::numeric_limits<double>::infinity(), 10, 1, false},
      {2147483647.0, 0, 1, 1, mm, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + " " + std::to_string(c.width));
    try {
      const Box b = signatureArea(c.x, c.y, c.width, c.height, c.ppu);
      EXPECT_TRUE(c.accepted);
      EXPECT_LE(b.llx, b.urx);
      EXPECT_LE(b.lly, b.ury);
    } catch (const LibraryError& e) {
      EXPECT_FALSE(c.accepted) << e.what();
      EXPECT_EQ(e.code(), static_cast<unsigned>(kErrorInvalidParameter));
    }
  }
  const Box turned = signatureArea(70, 40, -60, -20, mm);
  EXPECT_NEAR(turned.llx, 10 * mm, 1e-9);
  EXPECT_NEAR(turned.lly, 20 * mm, 1e-9);
  EXPECT_NEAR(turned.urx, 70 * mm, 1e-9);
  EXPECT_NEAR(turned.ury, 40 * mm, 1e-9);
}

std::uint32_t wholeChecksum(const std::string& font) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < font.size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      word = (word << 8) | (i + k < font.size() ? static_cast<unsigned char>(font[i + k]) : 0u);
    }
    sum += word;
  }
  return sum;
}

TEST(TrueTypeSubset, HoldsTheGlyphsOfTheTextWithTheirMetricsAndParts) {
  const TrueTypeFont full(builtInFontData());
  ASSERT_GT(full.glyphCount(), 1000u);
  EXPECT_EQ(full.postScriptName(), "DejaVuSans");
  const std::u32string text = U"ÇÃÉÍÓÚ çãõ (1)";
  const std::string program = full.subset(std::vector<char32_t>(text.begin(), text.end()));
  const TrueTypeFont subset(program);
  EXPECT_EQ(subset.unitsPerEm(), full.unitsPerEm());
  // .notdef, the 13 different characters, and whatever parts the accented ones are built of.
  EXPECT_GE(subset.glyphCount(), 14u);
  EXPECT_LT(subset.glyphCount(), 40u);
  for (const char32_t ch : text) {
    const unsigned g = subset.glyphOf(ch);
    ASSERT_NE(g, 0u) << static_cast<unsigned>(ch);
    EXPECT_EQ(subset.advanceOf(g), full.advanceOf(full.glyphOf(ch))) << static_cast<unsigned>(ch);
  }
  EXPECT_EQ(subset.glyphOf(U'b'), 0u) << "nothing beyond the text";
  EXPECT_EQ(wholeChecksum(program), 0xB1B0AFBAu) << "head.checkSumAdjustment";
  EXPECT_EQ(program, full.subset(std::vector<char32_t>(text.rbegin(), text.rend())))
      << "the same glyphs, the same bytes";
  EXPECT_LT(program.size(), 30000u);
}

TEST(TrueTypeSubset, MalformedFontIsRefused) {
  for (const std::string& bad :
       {std::string(), std::string("OTTO") + std::string(100, '\0'), std::string(builtInFontData().substr(0, 400))}) {
    EXPECT_THROW(TrueTypeFont{bad}, LibraryError);
  }
}

TEST(AppearanceTypeface, DrawsWindows1252TextAndReplacesWhatItCannot) {
  const AppearanceFont& font = AppearanceFont::get();
  // No-break space and soft hyphen as their plain forms; controls and undefined codes as "?".
  EXPECT_EQ(font.drawable(std::string("A\xA0"
                                      "B\xAD"
                                      "C\x01\x81\xC7",
                                      8)),
            "A B-C??\xC7");
  EXPECT_EQ(font.drawable("\x80 \x9C"), "\x80 \x9C") << "the euro sign and oe are drawn";
  EXPECT_GT(font.width("W"), font.width("i"));
  EXPECT_DOUBLE_EQ(font.width("\xC3"), font.width("A")) << "accents keep the base letter's width";

  const std::shared_ptr<const FontSubset> made = font.subset("Contrato (1)");
  const FontSubset& s = *made;
  EXPECT_EQ(s.firstChar, static_cast<unsigned>(' '));
  EXPECT_EQ(s.lastChar, static_cast<unsigned>('t'));
  ASSERT_EQ(s.widths.size(), s.lastChar - s.firstChar + 1);
  EXPECT_EQ(s.widths['C' - s.firstChar], static_cast<unsigned>(std::lround(font.width("C") * 1000)));
  EXPECT_EQ(s.widths['b' - s.firstChar], 0u) << "codes not drawn have no width";
  EXPECT_EQ(s.baseFont.size(), std::string("ABCDEF+DejaVuSans").size());
  EXPECT_EQ(s.baseFont.substr(6), "+DejaVuSans");
  EXPECT_NE(font.fontDictionary(s, "9 0 R").find("/Encoding /WinAnsiEncoding"), std::string::npos);
  EXPECT_NE(font.fontDescriptor(s, "10 0 R").find("/FontFile2 10 0 R"), std::string::npos);
  // Made once per set of characters: the same characters in another order share it, one more
  // character makes another.
  EXPECT_EQ(font.subset("(1) otnCar").get(), made.get());
  const std::shared_ptr<const FontSubset> more = font.subset("Contrato (12)");
  EXPECT_NE(more.get(), made.get());
  EXPECT_NE(more->baseFont, s.baseFont);
  EXPECT_NE(more->fileData, s.fileData);
}

}  // namespace
}  // namespace zuzudid::litepdf
