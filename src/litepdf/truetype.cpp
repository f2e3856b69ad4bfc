/*
 * Parses a TrueType font program and builds a smaller font holding only the glyphs that a set of
 * characters needs. The constructor indexes the table directory, checks that the required tables
 * exist and are long enough, and reads the metrics, a Unicode format 4 cmap subtable and the
 * PostScript name. glyphOf, advanceOf and glyphData answer from those tables. subset renumbers the
 * needed glyphs, including the parts of composite glyphs, rebuilds glyf, loca, hmtx, cmap and
 * post, updates the counts in head, hhea and maxp, and assembles a new file with checksums. Every
 * read goes through bounds-checked helpers that throw LibraryError on short data.
 */
#include "litepdf/truetype.h"

#include <algorithm>
#include <set>

#include "litepdf/errors.h"

namespace zuzudid::litepdf {

namespace {

[[noreturn]] void malformed(const std::string& what) {
  throw LibraryError(kErrorInvalidData, "The font program is not valid: " + what);
}

// Every multi-byte big-endian read is built on this helper, so any offset past the view's end
// throws instead of reading out of bounds.
std::uint32_t u8at(std::string_view d, std::size_t off) {
  if (off >= d.size()) malformed("a table is too short");
  return static_cast<unsigned char>(d[off]);
}
std::uint32_t u16at(std::string_view d, std::size_t off) { return (u8at(d, off) << 8) | u8at(d, off + 1); }
// Reinterprets the 16-bit value as signed, so 0xFFFF becomes -1.
std::int32_t i16at(std::string_view d, std::size_t off) { return static_cast<std::int16_t>(u16at(d, off)); }
std::uint32_t u32at(std::string_view d, std::size_t off) { return (u16at(d, off) << 16) | u16at(d, off + 2); }

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}
void set16(std::string& s, std::size_t off, std::uint32_t v) {
  s[off] = static_cast<char>((v >> 8) & 0xFF);
  s[off + 1] = static_cast<char>(v & 0xFF);
}
void set32(std::string& s, std::size_t off, std::uint32_t v) {
  set16(s, off, v >> 16);
  set16(s, off + 2, v & 0xFFFF);
}

// Sums big-endian 32-bit words modulo 2^32, padding the last partial word with zero bytes. For
// example, the bytes 01 02 03 04 05 sum to 0x01020304 + 0x05000000.
std::uint32_t checksum(std::string_view d) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < d.size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      word = (word << 8) | (i + k < d.size() ? static_cast<unsigned char>(d[i + k]) : 0u);
    }
    sum += word;
  }
  return sum;
}

// Flags of a composite glyph's component record.
constexpr std::uint32_t kArgsAreWords = 0x0001;
constexpr std::uint32_t kHaveScale = 0x0008;
constexpr std::uint32_t kMoreComponents = 0x0020;
constexpr std::uint32_t kHaveXYScale = 0x0040;
constexpr std::uint32_t kHaveTwoByTwo = 0x0080;

// Calls f(offset of the component's glyph index) for each component of a composite glyph.
template <class F>
void forEachComponent(std::string_view glyph, F&& f) {
  // A glyph header is 10 bytes, and a negative contour count marks a composite. Simple or empty
  // glyphs produce no calls.
  if (glyph.size() < 10 || i16at(glyph, 0) >= 0) return;
  std::size_t off = 10;
  // The guard stops a component chain at 1024 records, so damaged data that keeps setting the
  // more-components flag ends in an error rather than running on.
  for (int guard = 0; guard < 1024; ++guard) {
    const std::uint32_t flags = u16at(glyph, off);
    f(off + 2);
    // Each record holds the flags and the glyph index (4 bytes), then two arguments of 1 or 2
    // bytes each. A scale adds 2 bytes, an x/y scale adds 4 and a 2x2 matrix adds 8.
    off += 4 + ((flags & kArgsAreWords) ? 4 : 2);
    if (flags & kHaveScale)
      off += 2;
    else if (flags & kHaveXYScale)
      off += 4;
    else if (flags & kHaveTwoByTwo)
      off += 8;
    if (!(flags & kMoreComponents)) return;
  }
  malformed("a composite glyph has too many parts");
}

