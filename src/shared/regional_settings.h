#pragma once
// The machine's regional settings (number, date and time formats), read from the locale of
// this process's environment as the C library resolves it: LC_TIME gives the date and time
// formats and the AM/PM symbols, LC_NUMERIC the decimal and thousands separators, each
// overridden by LC_ALL and falling back to LANG (a systemd service gets the machine's LANG
// from /etc/default/locale). pt_BR gives dd/MM/yyyy, HH:mm:ss and "," decimals.
//
// A category in the C/POSIX locale (no regional choice made) or in a locale that is not
// installed gives the defaults of the table below, as when the system gives none. Formats use
// the letters of the family's format strings: d dd M MM yy yyyy h hh H HH m mm s ss tt.
#include <string>
#include <string_view>

namespace zuzudid::shared {

struct RegionalSettings {
  std::string decimalSeparator;
  std::string thousandSeparator;
  std::string shortDateFormat;
  std::string shortTimeFormat;
  std::string timeFormat;
  std::string amSymbol;
  std::string pmSymbol;
  bool operator==(const RegionalSettings&) const = default;
};

// What is assumed when nothing is set: ".", ",", "M/d/yyyy", "h:mm tt", "h:mm:ss tt", "AM", "PM".
RegionalSettings defaultRegionalSettings();
// What the family's programs expect: ",", ".", "dd/MM/yyyy", "HH:mm", "HH:mm:ss", "", "".
RegionalSettings expectedRegionalSettings();

// The settings now in force for this process (read afresh on every call).
RegionalSettings currentRegionalSettings();

// A strftime format ("%d/%m/%Y") in the family's letters ("dd/MM/yyyy"); conversions without
// an equivalent are left out, letters of the text are quoted.
std::string formatFromStrftime(std::string_view format);

// The name of the locale in force for one category (LC_TIME, LC_NUMERIC, ...) by the POSIX
// rule: LC_ALL, else LC_<category>, else LANG, else "C" (empty values count as unset).
std::string localeNameFor(int category);

}  // namespace zuzudid::shared
