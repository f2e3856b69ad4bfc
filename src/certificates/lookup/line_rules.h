#pragma once
// Text rules of the list and info lines: the common name cut, the document digits read from
// an alternative name's multi-line text, and the two date forms. Positions count UTF-16 units
// from 1, as the clients count them.
#include <ctime>
#include <string>
#include <string_view>

namespace zuzudid::certificates {

// ExtrairNomeCN: with p the position of the first "CN=" and c that of the first ",", the
// c - 4 characters from position p + 3 (cut at the end); "" when c - 4 is not positive.
std::string ExtrairNomeCN(std::string_view subject);

// The digits of a multi-line alternative-name text: the first line holding "2.16.76.1.3.3",
// from position 25, at most 100 characters, blanks removed, every second character (positions
// 2, 4, ...). With cpfToo and no such CNPJ line: the first line holding "2.16.76.1.3.1", from
// position 50, at most 32 characters, the same way. "" when there is no such line.
std::string documentDigitsFromText(std::string_view text, bool cpfToo);

// Date separator of a locale: the first character of its date format (LC_TIME, D_FMT) that
// is not part of a conversion; "/" when the format has none or the locale cannot be loaded.
// "" names the process's own locale as the environment gives it (LC_ALL, LC_TIME, LANG).
// Thread-safe: the process's global locale is neither used nor changed.
std::string dateSeparatorOf(const std::string& localeName);
// The separator of the locale the service runs under (dateSeparatorOf("")).
std::string serviceDateSeparator();

// The local date of a moment: "DD" sep "MM" sep "YYYY" (list line) and "YYYYMMDD" (info line).
std::string listLineDate(std::time_t moment, std::string_view separator);
std::string infoLineDate(std::time_t moment);

}  // namespace zuzudid::certificates
