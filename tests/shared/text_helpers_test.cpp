/*
 * Tests the text helpers of TStrings_Padrao_ZEQ_Unificado: digit checks, integer parsing, sign
 * removal, padding, counting, float text, substring and suffix checks, splitting, CSV lines and
 * escape decoding. Each table entry pairs an input with its expected result, and the input is
 * streamed into the failure message.
 */
#include "shared/text_helpers.h"

#include <gtest/gtest.h>

namespace zuzudid::shared {
namespace {

using S = TStrings_Padrao_ZEQ_Unificado;

TEST(TextHelpers, DigitsOnly) {
  // Empty or blank text is not all digits. Only ASCII digits count, so the Arabic-Indic three
  // fails.
  struct Case {
    const char* text;
    bool digits;
  } cases[] = {{"", false}, {"   ", false}, {"0123", true}, {"12a", false}, {" 12", false}, {"٣", false}};
  for (const auto& c : cases) EXPECT_EQ(S::GetSoNumeros(c.text), c.digits) << c.text;
  // Keeps the digits and drops everything else.
  EXPECT_EQ(S::GetRetornaSoNumeros("(11) 9.8765-4321"), "11987654321");
}

TEST(TextHelpers, StrToInt) {
  // Values outside int give 0 rather than being clamped. The lowest int is written as a sum
  // because 2147483648 is not an int literal.
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"42", 42},
               {"-7", -7},
               {"+3", 3},
               {"", 0},
               {"12a", 0},
               {"2147483647", 2147483647},
               {"-2147483648", -2147483647 - 1},
               {"2147483648", 0},
               {"-", 0}};
  for (const auto& c : cases) EXPECT_EQ(S::GetStrToInt(c.text), c.value) << c.text;
}

TEST(TextHelpers, RemovesTheListedSigns) {
  EXPECT_EQ(S::GetTiraTodosSinais("\"$()*,-./:\\_|ªº"), "");
  // Spaces and accented letters stay, while ª and º are removed even though each takes two bytes
  // in UTF-8.
  EXPECT_EQ(S::GetTiraTodosSinais("Nº 1.234/5-6 R$ (ação)"), "N 123456 R ação");
  EXPECT_EQ(S::GetTiraTodosSinais("a;b@c#d"), "a;b@c#d");  // not in the list
}

TEST(TextHelpers, PadsOnTheLeft) {
  EXPECT_EQ(S::GetPreencheEsquerda("7", 3, "0"), "007");
  EXPECT_EQ(S::GetPreencheEsquerda("1234", 3, "0"), "1234");
  // The fill is added whole until the width is reached, so "ab" added twice gives length 5 for
  // width 4.
  EXPECT_EQ(S::GetPreencheEsquerda("7", 4, "ab"), "abab7");  // a longer fill overshoots
  EXPECT_EQ(S::GetPreencheEsquerda("é", 2, "0"), "0é");      // length in characters
  EXPECT_THROW(S::GetPreencheEsquerda("7", 3, ""), std::invalid_argument);
}

TEST(TextHelpers, CountsNonOverlapping) {
  // Matches do not overlap: "aaaa" holds "aa" twice, not three times.
  EXPECT_EQ(S::GetNVezes("aaaa", "aa"), 2);
  EXPECT_EQ(S::GetNVezes("a;b;c", ";"), 2);
  EXPECT_EQ(S::GetNVezes("abc", "x"), 0);
  EXPECT_THROW(S::GetNVezes("abc", ""), std::invalid_argument);
}

TEST(TextHelpers, FloatTextForDatabases) {
  // At most 15 significant digits are shown, so 1/3 gives fifteen threes. Very small or very large
  // values switch to exponent form with a capital E and no plus sign, while 0.0001 and a 15-digit
  // integer stay plain.
  struct Case {
    long double value;
    const char* text;
  } cases[] = {{0, "0"},
               {1.5L, "1.5"},
               {-2.25L, "-2.25"},
               {100, "100"},
               {0.1L, "0.1"},
               {1.0L / 3, "0.333333333333333"},
               {0.0001L, "0.0001"},
               {0.000001L, "1E-6"},
               {1e15L, "1E15"},
               {123456789012345.0L, "123456789012345"}};
  for (const auto& c : cases) EXPECT_EQ(S::GetFloatToStrBD(c.value), c.text);
}

