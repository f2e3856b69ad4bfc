/*
 * Implements the family's shared text routines as static functions. Most of them work on the UTF-8
 * bytes directly. The punctuation removal and the splitters convert to UTF-16 so that a character
 * outside ASCII is a single unit, then convert back. Split may first mask delimiters inside quoted
 * parts as "#", cuts the text field by field and turns "#" back into the delimiter.
 * GetQuebraLinhaCSV calls Split with up to three delimiters in turn. The number formatter rebuilds
 * its text from the digits and exponent of printf's scientific form.
 */
#include "shared/text_helpers.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "text/text.h"

namespace zuzudid::shared {

namespace {

// Delphi's Trim: blanks are every character up to the space.
bool isBlank(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) > ' ') return false;
  // An empty view is blank too, which is how GetSoNumeros rejects "".
  return true;
}

std::u16string removeAll(std::u16string s, char16_t c) {
  std::erase(s, c);
  return s;
}

std::u16string replaceAll16(std::u16string s, char16_t from, char16_t to) {
  for (auto& ch : s)
    if (ch == from) ch = to;
  return s;
}

// Inside quoted parts every delimiter becomes "#". A quoted part opens at a double quote and
// closes at the next double quote that is followed by the delimiter or stands at one of the
// last two positions of the text; without one it runs to the end.
void maskQuotedDelimiters(std::u16string& t, char16_t delim) {
  // Example with delimiter ";": in "x;y";z the quote at 0 opens, the quote at 4 is followed by ";"
  // and closes, so the ";" at 2 becomes "#". Scanning resumes after the closing quote.
  const std::size_t n = t.size();
  std::size_t i = 0;
  while (i < n) {
    if (t[i] != u'"') {
      ++i;
      continue;
    }
    std::size_t close = n;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (t[j] != u'"') continue;
      // The j + 2 >= n test lets a quote at the last or next-to-last position close a part even
      // without a delimiter after it.
      if ((j + 1 < n && t[j + 1] == delim) || j + 2 >= n) {
        close = j;
        break;
      }
    }
    for (std::size_t k = i + 1; k < close; ++k)
      if (t[k] == delim) t[k] = u'#';
    // When no closing quote was found, close is n and the loop ends; everything after the opening
    // quote has been masked.
    i = close + 1;
  }
}

}  // namespace

bool TStrings_Padrao_ZEQ_Unificado::GetSoNumeros(std::string_view prStr) {
  if (isBlank(prStr)) return false;
  for (char c : prStr)
    if (c < '0' || c > '9') return false;
  return true;
}

int TStrings_Padrao_ZEQ_Unificado::GetStrToInt(std::string_view prStr) {
  std::size_t i = 0;
  bool negative = false;
  // A sign alone, such as "-", leaves nothing to parse and returns 0 on the next line.
  if (i < prStr.size() && (prStr[i] == '-' || prStr[i] == '+')) negative = prStr[i++] == '-';
  if (i == prStr.size()) return 0;
  long long value = 0;
  for (; i < prStr.size(); ++i) {
    if (prStr[i] < '0' || prStr[i] > '9') return 0;
    value = value * 10 + (prStr[i] - '0');
    // The bound allows max + 1 so that "-2147483648" fits after negation, while "2147483648"
    // passes here and is rejected at the range check below; it also keeps value from growing far
    // on long inputs.
    if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) return 0;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int>::max() || value < std::numeric_limits<int>::min()) return 0;
  return static_cast<int>(value);
}

