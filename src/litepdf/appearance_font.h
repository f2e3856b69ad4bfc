#pragma once
// The typeface of visible signatures: DejaVu Sans, whose TrueType file is built into the library
// at build time, so that signing depends on no font file of the machine it runs on. Each
// appearance embeds a subset with just the glyphs it draws, as a simple TrueType font with
// WinAnsiEncoding: the text stays Windows-1252 bytes, readers extract it as text, and PDF/A
// documents stay PDF/A.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "litepdf/pdf_syntax.h"
#include "litepdf/truetype.h"

namespace zuzudid::litepdf {

// The TrueType file built into the library.
std::string_view builtInFontData();

struct FontSubset {
  std::string baseFont;  // "ABCDEF+DejaVuSans": a tag of six capitals marks a subset
  unsigned firstChar = 0;
  unsigned lastChar = 0;
  std::vector<unsigned> widths;  // lastChar - firstChar + 1 entries, 1/1000 text space units
  std::string program;           // the TrueType font program, uncompressed
  std::string fileData;          // the program compressed, as the font file stream holds it
};

class AppearanceFont {
 public:
  // The built-in typeface, read once.
  static const AppearanceFont& get();
  explicit AppearanceFont(std::string_view trueTypeData);

  // Windows-1252 text as it can be drawn: the no-break space and the soft hyphen become their
  // plain forms, and characters the typeface has no glyph for (controls included) become "?".
  std::string drawable(std::string_view ansi) const;
  // The advance of drawable text at size 1, in text space units.
  double width(std::string_view drawable) const;

  // A subset for the characters of the drawable text. Made once per set of characters: the
  // same signer's appearances draw the same characters call after call, and compressing the
  // program is the largest fixed cost of a signature.
  std::shared_ptr<const FontSubset> subset(std::string_view drawable) const;

  // The objects that embed a subset: the font dictionary, its descriptor, and the font file
  // stream (dictionary entries and compressed data; /Length is the writer's business).
  std::string fontDictionary(const FontSubset& subset, const std::string& descriptorRef) const;
  std::string fontDescriptor(const FontSubset& subset, const std::string& fontFileRef) const;
  DictWriter fontFileDictionary(const FontSubset& subset) const;

 private:
  using CharacterSet = std::array<std::uint64_t, 4>;  // one bit per Windows-1252 code
  FontSubset makeSubset(const CharacterSet& used) const;
  unsigned advance(unsigned char code) const;
  double scaled(int fontUnits) const;

  // Subsets made so far, by character set; emptied when it reaches its bound.
  static constexpr std::size_t kMaxCachedSubsets = 64;
  mutable std::mutex subsetsLock_;
  mutable std::map<CharacterSet, std::shared_ptr<const FontSubset>> subsets_;

  TrueTypeFont font_;
  char32_t unicode_[256];  // Unicode of each Windows-1252 byte
  bool drawn_[256];        // the byte is drawn as itself
};

}  // namespace zuzudid::litepdf
