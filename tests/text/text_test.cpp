/*
 * Tests the text helpers. These cover Windows-1252 and Latin-1 to and from UTF-8, and UTF-16
 * conversion with lengths, copies and positions counted in UTF-16 units. They also cover the C
 * library's error text, splitting at CR, LF and CR LF, trimming, and ASCII-only versus Unicode
 * case folding and comparison. Windows-1252 decoding is checked byte by byte against glibc's iconv
 * converter.
 */
#include "text/text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <string>

using namespace zuzudid::text;

namespace {

// glibc's own CP1252 converter, the reference for every byte it defines.
std::string iconvConvert(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<iconv_open failed>";
  // Four output bytes per input byte plus slack covers a single-byte code page into UTF-8, where
  // each character takes at most three bytes.
  std::string out(in.size() * 4 + 8, '\0');
  // iconv takes a non-const char** for its input, which makes the cast necessary.
  char* inp = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  char* outp = out.data();
  size_t outLeft = out.size();
  const size_t rc = iconv(cd, &inp, &inLeft, &outp, &outLeft);
  iconv_close(cd);
  // The failure strings differ from any real conversion, so a mismatch shows why it failed.
  if (rc == static_cast<size_t>(-1)) return "<iconv failed>";
  out.resize(out.size() - outLeft);
  return out;
}

// These are the five byte values that Windows-1252 leaves without a character.
bool undefinedIn1252(unsigned b) { return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D; }

}  // namespace

TEST(Windows1252, EveryByteMatchesGlibcAndTheUndefinedOnesMapToC1Controls) {
  for (unsigned b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const std::string utf8 = ansiToUtf8(byte);
    if (undefinedIn1252(b)) {
      // U+0081 etc. in UTF-8: C2 xx
      EXPECT_EQ(utf8, std::string("\xC2") + static_cast<char>(b)) << "byte " << b;
    } else {
      // The reference conversion is checked one byte at a time, so each byte's mapping is compared
      // on its own.
      EXPECT_EQ(utf8, iconvConvert("UTF-8", "CP1252", byte)) << "byte " << b;
    }
    // All 256 bytes, the undefined ones included, must come back unchanged.
    EXPECT_EQ(utf8ToAnsi(utf8), byte) << "byte " << b;
  }
}

// Characters outside the code page become one '?' each, even a four-byte emoji. Malformed UTF-8
// gives one '?' per bad byte: two for the overlong C0 AF and three for the encoded surrogate.
TEST(Windows1252, FromUtf8) {
  struct Case {
    const char* utf8;
    const char* ansi;
  } cases[] = {
      {"", ""},
      {"JOSÉ DA CONCEIÇÃO São João", "JOS\xC9 DA CONCEI\xC7\xC3O S\xE3o Jo\xE3o"},
      {"€ – “aspas” ‰ Œ œ Ÿ",
       "\x80 \x96 \x93"
       "aspas\x94 \x89 \x8C \x9C \x9F"},
      {"Łódź",
       "?\xF3"
       "d?"},                     // outside the code page
      {"a😀b", "a?b"},             // one '?' for a character outside the BMP
      {"x\xC3", "x?"},            // truncated sequence
      {"\xC0\xAF", "??"},         // overlong form
      {"\xED\xA0\x80z", "???z"},  // encoded surrogate
      {"\xEF\xBF\xBD", "?"},      // U+FFFD itself is not in the code page
  };
  for (const auto& c : cases) EXPECT_EQ(utf8ToAnsi(c.utf8), c.ansi) << c.utf8;
  EXPECT_TRUE(isAnsiRepresentable("JOSÉ € ‰"));
  EXPECT_FALSE(isAnsiRepresentable("Łódź"));
  EXPECT_FALSE(isAnsiRepresentable("x\xC3"));
}

TEST(Latin1, BothWays) {
  // Latin-1 maps each byte to the code point of the same value, so 0x80 becomes U+0080, while the
  // euro sign has no Latin-1 byte.
  EXPECT_EQ(latin1ToUtf8("S\xE3o \x80"), "São \xC2\x80");
  EXPECT_EQ(utf8ToLatin1("São €"), "S\xE3o ?");
  for (unsigned b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    EXPECT_EQ(utf8ToLatin1(latin1ToUtf8(byte)), byte);
  }
}

TEST(Utf16, Conversions) {
  // The emoji is U+1F600, which UTF-16 stores as the surrogate pair D83D DE00.
  EXPECT_EQ(utf8ToUtf16("aç😀"), (std::u16string{u'a', 0x00E7, 0xD83D, 0xDE00}));
  EXPECT_EQ(utf16ToUtf8(std::u16string{u'a', 0x00E7, 0xD83D, 0xDE00}), "aç😀");
  // Unpaired surrogates and invalid UTF-8 become U+FFFD.
  EXPECT_EQ(utf16ToUtf8(std::u16string{0xD83D, u'x', 0xDE00}), "\uFFFDx\uFFFD");
  // FF gives one U+FFFD, and the truncated E2 82 gives one for each of its two bytes.
  EXPECT_EQ(utf8ToUtf16("\xFFx\xE2\x82"), (std::u16string{0xFFFD, u'x', 0xFFFD, 0xFFFD}));
  EXPECT_EQ(utf16Length(""), 0u);
  EXPECT_EQ(utf16Length("ação"), 4u);
  // The emoji counts as two units, so "a😀b" is 4 long.
  EXPECT_EQ(utf16Length("a😀b"), 4u);
}

