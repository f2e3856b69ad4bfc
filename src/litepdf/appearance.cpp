/*
 * Builds the content stream of a visible signature's appearance. The name and date are first
 * mapped to drawable bytes through the shared AppearanceFont, and a font size is chosen so that
 * both lines fit inside the frame. A stroked frame and two text lines are then written as PDF
 * operators. The drawn text is returned with the stream so that the caller can ask the font for a
 * subset holding exactly those characters.
 */
#include "litepdf/appearance.h"

#include <algorithm>
#include <cstdio>

#include "litepdf/appearance_font.h"
#include "litepdf/pdf_syntax.h"

namespace zuzudid::litepdf {

namespace {

// Two decimals are enough for point coordinates; for example, 12.0 is written as "12.00".
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

SignatureAppearance signatureAppearance(double width, double height, std::string_view nameAnsi,
                                        std::string_view dateText) {
  const AppearanceFont& font = AppearanceFont::get();
  const std::string name = font.drawable(nameAnsi);
  const std::string date = font.drawable(dateText);
  const double border = 0.75;
  // For a 200 x 50 box, margin = min(3, 20, 5) = 3, so the inner area is 192.5 x 42.5.
  const double margin = std::min({3.0, width / 10, height / 10});
  const double innerW = std::max(0.0, width - 2 * (margin + border));
  const double innerH = std::max(0.0, height - 2 * (margin + border));
  // Two lines at 1.2 line spacing must fit the height; each line must fit the width.
  const double widest = std::max({font.width(name), font.width(date), 0.001});
  // The 2.4 is two lines at 1.2 spacing; in that box, 42.5 / 2.4 = 17.7, so the size is 12 unless
  // the widest line is over 16.04 units. The size never drops below 1 point, even when the box is
  // too small for it.
  double size = std::min({innerH / 2.4, innerW / widest, 12.0});
  size = std::max(size, 1.0);
  const double lineGap = size * 1.2;
  // Baseline of the first line, so that both lines together sit centred in the box.
  const double firstBaseline = height / 2 + 0.35 * size;
  SignatureAppearance a;
  std::string& out = a.content;
  // The rectangle is inset by half the line width, so the whole stroke stays inside the box.
  out += "q\n0 0 0 RG " + num(border) + " w\n";
  out += num(border / 2) + " " + num(border / 2) + " " + num(std::max(0.0, width - border)) + " " +
         num(std::max(0.0, height - border)) + " re S\n";
  out += "BT\n0 g\n/" + std::string(kAppearanceFontResource) + " " + num(size) + " Tf\n";
  const double x = margin + border;
  out += num(x) + " " + num(firstBaseline) + " Td\n" + pdfLiteralString(name) + " Tj\n";
  out += "0 " + num(-lineGap) + " Td\n" + pdfLiteralString(date) + " Tj\n";
  out += "ET\nQ\n";
  a.drawn = name + date;
  return a;
}

// Any rotation other than 90, 180 or 270 gets the identity matrix.
std::string appearanceMatrix(int rotate) {
  switch (rotate) {
    case 90:
      return "[0 1 -1 0 0 0]";
    case 180:
      return "[-1 0 0 -1 0 0]";
    case 270:
      return "[0 -1 1 0 0 0]";
    default:
      return "[1 0 0 1 0 0]";
  }
}

}  // namespace zuzudid::litepdf
