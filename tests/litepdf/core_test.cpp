// Pieces of the PDF library that need no document: dates, PDF strings and the mapping of
// a rectangle as the user sees a rotated page onto the page's own coordinates.
#include <gtest/gtest.h>

#include "litepdf/geometry.h"
#include "litepdf/pdf_syntax.h"

namespace zuzudid::litepdf {
namespace {

TEST(PdfDate, WallClockDigitsWithoutTimeZone) {
  EXPECT_EQ(pdfDate(0), "D:19700101000000");
  EXPECT_EQ(pdfDate(-1), "D:19691231235959");
  EXPECT_EQ(pdfDate(1700000000), "D:20231114221320");
  EXPECT_EQ(pdfDate(951782400), "D:20000229000000");  // leap day
}

TEST(PdfDate, ParsingIgnoresTheTimeZoneAndAcceptsShortForms) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  } cases[] = {
      {"D:20231114221320", 1700000000},     {"D:20231114221320-03'00'", 1700000000},
      {"D:20231114221320Z", 1700000000},    {"D:19691231235959", -1},
      {"D:2023", 1672531200},               {"20231114221320", 1700000000},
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

} // namespace
} // namespace zuzudid::litepdf
