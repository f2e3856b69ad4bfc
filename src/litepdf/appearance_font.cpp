/*
 * Wraps a TrueType font for drawing signatures. The constructor maps each Windows-1252 byte to
 * Unicode and records whether the font draws it, and drawable, width and subset all read these two
 * tables. subset turns the bytes drawn into a 256-bit set and reuses a cached FontSubset for that
 * set; otherwise makeSubset builds the glyph program and compresses it with zlib. The dictionary
 * methods then write the font, descriptor and font-file entries from such a subset.
 */
#include "litepdf/appearance_font.h"

#include <zlib.h>

#include <cmath>
#include <cstdio>

#include "litepdf/errors.h"
#include "text/text.h"

namespace zuzudid::litepdf {

namespace {

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  // "%.0f" prints a value such as -0.3 as "-0", which is written as "0" instead.
  return std::string(buf) == "-0" ? "0" : buf;
}

}  // namespace

const AppearanceFont& AppearanceFont::get() {
  // A function-local static, so the font is parsed once, on first use, and its initialisation is
  // thread-safe.
  static const AppearanceFont font(builtInFontData());
  return font;
}

AppearanceFont::AppearanceFont(std::string_view trueTypeData) : font_(trueTypeData) {
  for (unsigned b = 0; b < 256; ++b) {
    // A byte that does not become exactly one UTF-16 unit gets 0 and is never drawn.
    const std::u16string u = text::utf8ToUtf16(text::ansiToUtf8(std::string(1, static_cast<char>(b))));
    unicode_[b] = u.size() == 1 ? u[0] : 0;
    // The no-break space and the soft hyphen are drawn as their plain forms: their names in
    // WinAnsiEncoding are those of the space and the hyphen.
    drawn_[b] =
        b != 0xA0 && b != 0xAD && unicode_[b] != 0 && !isControl(unicode_[b]) && font_.glyphOf(unicode_[b]) != 0;
  }
  // drawable falls back on '?' and makeSubset falls back on the space, so both glyphs must exist.
  if (!drawn_[static_cast<unsigned char>('?')] || !drawn_[static_cast<unsigned char>(' ')]) {
    throw LibraryError(kErrorInvalidData, "The signature typeface lacks the space or the question mark");
  }
}

std::string AppearanceFont::drawable(std::string_view ansi) const {
  std::string out;
  out.reserve(ansi.size());
  for (const unsigned char c : ansi) {
    if (c == 0xA0)
      out += ' ';
    else if (c == 0xAD)
      out += '-';
    else
      out += drawn_[c] ? static_cast<char>(c) : '?';
  }
  return out;
}

unsigned AppearanceFont::advance(unsigned char code) const { return font_.advanceOf(font_.glyphOf(unicode_[code])); }

double AppearanceFont::scaled(int fontUnits) const { return fontUnits * 1000.0 / font_.unitsPerEm(); }

double AppearanceFont::width(std::string_view drawable) const {
  double units = 0;
  for (const unsigned char c : drawable) units += advance(c);
  // Font units divided by unitsPerEm give the width at size 1; for example, an advance of 1300 at
  // 2048 units per em is 0.635.
  return units / font_.unitsPerEm();
}

std::shared_ptr<const FontSubset> AppearanceFont::subset(std::string_view drawable) const {
  CharacterSet used{};
  for (const unsigned char c : drawable)
    if (drawn_[c]) used[c / 64] |= std::uint64_t{1} << (c % 64);
  {
    const std::lock_guard<std::mutex> guard(subsetsLock_);
    if (const auto found = subsets_.find(used); found != subsets_.end()) return found->second;
  }
  // The lock is not held while building, so two threads may build the same subset; emplace keeps
  // the first, and both results are equal anyway.
  auto made = std::make_shared<const FontSubset>(makeSubset(used));
  const std::lock_guard<std::mutex> guard(subsetsLock_);
  // The cache is emptied all at once rather than one entry at a time.
  if (subsets_.size() >= kMaxCachedSubsets) subsets_.clear();
  subsets_.emplace(used, made);
  return made;
}

