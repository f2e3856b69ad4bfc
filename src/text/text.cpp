/*
 * Converts, counts and case-maps text by decoding UTF-8 one sequence at a time into code points
 * and writing them out again as UTF-8, UTF-16, Windows-1252 or Latin-1. A byte that starts no
 * valid sequence travels as the kInvalid marker; the UTF writers turn it into U+FFFD and the
 * single-byte writers into '?'. The UTF-16 counting and cutting functions treat code points at or
 * above U+10000 as two units and every other code point, kInvalid included, as one, which matches
 * what utf8ToUtf16 writes. Case mapping goes through a locale created once on first use, with
 * Latin-1 rules when none can be made.
 */
#include "text/text.h"

#include <locale.h>
#include <wctype.h>
#include <cstdint>
#include <cstring>

namespace zuzudid::text {
namespace {

// Written in place of every kInvalid, so a bad byte in the input appears as this character in
// UTF-8 or UTF-16 output.
constexpr char32_t kReplacement = 0xFFFD;
// What decodeUtf8 returns for a byte that starts no valid sequence; callers turn it into
// U+FFFD or '?', and it cannot be confused with a real U+FFFD in the text.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Windows-1252 bytes 0x80..0x9F. The five bytes the code page leaves undefined keep the
// C1 control of the same value, as Windows converts them.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

char32_t cp1252ToCodePoint(unsigned char b) {
  // Outside 0x80..0x9F the code page equals Latin-1, so the byte is its own code point.
  if (b >= 0x80 && b <= 0x9F) return kCp1252High[b - 0x80];
  return b;
}

// Code point -> Windows-1252 byte, or -1 when the code page lacks the character.
int codePointToCp1252(char32_t cp) {
  if (cp == kInvalid) return -1;
  // Code points 0x80..0x9F are not taken directly: they are found only through the table, so
  // U+0081 maps back to 0x81 while U+0080 has no byte. U+20AC is found at index 0 and becomes
  // 0x80.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (int i = 0; i < 32; ++i) {
    if (kCp1252High[i] == cp) return 0x80 + i;
  }
  return -1;
}

// Decodes one UTF-8 sequence at s[i]; advances i. Overlong forms, surrogates, values past
// U+10FFFF and truncated sequences give kInvalid and consume one byte, so that the following
// valid text survives.
char32_t decodeUtf8(std::string_view s, std::size_t& i) {
  // Callers keep i below s.size(); each call moves i forward by at least one byte, which ends
  // their loops.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  char32_t cp;
  char32_t minimum;
  // The lead byte's high bits give the sequence length; a continuation byte (0x80..0xBF) or 0xF8
  // and above falls to the else branch.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
    minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
    minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
    minimum = 0x10000;
  } else {
    ++i;
    return kInvalid;
  }
  // A sequence needs extra + 1 bytes from i. "\xE2\x82" at the end leaves 2, not more than extra =
  // 2, so it is cut short.
  if (s.size() - i <= static_cast<std::size_t>(extra)) {
    ++i;
    return kInvalid;
  }
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // minimum rejects overlong forms: "\xC0\x80" builds 0, below 0x80.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalid;
  }
  i += extra + 1;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp == kInvalid) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Values from decodeUtf8 stay at or below U+10FFFF, so a pair always fits. U+1F600 becomes 0xF600
// after the subtraction, giving the pair D83D DE00.
void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp == kInvalid) cp = kReplacement;
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Case mapping through glibc's built-in C.UTF-8 tables, with a locale object of our own so that
// neither the process's global locale nor other threads change the result (towupper_l is
// thread-safe). Without that locale only ASCII and Latin-1 letters change.
locale_t utf8Locale() {
  // The lambda runs once, on the first call; two spellings of the locale name are tried, and the
  // result may stay null, which sends the callers to their Latin-1 fallback.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) {
      l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    }
    return l;
  }();
  return loc;
}

char32_t upperCodePoint(char32_t cp) {
  if (cp == kInvalid) return kReplacement;
  // ASCII is handled without the locale.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  if (locale_t loc = utf8Locale(); loc != static_cast<locale_t>(nullptr)) {
    const auto up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    // Keep the UTF-16 length: a mapping between the two planes would shift positions.
    return ((up < 0x10000) == (cp < 0x10000)) ? up : cp;
  }
  // Latin-1 fallback: a-grave through thorn lose 32 except the division sign; y with diaeresis
  // becomes U+0178; sharp s (0xDF) is outside the range and stays.
  if ((cp >= 0xE0 && cp <= 0xFE && cp != 0xF7)) return cp - 32;
  if (cp == 0xFF) return 0x178;
  return cp;
}

char32_t lowerCodePoint(char32_t cp) {
  if (cp == kInvalid) return kReplacement;
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  if (locale_t loc = utf8Locale(); loc != static_cast<locale_t>(nullptr)) {
    const auto low = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    return ((low < 0x10000) == (cp < 0x10000)) ? low : cp;
  }
  // Inverse of upperCodePoint's fallback, skipping the multiplication sign (0xD7).
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
  if (cp == 0x178) return 0xFF;
  return cp;
}

template <typename Map>
std::string mapCodePoints(std::string_view utf8, Map map) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    // The map functions return U+FFFD for kInvalid, so every invalid byte comes out as one
    // replacement character.
    appendUtf8(out, map(decodeUtf8(utf8, i)));
  }
  return out;
}

}  // namespace

