/*
 * Settings start from defaultRegionalSettings, and only what a locale supplies replaces them. The
 * LC_TIME locale named by localeNameFor is opened through Locale, and its date and time formats
 * are converted by formatFromStrftime. The LC_NUMERIC locale gives the separators. A C or POSIX
 * name opens no locale at all.
 */
#include "shared/regional_settings.h"

#include <langinfo.h>
#include <locale.h>

#include <cctype>
#include <cstdlib>

namespace zuzudid::shared {

namespace {

// The locale of one category, freed when the holder goes; null when not installed.
class Locale {
 public:
  // The locale is built with no base; it is null when the name is not installed, which loaded()
  // reports.
  Locale(int categoryMask, const std::string& name) : locale_(::newlocale(categoryMask, name.c_str(), nullptr)) {}
  ~Locale() {
    if (locale_ != nullptr) ::freelocale(locale_);
  }
  Locale(const Locale&) = delete;
  Locale& operator=(const Locale&) = delete;
  bool loaded() const { return locale_ != nullptr; }
  // Copied into a string at once, since nl_langinfo_l's text belongs to the locale object.
  std::string item(nl_item what) const { return ::nl_langinfo_l(what, locale_); }

 private:
  locale_t locale_;
};

// "C", "POSIX" and "C.<codeset>" make no regional choice.
bool isPortableLocale(const std::string& name) { return name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0; }

// Any other category gives null, and localeNameFor then checks only LC_ALL and LANG.
const char* categoryVariable(int category) {
  switch (category) {
    case LC_TIME:
      return "LC_TIME";
    case LC_NUMERIC:
      return "LC_NUMERIC";
    case LC_MONETARY:
      return "LC_MONETARY";
    case LC_COLLATE:
      return "LC_COLLATE";
    case LC_CTYPE:
      return "LC_CTYPE";
    case LC_MESSAGES:
      return "LC_MESSAGES";
    default:
      return nullptr;
  }
}

// The seconds of a time format dropped, with the separator in front of them ("HH:mm:ss" ->
// "HH:mm", "hh:mm:ss tt" -> "hh:mm tt").
std::string withoutSeconds(const std::string& format) {
  // Only the first run of s letters is removed.
  const auto s = format.find('s');
  if (s == std::string::npos) return format;
  auto end = s;
  while (end < format.size() && format[end] == 's') ++end;
  auto begin = s;
  // The character before the seconds is removed with them only when it is a separator, not a
  // letter of another field or a quote of quoted text.
  if (begin > 0 && format[begin - 1] != '\'' && !std::isalpha(static_cast<unsigned char>(format[begin - 1]))) --begin;
  return format.substr(0, begin) + format.substr(end);
}

// Letters are quoted, so that they are not read as format letters; a quote has no place.
void appendLiteral(std::string& out, char c) {
  if (c == '\'') return;
  if (std::isalpha(static_cast<unsigned char>(c))) {
    // The h in "%Hh%M" becomes 'h', giving "HH'h'mm".
    out += '\'';
    out += c;
    out += '\'';
  } else {
    out += c;
  }
}

}  // namespace

RegionalSettings defaultRegionalSettings() { return {".", ",", "M/d/yyyy", "h:mm tt", "h:mm:ss tt", "AM", "PM"}; }

RegionalSettings expectedRegionalSettings() { return {",", ".", "dd/MM/yyyy", "HH:mm", "HH:mm:ss", "", ""}; }

std::string localeNameFor(int category) {
  // LC_ALL wins over the category variable, which wins over LANG; an empty value is skipped as
  // unset.
  for (const char* variable : {"LC_ALL", categoryVariable(category), "LANG"}) {
    if (variable == nullptr) continue;
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return "C";
}

// "%d.%m.%Y" gives "dd.MM.yyyy"; "%A, %d" gives ", dd", since the weekday has no letter.
std::string formatFromStrftime(std::string_view format) {
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      appendLiteral(out, format[i]);
      continue;
    }
    // A lone % at the end is dropped.
    if (++i >= format.size()) break;
    char c = format[i];
    // Alternative digits and eras (%Ey, %Od, ...) read as the plain conversion.
    if ((c == 'E' || c == 'O') && i + 1 < format.size()) c = format[++i];
    // An E or O as the last character reaches the switch unchanged and adds nothing.
    switch (c) {
      case 'd':
        out += "dd";
        break;
      case 'e':
        out += "d";
        break;
      case 'm':
        out += "MM";
        break;
      case 'Y':
        out += "yyyy";
        break;
      case 'y':
        out += "yy";
        break;
      case 'H':
        out += "HH";
        break;
      case 'k':
        out += "H";
        break;
      case 'I':
        out += "hh";
        break;
      case 'l':
        out += "h";
        break;
      case 'M':
        out += "mm";
        break;
      case 'S':
        out += "ss";
        break;
      case 'p':
      case 'P':
        out += "tt";
        break;
      case 'D':
        out += "MM/dd/yy";
        break;
      case 'F':
        out += "yyyy-MM-dd";
        break;
      case 'T':
        out += "HH:mm:ss";
        break;
      case 'R':
        out += "HH:mm";
        break;
      case 'r':
        out += "hh:mm:ss tt";
        break;
      case 'n':
      case 't':
        out += ' ';
        break;
      case '%':
        out += '%';
        break;
      default:
        break;  // names of days and months, zones, ...: no equivalent
    }
  }
  return out;
}

RegionalSettings currentRegionalSettings() {
  RegionalSettings s = defaultRegionalSettings();
  const std::string timeName = localeNameFor(LC_TIME);
  if (!isPortableLocale(timeName)) {
    const Locale time(LC_TIME_MASK, timeName);
    if (time.loaded()) {
      const std::string date = formatFromStrftime(time.item(D_FMT));
      const std::string clock = formatFromStrftime(time.item(T_FMT));
      if (!date.empty()) s.shortDateFormat = date;
      if (!clock.empty()) {
        s.timeFormat = clock;
        // Both time formats come from T_FMT: "%H:%M:%S" gives "HH:mm:ss" and "HH:mm".
        s.shortTimeFormat = withoutSeconds(clock);
      }
      // AM and PM are taken even when empty, so a locale without them clears "AM" and "PM".
      s.amSymbol = time.item(AM_STR);
      s.pmSymbol = time.item(PM_STR);
    }
  }
  const std::string numericName = localeNameFor(LC_NUMERIC);
  if (!isPortableLocale(numericName)) {
    const Locale numeric(LC_NUMERIC_MASK, numericName);
    if (numeric.loaded()) {
      const std::string decimal = numeric.item(RADIXCHAR);
      const std::string thousands = numeric.item(THOUSEP);
      // An empty separator, as from a locale without thousands grouping, keeps the default.
      if (!decimal.empty()) s.decimalSeparator = decimal;
      if (!thousands.empty()) s.thousandSeparator = thousands;
    }
  }
  return s;
}

}  // namespace zuzudid::shared
