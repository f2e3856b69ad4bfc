/*
 * Formats and parses dates and times with the patterns and AM/PM symbols of a RegionalSettings,
 * and reads ISO 8601 text into UTC. formatDateTime expands runs of format letters and quoted text,
 * and dateToStr and dateTimeToStr apply it with the short date and time formats. strToDateTime
 * reads the parts in the order the short date format names them, using the local Scanner to skip
 * blanks and take numbers and literals. The parsers and hoursBetween treat a TDateTime as a count
 * of days whose fraction is the time of day.
 */
#include "shared/date_time_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "text/text.h"

namespace zuzudid::shared {

namespace {

// Zero-pads to the given width: 7 at width 2 gives "07". A value wider than the width is not cut.
std::string pad(int value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  return buf;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Scanner {
  std::string_view s;
  std::size_t pos = 0;
  void skipBlanks() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  }
  bool atEnd() const { return pos >= s.size(); }
  // Takes at most maxDigits digits after any leading blanks; the default of 9 keeps the value
  // within an int. Returns nullopt when no digit follows, with pos left past the blanks.
  std::optional<int> number(int maxDigits = 9) {
    skipBlanks();
    const std::size_t start = pos;
    int value = 0;
    while (pos < s.size() && isDigit(s[pos]) && static_cast<int>(pos - start) < maxDigits)
      value = value * 10 + (s[pos++] - '0');
    if (pos == start) return std::nullopt;
    return value;
  }
  bool literal(std::string_view lit) {
    skipBlanks();
    // An empty literal never matches, so an empty separator or symbol cannot count as found
    // without consuming text.
    if (lit.empty() || s.substr(pos, lit.size()) != lit) return false;
    pos += lit.size();
    return true;
  }
  bool literalIgnoreCase(std::string_view lit) {
    skipBlanks();
    if (lit.empty() || pos + lit.size() > s.size()) return false;
    if (!text::equalsIgnoreCase(s.substr(pos, lit.size()), lit)) return false;
    pos += lit.size();
    return true;
  }
};

// The separator between the parts of a short date format: its first character that is neither
// a format letter nor a quote.
std::string dateSeparator(std::string_view format) {
  for (char c : format)
    if (c != 'd' && c != 'M' && c != 'y' && c != 'g' && c != '\'' && c != ' ') return std::string(1, c);
  return "/";
}

// Only one- and two-digit years are widened; three or more digits stand as typed. The two digits
// go into the current century, then move by 100 to lie within 50 years of now. With the current
// year at B+24 (B a multiple of 100), 80 gives B+80, over 50 ahead, so B-20; 30 gives B+30.
int expandYear(int y, std::size_t digits) {
  if (digits > 2) return y;
  const int current = text::decodeDateTime(text::nowLocal()).year;
  int full = current - current % 100 + y;
  if (full < current - 50)
    full += 100;
  else if (full > current + 50)
    full -= 100;
  return full;
}

}  // namespace

std::string formatDateTime(std::string_view format, TDateTime value, const RegionalSettings& settings) {
  const text::DateTimeParts p = text::decodeDateTime(value);
  std::string out;
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    if (c == '\'') {
      const std::size_t close = format.find('\'', i + 1);
      // An unclosed quote copies the rest of the format as literal text.
      out.append(format.substr(i + 1, (close == std::string_view::npos ? format.size() : close) - i - 1));
      i = close == std::string_view::npos ? format.size() : close + 1;
      continue;
    }
    // A run of one letter acts as a single field: "dd" is a two-digit day and "d" an unpadded one.
    std::size_t run = 1;
    while (i + run < format.size() && format[i + run] == c) ++run;
    const int n = static_cast<int>(run);
    switch (c) {
      case 'd':
        out += pad(p.day, n >= 2 ? 2 : 1);
        break;
      case 'M':
        out += pad(p.month, n >= 2 ? 2 : 1);
        break;
      case 'y':
        // One y gives year % 100 unpadded ("5"), two give it zero-padded ("05"), and three or more
        // give the four-digit year.
        out += n >= 3 ? pad(p.year, 4) : n == 2 ? pad(p.year % 100, 2) : std::to_string(p.year % 100);
        break;
      case 'h':
        // 12-hour clock: hour 0 shows as 12 and hour 13 as 1.
        out += pad(p.hour % 12 == 0 ? 12 : p.hour % 12, n >= 2 ? 2 : 1);
        break;
      case 'H':
        out += pad(p.hour, n >= 2 ? 2 : 1);
        break;
      case 'm':
        out += pad(p.minute, n >= 2 ? 2 : 1);
        break;
      case 's':
        out += pad(p.second, n >= 2 ? 2 : 1);
        break;
      case 't': {
        const std::string& symbol = p.hour < 12 ? settings.amSymbol : settings.pmSymbol;
        // A single t gives only the first character of the symbol.
        out += n >= 2 ? symbol : symbol.substr(0, 1);
        break;
      }
      default:
        // Any other character is copied as it stands, however often it repeats.
        out.append(run, c);
        break;
    }
    i += run;
  }
  // A format that ends in an empty AM/PM symbol leaves a trailing blank behind.
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string dateToStr(TDateTime value, const RegionalSettings& settings) {
  return formatDateTime(settings.shortDateFormat, value, settings);
}

std::string dateTimeToStr(TDateTime value, const RegionalSettings& settings) {
  const text::DateTimeParts p = text::decodeDateTime(value);
  std::string out = dateToStr(value, settings);
  // The time is added only when some part of it is nonzero, so exact midnight prints the date
  // alone.
  if (p.hour != 0 || p.minute != 0 || p.second != 0 || p.millisecond != 0)
    out += " " + formatDateTime(settings.timeFormat, value, settings);
  return out;
}

std::optional<TDateTime> strToDateTime(std::string_view text, const RegionalSettings& settings) {
  Scanner sc{text};
  const std::string sep = dateSeparator(settings.shortDateFormat);
  const std::string& f = settings.shortDateFormat;
  // Only the first occurrence of each letter sets the order. A format lacking any one of d, M and
  // y falls back to month, day, year.
  const std::size_t pd = f.find('d'), pm = f.find('M'), py = f.find('y');
  // The order of day, month and year in the format.
  std::vector<char> order;
  {
    std::vector<std::pair<std::size_t, char>> found;
    if (pd != std::string::npos) found.emplace_back(pd, 'd');
    if (pm != std::string::npos) found.emplace_back(pm, 'M');
    if (py != std::string::npos) found.emplace_back(py, 'y');
    std::sort(found.begin(), found.end());
    for (auto& [pos, c] : found) order.push_back(c);
    if (order.size() != 3) order = {'M', 'd', 'y'};
  }
  int values[3] = {0, 0, 0};
  std::size_t digits[3] = {0, 0, 0};
  int count = 0;
  // Reads up to three numbers of at most four digits, each after the first preceded by the
  // format's separator; a missing separator ends the date.
  for (; count < 3; ++count) {
    if (count > 0 && !sc.literal(sep)) break;
    sc.skipBlanks();
    const std::size_t start = sc.pos;
    const auto n = sc.number(4);
    if (!n) return std::nullopt;
    values[count] = *n;
    digits[count] = sc.pos - start;
  }
  // Two numbers mean the year was left out: with "dd/MM/yyyy", "25/12" is day 25, month 12 of the
  // current year, and that year is not passed through expandYear.
  if (count < 2) return std::nullopt;
  text::DateTimeParts p;
  p.year = text::decodeDateTime(text::nowLocal()).year;
  std::size_t yearDigits = 4;
  for (int i = 0, slot = 0; i < 3; ++i) {
    // slot walks the numbers read while i walks the format order, so when the year is skipped the
    // remaining values still land in the right fields.
    if (count == 2 && order[static_cast<std::size_t>(i)] == 'y') continue;
    const char which = order[static_cast<std::size_t>(i)];
    const int v = values[slot];
    if (which == 'd')
      p.day = v;
    else if (which == 'M')
      p.month = v;
    else {
      p.year = v;
      yearDigits = digits[slot];
    }
    ++slot;
  }
  if (count == 3) p.year = expandYear(p.year, yearDigits);
  sc.skipBlanks();
  // Anything after the date must be a time of hours:minutes, with optional :seconds and
  // .milliseconds, then an optional AM/PM marker and nothing else.
  if (!sc.atEnd()) {
    const auto h = sc.number(2);
    if (!h || !sc.literal(":")) return std::nullopt;
    const auto m = sc.number(2);
    if (!m) return std::nullopt;
    p.hour = *h;
    p.minute = *m;
    if (sc.literal(":")) {
      const auto s = sc.number(2);
      if (!s) return std::nullopt;
      p.second = *s;
      if (sc.literal(".")) {
        const auto z = sc.number(3);
        if (!z) return std::nullopt;
        p.millisecond = *z;
      }
    }
    const std::string am = settings.amSymbol.empty() ? "AM" : settings.amSymbol;
    const std::string pm12 = settings.pmSymbol.empty() ? "PM" : settings.pmSymbol;
    // Both the configured symbols and the English AM/PM are accepted. With a marker the hour must
    // be 1..12: 12 AM becomes 0, 3 PM becomes 15, and 12 PM stays 12.
    if (sc.literalIgnoreCase(am) || sc.literalIgnoreCase("AM")) {
      if (p.hour < 1 || p.hour > 12) return std::nullopt;
      if (p.hour == 12) p.hour = 0;
    } else if (sc.literalIgnoreCase(pm12) || sc.literalIgnoreCase("PM")) {
      if (p.hour < 1 || p.hour > 12) return std::nullopt;
      if (p.hour != 12) p.hour += 12;
    }
    sc.skipBlanks();
    if (!sc.atEnd()) return std::nullopt;
  }
  return text::encodeDateTime(p);
}

std::optional<TDateTime> iso8601ToUtc(std::string_view t) {
  Scanner sc{t};
  // Unlike Scanner::number, fixed takes exactly n digits and skips no blanks.
  auto fixed = [&sc](std::size_t n) -> std::optional<int> {
    if (sc.pos + n > sc.s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!isDigit(sc.s[sc.pos + i])) return std::nullopt;
      v = v * 10 + (sc.s[sc.pos + i] - '0');
    }
    sc.pos += n;
    return v;
  };
  auto take = [&sc](char c) {
    if (sc.pos < sc.s.size() && sc.s[sc.pos] == c) {
      ++sc.pos;
      return true;
    }
    return false;
  };
  text::DateTimeParts p;
  const auto y = fixed(4);
  if (!y || !take('-')) return std::nullopt;
  const auto mo = fixed(2);
  if (!mo || !take('-')) return std::nullopt;
  const auto d = fixed(2);
  if (!d) return std::nullopt;
  p.year = *y;
  p.month = *mo;
  p.day = *d;
  int offsetMinutes = 0;
  // A date alone is read as midnight; a time may follow either a T or a blank.
  if (take('T') || take(' ')) {
    const auto h = fixed(2);
    if (!h || !take(':')) return std::nullopt;
    const auto mi = fixed(2);
    if (!mi) return std::nullopt;
    p.hour = *h;
    p.minute = *mi;
    if (take(':')) {
      const auto s = fixed(2);
      if (!s) return std::nullopt;
      p.second = *s;
      if (take('.') || take(',')) {
        // Any number of fraction digits is read, but scale reaches zero after the third, so ".5"
        // gives 500 ms and ".123456" gives 123.
        int ms = 0, scale = 100;
        std::size_t n = 0;
        while (sc.pos < sc.s.size() && isDigit(sc.s[sc.pos])) {
          ms += (sc.s[sc.pos++] - '0') * scale;
          scale /= 10;
          ++n;
        }
        if (n == 0) return std::nullopt;
        p.millisecond = ms;
      }
    }
    // Both Z and no offset at all mean UTC. An offset's colon and minutes are optional, so "+03"
    // is 180 minutes.
    if (take('Z')) {
    } else if (sc.pos < sc.s.size() && (sc.s[sc.pos] == '+' || sc.s[sc.pos] == '-')) {
      const int sign = sc.s[sc.pos++] == '-' ? -1 : 1;
      const auto oh = fixed(2);
      if (!oh) return std::nullopt;
      take(':');
      const auto om = fixed(2);
      offsetMinutes = sign * (*oh * 60 + om.value_or(0));
    }
  }
  if (sc.pos != sc.s.size()) return std::nullopt;
  const auto local = text::encodeDateTime(p);
  if (!local) return std::nullopt;
  // The offset is taken back out in days: 10:00+03:00 is 10:00 less 180/1440 = 0.125 days, which
  // gives 07:00 UTC.
  return *local - offsetMinutes / 1440.0;
}

long long hoursBetween(TDateTime a, TDateTime b) {
  // Whole hours between the two values, rounded down, in either order. The 1e-9 absorbs rounding
  // in the day fraction, so a gap of exactly 0.125 days counts as 3 hours even when the product
  // comes out just under 3.
  return static_cast<long long>(std::floor(std::fabs(a - b) * 24.0 + 1e-9));
}

}  // namespace zuzudid::shared