TEST(TextHelpers, ContainsAndEndsWith) {
  EXPECT_TRUE(S::ContemString("Nota Fiscal", {"xyz", "FISCAL"}));
  // The match ignores case, accented capitals included.
  EXPECT_TRUE(S::ContemString("AÇÃO", {"ação"}));
  EXPECT_FALSE(S::ContemString("Nota", {"", "x"}));  // an empty text never occurs
  EXPECT_FALSE(S::ContemString("Nota", {}));
  // The third argument makes the comparison case-blind; a text shorter than the suffix never
  // matches.
  EXPECT_TRUE(S::GetEndsWithStringArray("file.PDF", {".txt", ".pdf"}, true));
  EXPECT_FALSE(S::GetEndsWithStringArray("file.PDF", {".txt", ".pdf"}, false));
  EXPECT_FALSE(S::GetEndsWithStringArray("df", {".pdf"}, true));
}

struct SplitCase {
  const char* text;
  char16_t delim;
  bool strip, search;
  std::vector<std::string> fields;
};
// Test names show the text and the options, not the case's bytes.
void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << '"' << c.text << "\" on "
      << (c.delim < 0x80 ? std::string(1, static_cast<char>(c.delim)) : "U+" + std::to_string(c.delim))
      << (c.strip ? " strip" : "") << (c.search ? " search" : "");
}

class SplitTable : public ::testing::TestWithParam<SplitCase> {};
TEST_P(SplitTable, Fields) {
  const auto& c = GetParam();
  EXPECT_EQ(S::Split(c.text, c.delim, c.strip, c.search), c.fields) << c.text;
}
// strip drops the quotes, and search keeps a quoted delimiter inside its field. With strip and no
// search, the quotes go and the quoted text is split like the rest. Without strip, an empty field
// comes back as a single space.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTable,
    ::testing::Values(SplitCase{"a;b;", u';', false, false, {"a", "b"}},  // no empty last field
                      SplitCase{";a", u';', false, false, {" ", "a "}},   // blank first, blank after
                      SplitCase{"", u';', true, true, {}}, SplitCase{"a;;b", u';', false, false, {"a", " ", "b "}},
                      SplitCase{"x;\"y;z\";w", u';', true, true, {"x", "y;z", "w"}},
                      SplitCase{"x;\"y;z\";w", u';', false, true, {"x", "\"y;z\"", "w"}},
                      SplitCase{"x;\"y;z\";w", u';', true, false, {"x", "y", "z", "w"}},
                      SplitCase{"x;\"y;z\"", u';', true, true, {"x", "y;z"}},  // closes at the end
                      SplitCase{"x;\"y;z", u';', true, true, {"x", "y;z"}},    // never closed
                      SplitCase{"a#b;c", u';', false, false, {"a;b", "c"}},    // "#" always becomes it
                      SplitCase{"ação|ñ", u'|', false, false, {"ação", "ñ"}}));

TEST(TextHelpers, CsvLineGuessesTheDelimiter) {
  // The delimiter is worked out from the line: semicolon, tab or bar. Quotes are removed, and a
  // line without any of these is a single field.
  EXPECT_EQ(S::GetQuebraLinhaCSV("a;\"b\";c"), (TArraySplit{"a", "b", "c"}));
  EXPECT_EQ(S::GetQuebraLinhaCSV("a\tb\tc"), (TArraySplit{"a", "b", "c"}));
  EXPECT_EQ(S::GetQuebraLinhaCSV("a|b"), (TArraySplit{"a", "b"}));
  EXPECT_EQ(S::GetQuebraLinhaCSV("abc"), (TArraySplit{"abc"}));
}

TEST(TextHelpers, DecodesTheFamilysEscapes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a\\u00e7\\u00e3o", "ação"},
               {"\\u00c9 \\u00f1", "É ñ"},
               {"\\u00C9", "\\u00C9"},                  // upper-case hex stays
               {"\\u00eb \\u00dc", "\\u00eb \\u00dc"},  // ë and Ü are not in the list
               {"\\u00e", "\\u00e"},
               {"plain", "plain"}};
  for (const auto& c : cases) EXPECT_EQ(S::fEncodeText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zuzudid::shared