std::string TStrings_Padrao_ZEQ_Unificado::GetRetornaSoNumeros(std::string_view prStr) {
  std::string out;
  for (char c : prStr)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

std::string TStrings_Padrao_ZEQ_Unificado::GetTiraTodosSinais(std::string_view prString) {
  std::u16string s = text::utf8ToUtf16(prString);
  // Works on UTF-16 code units so that the two non-ASCII characters in the set each match as a
  // single unit.
  std::erase_if(s, [](char16_t c) {
    switch (c) {
      case 34:
      case 36:
      case 40:
      case 41:
      case 42:
      case 44:
      case 45:
      case 46:
      case 47:
      case 58:
      case 92:
      case 95:
      case 124:
      case 170:
      case 186:
        return true;
      default:
        return false;
    }
  });
  return text::utf16ToUtf8(s);
}

std::string TStrings_Padrao_ZEQ_Unificado::GetPreencheEsquerda(std::string_view prString, int prTamanho,
                                                               std::string_view prPreenche) {
  if (prPreenche.empty()) throw std::invalid_argument("GetPreencheEsquerda: empty fill text");
  std::string out(prString);
  std::size_t length = text::utf16Length(out);
  const std::size_t fill = text::utf16Length(prPreenche);
  // A zero or negative size leaves the text unchanged. Example: "7", size 3, fill "0" gives "07"
  // then "007"; with fill "ab" and "x" to size 4 the length goes 1, 3, 5, giving "ababx".
  while (prTamanho > 0 && length < static_cast<std::size_t>(prTamanho)) {
    out.insert(0, prPreenche);
    length += fill;
  }
  return out;
}

int TStrings_Padrao_ZEQ_Unificado::GetNVezes(std::string_view Text, std::string_view Value) {
  if (Value.empty()) throw std::invalid_argument("GetNVezes: empty search text");
  int count = 0;
  // The next search starts after the whole match, so "aa" occurs twice in "aaaa", not three times.
  for (std::size_t pos = Text.find(Value); pos != std::string_view::npos; pos = Text.find(Value, pos + Value.size()))
    ++count;
  return count;
}

std::string TStrings_Padrao_ZEQ_Unificado::GetFloatToStrBD(long double Value) {
  if (std::isnan(Value)) return "NAN";
  if (std::isinf(Value)) return Value < 0 ? "-INF" : "INF";
  if (Value == 0) return "0";
  // General format with 15 significant digits: fixed notation while the integer part has at
  // most 15 digits and the magnitude is at least 0.00001, scientific otherwise.
  char buf[64];
  // The scientific form always yields 15 significant digits and a decimal exponent. Example:
  // 1234.5 becomes "1.23450000000000e+03", exponent 3, digits "12345" after trailing zeros are
  // trimmed.
  std::snprintf(buf, sizeof buf, "%.14Le", Value);
  std::string sci(buf);
  const std::size_t epos = sci.find('e');
  const int exponent = std::atoi(sci.c_str() + epos + 1);
  std::string mantissa = sci.substr(0, epos);
  const bool negative = mantissa[0] == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa)
    if (c >= '0' && c <= '9') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  // 1e20 has exponent 20 and prints as "1E20"; 0.000001 is below the threshold and prints as
  // "1E-6".
  if (exponent >= 15 || std::fabs(static_cast<double>(Value)) < 0.00001) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += "E" + std::to_string(exponent);
  } else if (exponent < 0) {
    // Negative exponent in fixed form: 0.00123 has exponent -3, so two zeros follow "0." before
    // "123", giving "0.00123".
    out = "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  } else {
    const std::size_t intDigits = static_cast<std::size_t>(exponent) + 1;
    // With exponent 3 there are 4 integer digits: "12345" splits into "1234.5", while "12" is
    // padded to "1200".
    if (digits.size() <= intDigits) {
      out = digits + std::string(intDigits - digits.size(), '0');
    } else {
      out = digits.substr(0, intDigits) + "." + digits.substr(intDigits);
    }
  }
  if (negative) out.insert(0, "-");
  return text::trim(out);
}

bool TStrings_Padrao_ZEQ_Unificado::ContemString(std::string_view prStringOrigem,
                                                 const std::vector<std::string>& prStringsAProcurar) {
  const std::string origin = text::unicodeUpper(prStringOrigem);
  for (const auto& s : prStringsAProcurar) {
    // Empty search strings are skipped, since any text would contain them. Matching ignores case
    // through unicodeUpper on both sides.
    if (s.empty()) continue;
    if (origin.find(text::unicodeUpper(s)) != std::string::npos) return true;
  }
  return false;
}