// A (3,1) format 4 cmap for the sorted characters, each mapped to its glyph.
std::string makeCmap(const std::vector<std::pair<char32_t, unsigned>>& map) {
  const std::size_t segments = map.size() + 1;
  std::size_t power = 1, selector = 0;
  // power is the largest power of two not above the segment count. With 3 characters there are 4
  // segments, so power is 4, the selector is 2 and the range shift is 0.
  while (power * 2 <= segments) {
    power *= 2;
    ++selector;
  }
  std::string sub;
  put16(sub, 4);
  // The length is the 14 header bytes, the 2-byte pad, and four 2-byte arrays per segment.
  put16(sub, static_cast<std::uint32_t>(16 + 8 * segments));
  put16(sub, 0);
  put16(sub, static_cast<std::uint32_t>(2 * segments));
  put16(sub, static_cast<std::uint32_t>(2 * power));
  put16(sub, static_cast<std::uint32_t>(selector));
  put16(sub, static_cast<std::uint32_t>(2 * segments - 2 * power));
  for (const auto& [c, g] : map) put16(sub, static_cast<std::uint32_t>(c));
  put16(sub, 0xFFFF);
  put16(sub, 0);  // reserved
  for (const auto& [c, g] : map) put16(sub, static_cast<std::uint32_t>(c));
  put16(sub, 0xFFFF);
  for (const auto& [c, g] : map) put16(sub, static_cast<std::uint32_t>((g - c) & 0xFFFF));
  put16(sub, 1);
  // Every idRangeOffset is 0, so lookups use the delta alone.
  for (std::size_t i = 0; i < segments; ++i) put16(sub, 0);
  // The cmap header holds version 0 and a single (3,1) record whose subtable starts at byte 12,
  // right after the 4-byte header and the 8-byte record.
  std::string cmap;
  put16(cmap, 0);
  put16(cmap, 1);
  put16(cmap, 3);
  put16(cmap, 1);
  put32(cmap, 12);
  return cmap + sub;
}

}  // namespace

TrueTypeFont::TrueTypeFont(std::string_view data) : data_(data) {
  const std::uint32_t version = u32at(data_, 0);
  // Any version value other than these two throws.
  if (version != 0x00010000u && version != 0x74727565u) malformed("not a TrueType font");
  const std::uint32_t count = u16at(data_, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The directory follows the 12-byte header in 16-byte records of tag, checksum, offset and
    // length. Checksums are not read, and a repeated tag keeps its last record.
    const std::size_t rec = 12 + 16 * static_cast<std::size_t>(i);
    const std::string tag(data_.substr(rec, 4));
    const std::uint32_t offset = u32at(data_, rec + 8);
    const std::uint32_t length = u32at(data_, rec + 12);
    // The sum is computed in 64 bits, so an offset near 2^32 cannot wrap past the check.
    if (static_cast<std::uint64_t>(offset) + length > data_.size()) {
      malformed("table '" + tag + "' lies outside the file");
    }
    tables_[tag] = data_.substr(offset, length);
  }
  // A zero-length table counts as missing, since table() returns an empty view for both cases.
  for (const char* needed : {"head", "hhea", "maxp", "hmtx", "loca", "glyf", "cmap"}) {
    if (table(needed).empty()) malformed(std::string("no '") + needed + "' table");
  }
  const std::string_view head = table("head");
  unitsPerEm_ = u16at(head, 18);
  if (unitsPerEm_ == 0) malformed("units per em is 0");
  metrics_.xMin = i16at(head, 36);
  metrics_.yMin = i16at(head, 38);
  metrics_.xMax = i16at(head, 40);
  metrics_.yMax = i16at(head, 42);
  // Format 1 means 32-bit loca entries; otherwise entries are 16-bit values holding half the
  // offset.
  longLoca_ = i16at(head, 50) == 1;
  const std::string_view hhea = table("hhea");
  metrics_.ascender = i16at(hhea, 4);
  metrics_.descender = i16at(hhea, 6);
  hMetrics_ = u16at(hhea, 34);
  glyphCount_ = u16at(table("maxp"), 4);
  // This ensures advanceOf's hMetrics_ - 1 is valid and that glyphCount_ - hMetrics_ below cannot
  // underflow.
  if (hMetrics_ == 0 || hMetrics_ > glyphCount_) malformed("wrong number of horizontal metrics");
  // hmtx holds hMetrics_ 4-byte advance/bearing pairs, then one 2-byte bearing for each remaining
  // glyph.
  if (table("hmtx").size() < 4u * hMetrics_ + 2u * (glyphCount_ - hMetrics_)) malformed("'hmtx' is too short");
  if (table("loca").size() < (longLoca_ ? 4u : 2u) * (glyphCount_ + 1)) malformed("'loca' is too short");
  metrics_.capHeight = metrics_.ascender;
  const std::string_view os2 = table("OS/2");
  // sCapHeight at byte 88 exists only from OS/2 version 2 on. Otherwise the ascender stands in.
  if (os2.size() >= 90 && u16at(os2, 0) >= 2) metrics_.capHeight = i16at(os2, 88);
  const std::string_view post = table("post");
  // The angle is 16.16 fixed point, so 0xFFF48000 gives -11.5.
  if (post.size() >= 8) metrics_.italicAngle = static_cast<std::int32_t>(u32at(post, 4)) / 65536.0;
  readCmap();
  readName();
}