// index is 1-based in UTF-16 units. An index below 1 starts at the first unit, and a count past
// the end stops there, so index -5 with count 2 gives "ab". A copy never keeps half a surrogate
// pair: ("a😀b", 2, 1) gives "" and ("a😀b", 3, 2) gives "b".
TEST(Utf16, CopyCountsUnitsAndClampsLikeDelphi) {
  struct Case {
    const char* s;
    std::ptrdiff_t index, count;
    const char* expected;
  } cases[] = {
      {"abcdef", 2, 3, "bcd"},  {"abcdef", 1, 6, "abcdef"}, {"abcdef", 0, 2, "ab"}, {"abcdef", -5, 2, "ab"},
      {"abcdef", 5, 100, "ef"}, {"abcdef", 7, 1, ""},       {"abcdef", 2, 0, ""},   {"abcdef", 2, -1, ""},
      {"", 1, 1, ""},           {"ação", 2, 2, "çã"},       {"a😀b", 2, 2, "😀"},     {"a😀b", 2, 1, ""},
      {"a😀b", 3, 2, "b"},       {"a😀b", 1, 2, "a"},         {"a😀b", 4, 1, "b"},     {"abc", 2, PTRDIFF_MAX, "bc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf16Copy(c.s, c.index, c.count), c.expected) << c.s << " " << c.index << " " << c.count;
  }
}

TEST(Utf16, Pos) {
  // Positions are 1-based UTF-16 units, with 0 for not found, an empty needle or a needle longer
  // than the text; "c" after the emoji is at 3.
  EXPECT_EQ(utf16Pos("b", "abc"), 2u);
  EXPECT_EQ(utf16Pos("ão", "ação"), 3u);
  EXPECT_EQ(utf16Pos("c", "😀c"), 3u);
  EXPECT_EQ(utf16Pos("x", "abc"), 0u);
  EXPECT_EQ(utf16Pos("", "abc"), 0u);
  EXPECT_EQ(utf16Pos("abcd", "abc"), 0u);
}

TEST(SystemErrorText, TheCLibrarysTextForAnErrnoValue) {
  EXPECT_EQ(systemErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(systemErrorText(EACCES), "Permission denied");
  // A value the C library does not know gets its generic text with the number.
  EXPECT_EQ(systemErrorText(987654), "Unknown error 987654");
}

TEST(Lines, SplitAtEveryKindOfLineBreak) {
  struct Case {
    const char* text;
    std::vector<std::string_view> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\n\r\n", {"a", ""}},
      {"\n", {""}},
  };
  // Each CR, LF or CR LF ends a line, and a final break adds no empty line, so "a\r\n\r\n" gives
  // "a" and one "".
  for (const auto& c : cases) EXPECT_EQ(splitLines(c.text), c.lines) << c.text;
}

TEST(Trim, DelphiTrimOrAGivenSetOfCharacters) {
  // With no set given, control bytes such as 0x01, 0x1F and NUL are trimmed along with blanks, but
  // the two-byte no-break space is not.
  EXPECT_EQ(trim("\x01 \t a b \r\n\x1F"), "a b");
  EXPECT_EQ(trim(std::string("\0x\0", 3)), "x");
  EXPECT_EQ(trim(" \xC2\xA0x "), "\xC2\xA0x");  // no-break space is not a blank here
  EXPECT_EQ(trim(" \t\r\n"), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\t a \n", " \t"), "a \n");
  const std::string line = "  key = value\t";
  const std::string_view view = trimView(line, " \t");
  EXPECT_EQ(view, "key = value");
  // trimView returns a view into line's own buffer, starting after the two leading spaces.
  EXPECT_EQ(view.data(), line.data() + 2);  // a view into the text
}

TEST(Case, AsciiOnlyAndUnicode) {
  // Only ASCII letters change case, so the UTF-8 bytes of ç and ã pass through untouched.
  EXPECT_EQ(asciiUpper("ação x1"), "AçãO X1");
  EXPECT_EQ(asciiLower("AÇÃO X1"), "aÇÃo x1");
  EXPECT_TRUE(asciiEqualsIgnoreCase("Arq.BIN", "aRQ.bin"));
  EXPECT_FALSE(asciiEqualsIgnoreCase("ação", "AÇÃO"));  // only ASCII letters fold
  EXPECT_FALSE(asciiEqualsIgnoreCase("abc", "abcd"));
  EXPECT_FALSE(asciiEqualsIgnoreCase("a[", "A{"));
  // The process runs in the "C" locale (no setlocale call), where towupper would leave
  // these letters alone: the result must not depend on it.
  EXPECT_EQ(unicodeUpper("ação ÿ œ straße ǆ"), "AÇÃO Ÿ Œ STRAßE Ǆ");
  EXPECT_EQ(unicodeLower("AÇÃO Ÿ Œ"), "ação ÿ œ");
  // The invalid byte FF becomes U+FFFD before the case mapping.
  EXPECT_EQ(unicodeUpper("x\xFFy"), "X\uFFFDY");
  // The uppercase of these two characters still takes one UTF-16 unit each.
  EXPECT_EQ(utf16Length(unicodeUpper("ıſ")), 2u);
}

TEST(Case, ContainsAndCompareIgnoringCase) {
  // Folding works on Unicode letters, so Ç matches ç, but a plain c never matches Ç.
  EXPECT_TRUE(containsIgnoreCase("CN=José da Conceição:12345678900", "CONCEIÇÃO"));
  EXPECT_TRUE(containsIgnoreCase("abc", ""));
  EXPECT_FALSE(containsIgnoreCase("Conceicao", "CONCEIÇÃO"));
  EXPECT_EQ(compareIgnoreCase("ação", "AÇÃO"), 0);
  // An ordering comparison gives -1 or 1 here, and 0 when the strings differ only in case.
  EXPECT_EQ(compareIgnoreCase("abc", "ABD"), -1);
  EXPECT_EQ(compareIgnoreCase("b", "A"), 1);
  EXPECT_TRUE(equalsIgnoreCase("Œuvre", "œUVRE"));
}
