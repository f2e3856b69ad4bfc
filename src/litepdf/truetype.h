#pragma once
// Reading a TrueType font program and cutting a subset of it: only the glyphs a text needs
// (with the parts of composite glyphs), renumbered from 1, .notdef kept as glyph 0, and a
// Windows Unicode (3,1) cmap for exactly those characters, so that a PDF simple font with
// WinAnsiEncoding finds each glyph.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zuzudid::litepdf {

class TrueTypeFont {
 public:
  // The data must outlive the object. Throws LibraryError(kErrorInvalidData) when the tables
  // this class needs are missing or malformed.
  explicit TrueTypeFont(std::string_view data);

  unsigned unitsPerEm() const { return unitsPerEm_; }
  // The glyph of a Unicode character (from the font's (3,1) or (0,x) format 4 cmap); 0 if none.
  unsigned glyphOf(char32_t c) const;
  unsigned glyphCount() const { return glyphCount_; }
  // Advance width of a glyph in font units.
  unsigned advanceOf(unsigned glyph) const;

  struct Metrics {
    int xMin = 0, yMin = 0, xMax = 0, yMax = 0;  // font bounding box
    int ascender = 0, descender = 0, capHeight = 0;
    double italicAngle = 0;
  };
  const Metrics& metrics() const { return metrics_; }
  // The PostScript name (name 6), or "" when the font has none in a form read here.
  const std::string& postScriptName() const { return postScriptName_; }

  // A complete font program holding .notdef and the glyphs of these characters (characters
  // without a glyph are left out). Deterministic: the same characters give the same bytes.
  std::string subset(const std::vector<char32_t>& chars) const;

 private:
  std::string_view table(const char* tag) const;  // empty when absent
  std::string_view glyphData(unsigned glyph) const;
  void readCmap();
  void readName();

  std::string_view data_;
  std::map<std::string, std::string_view> tables_;
  unsigned unitsPerEm_ = 0;
  unsigned glyphCount_ = 0;
  unsigned hMetrics_ = 0;
  bool longLoca_ = false;
  Metrics metrics_;
  std::string postScriptName_;
  std::string_view cmap4_;  // the format 4 subtable used for look-ups
};

}  // namespace zuzudid::litepdf