std::string ansiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size() + ansi.size() / 8);
  for (const char c : ansi) appendUtf8(out, cp1252ToCodePoint(static_cast<unsigned char>(c)));
  return out;
}

std::string utf8ToAnsi(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = decodeUtf8(utf8, i);
    const int b = codePointToCp1252(cp);
    // decodeUtf8 consumes one byte for an invalid start, so each such byte gives one '?'.
    out.push_back(b < 0 ? '?' : static_cast<char>(b));
  }
  return out;
}

bool isAnsiRepresentable(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    if (codePointToCp1252(decodeUtf8(utf8, i)) < 0) return false;
  }
  return true;
}

std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // Never too small: one byte gives at most one unit and four bytes give two.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) appendUtf16(out, decodeUtf8(utf8, i));
  return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() + utf16.size() / 2);
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const char16_t u = utf16[i];
    // Only a high surrogate directly followed by a low one forms a pair; D83D DE00 gives 0x10000 +
    // (0x3D << 10) + 0x200 = U+1F600.
    if (isHighSurrogate(u) && i + 1 < utf16.size() && isLowSurrogate(utf16[i + 1])) {
      appendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(utf16[i + 1]) - 0xDC00));
      ++i;
    } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

std::string latin1ToUtf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size() + latin1.size() / 8);
  for (const char c : latin1) appendUtf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string utf8ToLatin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = decodeUtf8(utf8, i);
    out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');  // kInvalid too
  }
  return out;
}

std::size_t utf16Length(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t cp = decodeUtf8(utf8, i);
    n += (cp >= 0x10000 && cp != kInvalid) ? 2 : 1;
  }
  return n;
}

std::string utf16Copy(std::string_view utf8, std::ptrdiff_t index, std::ptrdiff_t count) {
  // Delphi-style clamping: a start before the text counts as 1 and a non-positive count gives "".
  if (index < 1) index = 1;
  if (count <= 0) return {};
  // Units [first, last) to keep, 0-based.
  const auto first = static_cast<std::size_t>(index - 1);
  // Saturates at SIZE_MAX instead of wrapping, so a huge count means "to the end".
  const std::size_t last =
      (static_cast<std::size_t>(count) > SIZE_MAX - first) ? SIZE_MAX : first + static_cast<std::size_t>(count);
  std::string out;
  std::size_t unit = 0;
  // For "a" + U+1F600 + "b" with index 2 and count 1, the cut is units [1, 2): the emoji spans
  // units 1-2 and is dropped, then unit 3 reaches last and the loop stops, giving "". An index
  // past the end lets the loop finish without appending anything.
  for (std::size_t i = 0; i < utf8.size() && unit < last;) {
    const std::size_t start = i;
    const char32_t cp = decodeUtf8(utf8, i);
    const std::size_t width = (cp >= 0x10000 && cp != kInvalid) ? 2 : 1;
    // A character counts only when both of its units lie inside the cut.
    if (unit >= first && unit + width <= last) {
      if (cp == kInvalid) {
        appendUtf8(out, kReplacement);
      } else {
        // Valid sequences are copied as their original bytes rather than encoded again.
        out.append(utf8.substr(start, i - start));
      }
    }
    unit += width;
  }
  return out;
}

std::size_t utf16Pos(std::string_view needle, std::string_view haystack) {
  if (needle.empty()) return 0;
  const std::u16string n = utf8ToUtf16(needle);
  const std::u16string h = utf8ToUtf16(haystack);
  // Both texts are searched as UTF-16 so the position counts units; +1 makes it 1-based, leaving 0
  // free for "not found".
  const auto at = h.find(n);
  return at == std::u16string::npos ? 0 : at + 1;
}

std::string systemErrorText(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  // Without a text the number alone is reported.
  return text != nullptr ? std::string(text) : std::string("Unknown error ") + std::to_string(errnum);
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    // CR LF is one break, a lone CR or LF is one each, so "a\n\nb" gives "a", "", "b"; an empty
    // text gives no lines.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string_view trimView(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  // A text made only of characters from the set trims to empty.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(chars) - first + 1);
}

std::string trim(std::string_view s, std::string_view chars) { return std::string(trimView(s, chars)); }

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII bytes change; bytes of multi-byte UTF-8 are 0x80 or above and pass through.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool asciiEqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string unicodeUpper(std::string_view utf8) { return mapCodePoints(utf8, upperCodePoint); }

std::string unicodeLower(std::string_view utf8) { return mapCodePoints(utf8, lowerCodePoint); }

bool containsIgnoreCase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  // Both sides go through the same upper-case mapping, then a plain byte search of the UTF-8
  // results.
  return unicodeUpper(haystack).find(unicodeUpper(needle)) != std::string::npos;
}

int compareIgnoreCase(std::string_view a, std::string_view b) {
  // Comparing UTF-16 units, not code points, puts a character above U+FFFF (starting with
  // D800..DBFF) before one in U+E000..U+FFFF.
  const std::u16string ua = utf8ToUtf16(unicodeUpper(a));
  const std::u16string ub = utf8ToUtf16(unicodeUpper(b));
  const int c = ua.compare(ub);
  // string::compare may return any sign-carrying value; it is reduced to -1, 0 or 1.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return compareIgnoreCase(a, b) == 0; }

}  // namespace zuzudid::text