std::string_view TrueTypeFont::table(const char* tag) const {
  const auto it = tables_.find(tag);
  return it == tables_.end() ? std::string_view() : it->second;
}

// Takes the first (3,1) format 4 subtable. Failing that, it takes the last platform 0 format 4
// subtable seen. Subtables of other formats are skipped, and having neither throws.
void TrueTypeFont::readCmap() {
  const std::string_view cmap = table("cmap");
  const std::uint32_t count = u16at(cmap, 2);
  std::string_view fallback;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t rec = 4 + 8 * static_cast<std::size_t>(i);
    const std::uint32_t platform = u16at(cmap, rec);
    const std::uint32_t encoding = u16at(cmap, rec + 2);
    const std::uint32_t offset = u32at(cmap, rec + 4);
    if (offset + 4 > cmap.size() || u16at(cmap, offset) != 4) continue;
    const std::uint32_t length = u16at(cmap, offset + 2);
    if (offset + length > cmap.size()) malformed("a 'cmap' subtable lies outside its table");
    const std::string_view sub = cmap.substr(offset, length);
    if (platform == 3 && encoding == 1) {
      cmap4_ = sub;
      return;
    }
    if (platform == 0) fallback = sub;
  }
  if (fallback.empty()) malformed("no Unicode 'cmap' subtable of format 4");
  cmap4_ = fallback;
}

// Looks for the PostScript name (name ID 6) on platform 3 or 1. The first record that yields any
// kept character wins, and a missing or short 'name' table leaves the name unset.
void TrueTypeFont::readName() {
  const std::string_view name = table("name");
  if (name.size() < 6) return;
  const std::uint32_t count = u16at(name, 2);
  const std::uint32_t strings = u16at(name, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t rec = 6 + 12 * static_cast<std::size_t>(i);
    const std::uint32_t platform = u16at(name, rec), id = u16at(name, rec + 6);
    const std::uint32_t length = u16at(name, rec + 8), offset = u16at(name, rec + 10);
    if (id != 6 || (platform != 3 && platform != 1)) continue;
    // The start is clamped to the table's end so substr cannot throw. A string lying wholly past
    // the end reads as empty and is skipped.
    const std::string_view raw = name.substr(std::min<std::size_t>(name.size(), strings + offset), length);
    std::string ps;
    // Platform 3 strings are UTF-16BE; a PostScript name is printable ASCII either way.
    for (std::size_t k = platform == 3 ? 1 : 0; k < raw.size(); k += platform == 3 ? 2 : 1) {
      const char c = raw[k];
      if (c > 0x20 && c < 0x7F && c != '/' && c != '[' && c != ']' && c != '(' && c != ')') ps += c;
    }
    if (!ps.empty()) {
      postScriptName_ = ps;
      return;
    }
  }
}

