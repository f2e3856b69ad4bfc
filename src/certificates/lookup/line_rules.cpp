/*
 * Builds the text pieces of the list and info lines: it cuts the common name out of a subject,
 * reads document digits from the multi-line alternative-name text that formatExtension produces,
 * finds a locale's date separator and renders local dates. Digit reading finds the first line
 * holding a marker, copies a window of it, drops blanks and keeps every second character. Dates go
 * through localtime_r, so a moment it cannot convert throws.
 */
#include "certificates/lookup/line_rules.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "text/text.h"

namespace zuzudid::certificates {

namespace {

// Copy(line, from, count), blanks removed, then the characters at positions 2, 4, 6, ...
std::string everySecondCharacter(std::string_view line, std::ptrdiff_t from, std::ptrdiff_t count) {
  // Example: if the copied window is "1 2 3 4", it packs to "1234", and indices 1 and 3 are kept,
  // giving "24".
  std::u16string cut = text::utf8ToUtf16(text::utf16Copy(line, from, count));
  std::u16string packed;
  for (char16_t c : cut)
    if (c != u' ') packed += c;
  std::u16string kept;
  for (std::size_t i = 1; i < packed.size(); i += 2) kept += packed[i];
  return text::utf16ToUtf8(kept);
}

std::string digitsOfFirstLine(const std::vector<std::string_view>& lines, std::string_view marker, std::ptrdiff_t from,
                              std::ptrdiff_t count) {
  // Only the first line holding the marker is read, even when its window yields no characters.
  for (std::string_view line : lines)
    if (line.find(marker) != std::string_view::npos) return everySecondCharacter(line, from, count);
  return {};
}

// Length of the UTF-8 sequence that starts with byte c.
std::size_t utf8Width(unsigned char c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  // A continuation or invalid lead byte counts as width 1; substr stops at the string's end, so a
  // truncated sequence is cut short.
  return 1;
}

// The first literal character of a strftime format ("%d/%m/%Y" -> "/").
std::string firstLiteral(std::string_view format) {
  std::size_t i = 0;
  while (i < format.size()) {
    // Trace "%d/%m/%Y": "%" is at 0 and the conversion "d" at 1, so "/" at 2 is returned.
    if (format[i] != '%') {
      std::size_t width = utf8Width(static_cast<unsigned char>(format[i]));
      return std::string(format.substr(i, width));
    }
    ++i;  // the conversion: flags, width, E/O modifier, then its letter
    while (i < format.size() && (format[i] == '_' || format[i] == '-' || format[i] == '0' || format[i] == '^' ||
                                 format[i] == '#' || format[i] == '+'))
      ++i;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
    if (i < format.size() && (format[i] == 'E' || format[i] == 'O')) ++i;
    if (i >= format.size()) break;
    char conversion = format[i++];
    if (conversion == '%') return "%";
    if (conversion == 'D') return "/";  // %m/%d/%y
    if (conversion == 'F') return "-";  // %Y-%m-%d
  }
  // Reached when every character belongs to a conversion or the format ends inside one.
  return "/";
}

}  // namespace

std::string ExtrairNomeCN(std::string_view subject) {
  const auto p = static_cast<std::ptrdiff_t>(text::utf16Pos("CN=", subject));
  const auto c = static_cast<std::ptrdiff_t>(text::utf16Pos(",", subject));
  // Example, counting from 1: "CN=Ana, C=BR" has "CN=" at 1 and "," at 7, so 3 characters from
  // position 4 give "Ana".
  if (c - 4 <= 0) return {};
  return text::utf16Copy(subject, p + 3, c - 4);
}

std::string documentDigitsFromText(std::string_view text, bool cpfToo) {
  std::vector<std::string_view> lines = text::splitLines(text);
  // The CNPJ line is tried first; the CPF line is read only when that gives nothing and cpfToo
  // holds.
  std::string digits = digitsOfFirstLine(lines, "2.16.76.1.3.3", 25, 100);
  if (digits.empty() && cpfToo) digits = digitsOfFirstLine(lines, "2.16.76.1.3.1", 50, 32);
  return digits;
}

std::string dateSeparatorOf(const std::string& localeName) {
  locale_t locale = ::newlocale(LC_TIME_MASK, localeName.c_str(), static_cast<locale_t>(nullptr));
  if (!locale) return "/";
  // nl_langinfo_l returns text owned by the locale, so firstLiteral copies it into a string before
  // freelocale runs.
  std::string separator = firstLiteral(::nl_langinfo_l(D_FMT, locale));
  ::freelocale(locale);
  return separator;
}

std::string serviceDateSeparator() { return dateSeparatorOf(""); }

namespace {

std::tm localDate(std::time_t moment) {
  std::tm local{};
  // localtime_r fails for moments it cannot convert; the throw reaches the caller, and
  // GetListaCertificados logs and skips that certificate.
  if (!::localtime_r(&moment, &local)) throw std::runtime_error("data fora do intervalo representável");
  return local;
}

}  // namespace

std::string listLineDate(std::time_t moment, std::string_view separator) {
  std::tm local = localDate(moment);
  char day[16], month[16], year[16];
  // tm_mon counts from 0 and tm_year from 1900, so both are shifted; %02d pads a day of 5 to "05".
  std::snprintf(day, sizeof day, "%02d", local.tm_mday);
  std::snprintf(month, sizeof month, "%02d", local.tm_mon + 1);
  std::snprintf(year, sizeof year, "%04d", local.tm_year + 1900);
  std::string out = day;
  out += separator;
  out += month;
  out += separator;
  out += year;
  return out;
}

std::string infoLineDate(std::time_t moment) {
  std::tm local = localDate(moment);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return buffer;
}

}  // namespace zuzudid::certificates
