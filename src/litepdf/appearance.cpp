#include "litepdf/appearance.h"

#include <algorithm>
#include <cstdio>

#include "litepdf/pdf_syntax.h"

namespace zuzudid::litepdf {

namespace {

// Helvetica advance widths (1/1000 text space units) of the printable ASCII characters.
constexpr short kAsciiWidths[95] = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,  // ' ' to '/'
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556,                                // '0' to '9'
    278, 278, 584, 584, 584, 556, 1015,                                              // ':' to '@'
    667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833,                 // 'A' to 'M'
    722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611,                 // 'N' to 'Z'
    278, 278, 278, 469, 556, 333,                                                    // '[' to '`'
    556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833,                 // 'a' to 'm'
    556, 556, 556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500,                 // 'n' to 'z'
    334, 260, 334, 584};                                                             // '{' to '~'

// Accented Latin letters take the width of their base letter; this maps 0xC0..0xFF to it.
constexpr char kLatinBase[64 + 1] =
    "AAAAAAACEEEEIIII"   // C0-CF (C6 AE ligature approximated by A, C7 C cedilla)
    "DNOOOOOxOUUUUYPs"   // D0-DF
    "aaaaaaaceeeeiiii"   // E0-EF
    "dnooooo/ouuuuypy";  // F0-FF

double charWidth(unsigned char c) {
  if (c >= 0x20 && c < 0x7F) return kAsciiWidths[c - 0x20];
  if (c >= 0xC0) {
    const char base = kLatinBase[c - 0xC0];
    if (c == 0xC6) return 1000;  // AE
    if (c == 0xE6) return 889;   // ae
    return kAsciiWidths[static_cast<unsigned char>(base) - 0x20];
  }
  return 556;
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

} // namespace

double helveticaWidth(std::string_view ansiText) {
  double w = 0;
  for (const unsigned char c : ansiText) w += charWidth(c);
  return w / 1000.0;
}

std::string signatureAppearanceContent(double width, double height, std::string_view nameAnsi,
                                       std::string_view dateText) {
  const double border = 0.75;
  const double margin = std::min({3.0, width / 10, height / 10});
  const double innerW = std::max(0.0, width - 2 * (margin + border));
  const double innerH = std::max(0.0, height - 2 * (margin + border));
  // Two lines at 1.2 line spacing must fit the height; each line must fit the width.
  const double widest = std::max({helveticaWidth(nameAnsi), helveticaWidth(dateText), 0.001});
  double size = std::min({innerH / 2.4, innerW / widest, 12.0});
  size = std::max(size, 1.0);
  const double lineGap = size * 1.2;
  // Baseline of the first line, so that both lines together sit centred in the box.
  const double firstBaseline = height / 2 + 0.35 * size;
  std::string out;
  out += "q\n0 0 0 RG " + num(border) + " w\n";
  out += num(border / 2) + " " + num(border / 2) + " " + num(std::max(0.0, width - border)) + " " +
         num(std::max(0.0, height - border)) + " re S\n";
  out += "BT\n0 g\n/Helv " + num(size) + " Tf\n";
  const double x = margin + border;
  out += num(x) + " " + num(firstBaseline) + " Td\n" + pdfLiteralString(nameAnsi) + " Tj\n";
  out += "0 " + num(-lineGap) + " Td\n" + pdfLiteralString(dateText) + " Tj\n";
  out += "ET\nQ\n";
  return out;
}

std::string appearanceMatrix(int rotate) {
  switch (rotate) {
    case 90: return "[0 1 -1 0 0 0]";
    case 180: return "[-1 0 0 -1 0 0]";
    case 270: return "[0 -1 1 0 0 0]";
    default: return "[1 0 0 1 0 0]";
  }
}

std::string signatureAppearanceResources() {
  return "<</Font <</Helv <</Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding>>>>>>";
}

} // namespace zuzudid::litepdf