// Only BMP characters can map. Segments are sorted by end code, and the first with end >= c
// decides: a start above c means unmapped. With rangeOffset 0, the glyph is (c + delta) mod 65536,
// so c 0x41 with delta 0xFFC3 gives 4. Otherwise the offset is relative to its own slot, which
// locates the entry in the glyph array. Glyphs at or above glyphCount_ become 0.
unsigned TrueTypeFont::glyphOf(char32_t c) const {
  if (c > 0xFFFF) return 0;
  const std::string_view sub = cmap4_;
  const std::uint32_t segX2 = u16at(sub, 6);
  const std::size_t ends = 14, starts = ends + segX2 + 2, deltas = starts + segX2, ranges = deltas + segX2;
  for (std::uint32_t s = 0; s < segX2; s += 2) {
    const std::uint32_t end = u16at(sub, ends + s);
    if (end < c) continue;
    const std::uint32_t start = u16at(sub, starts + s);
    if (start > c) return 0;
    const std::uint32_t delta = u16at(sub, deltas + s);
    const std::uint32_t rangeOffset = u16at(sub, ranges + s);
    std::uint32_t glyph = 0;
    if (rangeOffset == 0) {
      glyph = (c + delta) & 0xFFFF;
    } else {
      const std::uint32_t g = u16at(sub, ranges + s + rangeOffset + 2 * (c - start));
      glyph = g == 0 ? 0 : (g + delta) & 0xFFFF;
    }
    return glyph < glyphCount_ ? glyph : 0;
  }
  return 0;
}

// Glyphs past the last full metric share its advance.
unsigned TrueTypeFont::advanceOf(unsigned glyph) const {
  const unsigned i = std::min(glyph, hMetrics_ - 1);
  return u16at(table("hmtx"), 4 * static_cast<std::size_t>(i));
}

// A glyph whose two loca entries are equal has no outline and gets an empty view.
std::string_view TrueTypeFont::glyphData(unsigned glyph) const {
  const std::string_view loca = table("loca");
  std::uint32_t from = 0, to = 0;
  if (longLoca_) {
    from = u32at(loca, 4 * static_cast<std::size_t>(glyph));
    to = u32at(loca, 4 * static_cast<std::size_t>(glyph) + 4);
  } else {
    from = 2 * u16at(loca, 2 * static_cast<std::size_t>(glyph));
    to = 2 * u16at(loca, 2 * static_cast<std::size_t>(glyph) + 2);
  }
  const std::string_view glyf = table("glyf");
  if (from > to || to > glyf.size()) malformed("glyph " + std::to_string(glyph) + " lies outside 'glyf'");
  return glyf.substr(from, to - from);
}