bool TStrings_Padrao_ZEQ_Unificado::GetEndsWithStringArray(std::string_view prCompara,
                                                           const std::vector<std::string>& prArrayAComparar,
                                                           bool prIgnoreCase) {
  const std::string subject = prIgnoreCase ? text::unicodeUpper(prCompara) : std::string(prCompara);
  for (const auto& s : prArrayAComparar) {
    const std::string end = prIgnoreCase ? text::unicodeUpper(s) : s;
    // An empty entry in the array always matches, because a zero-length tail compares equal.
    if (subject.size() >= end.size() && subject.compare(subject.size() - end.size(), end.size(), end) == 0) return true;
  }
  return false;
}

TArraySplit TStrings_Padrao_ZEQ_Unificado::Split(std::string_view prTexto, char16_t prDelimitador,
                                                 bool prTiraAspasString, bool prProcuraSeparador) {
  std::u16string t = text::utf8ToUtf16(prTexto);
  if (prProcuraSeparador) maskQuotedDelimiters(t, prDelimitador);
  TArraySplit fields;
  while (!t.empty()) {
    // A field that starts at a delimiter gets padded with blanks. Example: "a;;b" gives "a", then
    // ";b" becomes " ;b ", giving " " and "b ". A trailing delimiter adds no empty last field, and
    // any "#" already in the text also comes back as the delimiter.
    if (t.front() == prDelimitador) t = u" " + t + u" ";
    std::u16string field;
    const std::size_t pos = t.find(prDelimitador);
    if (pos != std::u16string::npos) {
      field = t.substr(0, pos);
      t.erase(0, pos + 1);
    } else {
      field.swap(t);
      t.clear();
    }
    if (prTiraAspasString) field = removeAll(std::move(field), u'"');
    fields.push_back(text::utf16ToUtf8(replaceAll16(std::move(field), u'#', prDelimitador)));
  }
  return fields;
}

TArraySplit TStrings_Padrao_ZEQ_Unificado::GetQuebraLinhaCSV(std::string_view prLinha) {
  std::string line(prLinha);
  std::erase(line, '"');
  TArraySplit fields = Split(line, u';', true, true);
  // A single field means the delimiter was absent: "a\tb" gives one field at ";" and then two at
  // the tab. An empty line gives no fields and skips the fallbacks.
  if (fields.size() == 1) fields = Split(line, u'\t', true, true);
  if (fields.size() == 1) fields = Split(line, u'|', true, true);
  return fields;
}

std::string TStrings_Padrao_ZEQ_Unificado::fEncodeText(std::string_view prTexto) {
  static constexpr char16_t kLetters[] = u"áàâãäÁÀÂÃÄéèêÉÈÊËíìîïÍÌÎÏóòôõöÓÒÔÕÖúùûüÚÙÛçÇñÑ";
  static_assert(sizeof kLetters / sizeof kLetters[0] == 47, "46 letters and the terminator");
  std::string out(prTexto);
  for (std::size_t i = 0; i < 46; ++i) {
    char escape[16];
    // Builds the lower-case escape of each letter, such as the one for "é". Each escape is six
    // bytes long, which the replace call relies on.
    std::snprintf(escape, sizeof escape, "\\u00%02x", static_cast<unsigned>(kLetters[i]));
    const std::string letter = text::utf16ToUtf8(std::u16string(1, kLetters[i]));
    // The search resumes after the inserted UTF-8 letter, so the replaced text is never scanned
    // again.
    for (std::size_t pos = out.find(escape); pos != std::string::npos; pos = out.find(escape, pos + letter.size()))
      out.replace(pos, 6, letter);
  }
  return out;
}

}  // namespace zuzudid::shared