FontSubset AppearanceFont::makeSubset(const CharacterSet& characters) const {
  bool used[256] = {};
  for (unsigned c = 0; c < 256; ++c) used[c] = (characters[c / 64] >> (c % 64)) & 1;
  FontSubset s;
  std::vector<char32_t> chars;
  unsigned first = 256, last = 0;
  std::uint32_t hash = 2166136261u;  // FNV-1a over the codes: the same glyphs, the same tag
  for (unsigned c = 0; c < 256; ++c) {
    if (!used[c]) continue;
    chars.push_back(unicode_[c]);
    first = std::min(first, c);
    last = std::max(last, c);
    hash = (hash ^ c) * 16777619u;
  }
  // An empty set still yields a valid font, holding only the space.
  if (chars.empty()) {
    first = last = ' ';
    chars.push_back(U' ');
    used[static_cast<unsigned char>(' ')] = true;
  }
  std::string tag;
  // Six base-26 digits of the hash give the capital letters of the subset tag.
  for (int i = 0; i < 6; ++i) {
    tag += static_cast<char>('A' + hash % 26);
    hash /= 26;
  }
  const std::string name = font_.postScriptName().empty() ? "DejaVuSans" : font_.postScriptName();
  s.baseFont = tag + "+" + name;
  s.firstChar = first;
  s.lastChar = last;
  for (unsigned c = first; c <= last; ++c) {
    const double width = scaled(static_cast<int>(advance(static_cast<unsigned char>(c))));
    // Codes inside the range that are not drawn get width 0; an advance of 1300 at 2048 units per
    // em scales to 634.77 and is rounded to 635.
    s.widths.push_back(used[c] ? static_cast<unsigned>(std::lround(width)) : 0u);
  }
  s.program = font_.subset(chars);
  // compressBound gives the worst-case size; the buffer is shrunk to the real length afterwards.
  uLongf size = compressBound(static_cast<uLong>(s.program.size()));
  s.fileData.assign(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(s.fileData.data()), &size, reinterpret_cast<const Bytef*>(s.program.data()),
                static_cast<uLong>(s.program.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw LibraryError(kErrorOutOfMemory, "The signature typeface could not be compressed");
  }
  s.fileData.resize(size);
  return s;
}

std::string AppearanceFont::fontDictionary(const FontSubset& s, const std::string& descriptorRef) const {
  std::string widths = "[";
  for (const unsigned w : s.widths) {
    if (widths.size() > 1) widths += ' ';
    widths += std::to_string(w);
  }
  widths += ']';
  DictWriter d;
  d.set("Type", "/Font");
  d.set("Subtype", "/TrueType");
  d.set("BaseFont", pdfName(s.baseFont));
  d.set("FirstChar", std::to_string(s.firstChar));
  d.set("LastChar", std::to_string(s.lastChar));
  d.set("Widths", widths);
  d.set("Encoding", "/WinAnsiEncoding");
  d.set("FontDescriptor", descriptorRef);
  return d.str();
}

std::string AppearanceFont::fontDescriptor(const FontSubset& s, const std::string& fontFileRef) const {
  const TrueTypeFont::Metrics& m = font_.metrics();
  DictWriter d;
  d.set("Type", "/FontDescriptor");
  d.set("FontName", pdfName(s.baseFont));
  d.set("Flags", "32");  // non-symbolic: the glyphs are found through the encoding's names
  d.set("FontBBox", "[" + number(scaled(m.xMin)) + " " + number(scaled(m.yMin)) + " " + number(scaled(m.xMax)) + " " +
                        number(scaled(m.yMax)) + "]");
  d.set("ItalicAngle", number(m.italicAngle));
  d.set("Ascent", number(scaled(m.ascender)));
  d.set("Descent", number(scaled(m.descender)));
  d.set("CapHeight", number(scaled(m.capHeight)));
  d.set("StemV", "80");
  d.set("FontFile2", fontFileRef);
  return d.str();
}

DictWriter AppearanceFont::fontFileDictionary(const FontSubset& s) const {
  DictWriter d;
  // Length1 is the uncompressed program size that a FontFile2 stream declares.
  d.set("Length1", std::to_string(s.program.size()));
  d.set("Filter", "/FlateDecode");
  return d;
}

}  // namespace zuzudid::litepdf