std::string TrueTypeFont::subset(const std::vector<char32_t>& chars) const {
  // New glyph order: .notdef, the characters' glyphs, then the parts composites need.
  std::vector<unsigned> order{0};
  // newIndex maps an old glyph to its new position. add ignores repeats, so each glyph is placed
  // once.
  std::map<unsigned, unsigned> newIndex{{0, 0}};
  auto add = [&](unsigned old) {
    if (newIndex.emplace(old, static_cast<unsigned>(order.size())).second) order.push_back(old);
  };
  std::vector<std::pair<char32_t, unsigned>> cmapEntries;
  // The set removes duplicates and sorts the characters, as makeCmap needs. Unmapped characters
  // get no cmap entry.
  std::set<char32_t> sorted(chars.begin(), chars.end());
  for (const char32_t c : sorted) {
    const unsigned g = glyphOf(c);
    if (g == 0) continue;
    add(g);
    cmapEntries.emplace_back(c, newIndex.at(g));
  }
  // order grows during this loop, so components of components are added too. The index loop stays
  // valid across push_back.
  for (std::size_t i = 0; i < order.size(); ++i) {
    forEachComponent(glyphData(order[i]), [&](std::size_t at) {
      const unsigned part = u16at(glyphData(order[i]), at);
      if (part >= glyphCount_) malformed("a composite glyph refers to a missing glyph");
      add(part);
    });
  }

  std::string glyf, loca, hmtx;
  const std::string_view oldHmtx = table("hmtx");
  for (const unsigned old : order) {
    // loca is written in long form, matching the flag set in head below.
    put32(loca, static_cast<std::uint32_t>(glyf.size()));
    std::string g(glyphData(old));
    // Component indices in this copy are rewritten to the new numbers. All of them are present,
    // since the loop above added them.
    forEachComponent(g, [&](std::size_t at) { set16(g, at, newIndex.at(u16at(g, at))); });
    glyf += g;
    while (glyf.size() % 4 != 0) glyf += '\0';
    put16(hmtx, advanceOf(old));
    // Every new glyph gets a full pair, so hhea's metric count becomes count. The old bearing
    // comes from the pairs or from the trailing array: with hMetrics_ 10, glyph 12 reads offset
    // 44.
    const std::size_t lsbAt = old < hMetrics_ ? 4 * static_cast<std::size_t>(old) + 2
                                              : 4 * static_cast<std::size_t>(hMetrics_) + 2 * (old - hMetrics_);
    put16(hmtx, u16at(oldHmtx, lsbAt));
  }
  put32(loca, static_cast<std::uint32_t>(glyf.size()));
  const auto count = static_cast<std::uint32_t>(order.size());

  std::string head(table("head"));
  if (head.size() < 54) malformed("'head' is too short");
  // checkSumAdjustment is zeroed before the whole-font checksum is taken and set at the end.
  set32(head, 8, 0);
  set16(head, 50, 1);  // long offsets in 'loca'
  std::string hhea(table("hhea"));
  if (hhea.size() < 36) malformed("'hhea' is too short");
  set16(hhea, 34, count);
  std::string maxp(table("maxp"));
  if (maxp.size() < 6) malformed("'maxp' is too short");
  set16(maxp, 4, count);
  // A 'post' without glyph names.
  std::string post;
  const std::string_view oldPost = table("post");
  // Version 3 stores no glyph names. The 12 bytes after the version (italic angle, underline
  // metrics, fixed-pitch flag) are kept, and the memory fields are zeroed.
  put32(post, 0x00030000u);
  post += oldPost.size() >= 16 ? std::string(oldPost.substr(4, 12)) : std::string(12, '\0');
  post += std::string(16, '\0');

  // std::map orders tags by their bytes, which gives the sorted directory the format expects.
  std::map<std::string, std::string> out;
  out["cmap"] = makeCmap(cmapEntries);
  out["glyf"] = std::move(glyf);
  out["head"] = std::move(head);
  out["hhea"] = std::move(hhea);
  out["hmtx"] = std::move(hmtx);
  out["loca"] = std::move(loca);
  out["maxp"] = std::move(maxp);
  out["post"] = std::move(post);
  // Hinting programs the kept glyphs may call, the font's metrics and its names (with the
  // copyright and licence notices) go along unchanged.
  for (const char* kept : {"OS/2", "cvt ", "fpgm", "gasp", "name", "prep"}) {
    if (!table(kept).empty()) out[kept] = std::string(table(kept));
  }

  const auto tables = static_cast<std::uint32_t>(out.size());
  std::uint32_t power = 1, selector = 0;
  // With 14 tables, power is 8, so searchRange is 128, the selector is 3 and rangeShift is 96.
  while (power * 2 <= tables) {
    power *= 2;
    ++selector;
  }
  std::string font;
  put32(font, 0x00010000u);
  put16(font, tables);
  put16(font, power * 16);
  put16(font, selector);
  put16(font, tables * 16 - power * 16);
  // Tables start after the directory, each padded to a 4-byte boundary.
  std::size_t offset = 12 + 16 * static_cast<std::size_t>(tables);
  std::size_t headAt = 0;
  for (const auto& [tag, bytes] : out) {
    font += tag;
    put32(font, checksum(bytes));
    put32(font, static_cast<std::uint32_t>(offset));
    put32(font, static_cast<std::uint32_t>(bytes.size()));
    if (tag == "head") headAt = offset;
    offset += (bytes.size() + 3) / 4 * 4;
  }
  for (const auto& [tag, bytes] : out) {
    font += bytes;
    while (font.size() % 4 != 0) font += '\0';
  }
  // The adjustment is the format's constant minus the checksum of the whole file, taken while the
  // field is still zero.
  set32(font, headAt + 8, 0xB1B0AFBAu - checksum(font));
  return font;
}

}  // namespace zuzudid::litepdf
