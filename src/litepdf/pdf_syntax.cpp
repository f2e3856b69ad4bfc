/*
 * Writes the small pieces of PDF syntax the library emits by hand: escaped literal strings, text
 * strings, names, hexadecimal, dates and dictionaries built from already serialised values. Text
 * strings are chosen per input: printable ASCII stays a literal, anything else becomes UTF-16BE
 * with a byte order mark, in hex. Dates convert between seconds since 1970 and civil fields with
 * whole-day arithmetic, so no C library time zone is involved except in localUtcOffsetMinutes.
 * DictWriter keeps entries in insertion order, and open() lets a caller append further entries
 * before the closing ">>".
 */
#include "litepdf/pdf_syntax.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace zuzudid::litepdf {

std::string pdfLiteralString(std::string_view bytes) {
  std::string out = "(";
  for (const unsigned char c : bytes) {
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += ')';
  return out;
}

namespace {
bool printableAscii(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= 0x20 && c < 0x7F; });
}
}  // namespace

std::string pdfTextBytes(std::u16string_view text) {
  // Plain ASCII keeps one byte per character, which is safe only because the check above ruled out
  // any value from 0x7F up.
  if (printableAscii(text)) return std::string(text.begin(), text.end());
  std::string out = "\xFE\xFF";
  for (const char16_t c : text) {
    out += static_cast<char>(c >> 8);
    out += static_cast<char>(c & 0xFF);
  }
  return out;
}

std::string pdfTextString(std::u16string_view text) {
  const std::string bytes = pdfTextBytes(text);
  if (printableAscii(text)) return pdfLiteralString(bytes);
  // The hex form holds the byte order mark too, so "é" (U+00E9) becomes "<FEFF00E9>".
  return "<" + hexUpper(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) + ">";
}

std::string pdfName(std::string_view bytes) {
  std::string out = "/";
  static const std::string_view delimiters = "()<>[]{}/%#";
  for (const unsigned char c : bytes) {
    // Blanks, bytes outside printable ASCII, delimiters and '#' itself become #xx, so "A B" gives
    // "/A#20B".
    if (c <= 0x20 || c >= 0x7F || delimiters.find(static_cast<char>(c)) != std::string_view::npos) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "#%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string hexUpper(const unsigned char* bytes, std::size_t len) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.resize(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return out;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so February is the last month and a leap day falls at the year's end;
  // for 1970-01-01, y becomes 1969, doy 306, and the result is exactly 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Rounds toward minus infinity, so -1 second gives day -1 and a rest of 86399, that is
  // 1969-12-31 23:59:59, rather than a negative hour.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

CivilTime civilFromSeconds(std::int64_t seconds) {
  const std::int64_t days = floorDiv(seconds, 86400);
  const std::int64_t rest = seconds - days * 86400;
  CivilTime t{};
  unsigned m = 0, d = 0;
  civilFromDays(days, t.year, m, d);
  t.month = static_cast<int>(m);
  t.day = static_cast<int>(d);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

std::int64_t secondsFromCivil(const CivilTime& t) {
  return daysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * 86400 + t.hour * 3600 +
         t.minute * 60 + t.second;
}

std::string pdfDate(std::int64_t seconds, int utcOffsetMinutes) {
  const CivilTime t = civilFromSeconds(seconds);
  // Years outside 0..9999 cannot be written in the four digits the format has.
  const std::int64_t year = std::clamp<std::int64_t>(t.year, 0, 9999);
  char buf[48];
  std::snprintf(buf, sizeof buf, "D:%04lld%02d%02d%02d%02d%02d", static_cast<long long>(year), t.month, t.day, t.hour,
                t.minute, t.second);
  std::string text = buf;
  // An offset of -180 minutes gives "-03'00'"; only an offset of exactly zero is written as "Z".
  if (utcOffsetMinutes == 0) return text + "Z";
  const int magnitude = utcOffsetMinutes < 0 ? -utcOffsetMinutes : utcOffsetMinutes;
  // The % 100 keeps the hour field at two digits even for an out-of-range offset.
  std::snprintf(buf, sizeof buf, "%c%02d'%02d'", utcOffsetMinutes < 0 ? '-' : '+', magnitude / 60 % 100,
                magnitude % 60);
  return text + buf;
}

int localUtcOffsetMinutes(std::int64_t wallClockSeconds) {
  const CivilTime t = civilFromSeconds(wallClockSeconds);
  std::tm local{};
  // The year is clamped as in pdfDate so the tm_year value stays in int range for mktime.
  local.tm_year = static_cast<int>(std::clamp<std::int64_t>(t.year, 0, 9999) - 1900);
  local.tm_mon = t.month - 1;
  local.tm_mday = t.day;
  local.tm_hour = t.hour;
  local.tm_min = t.minute;
  local.tm_sec = t.second;
  local.tm_isdst = -1;  // as the zone's rules had it on that day
  const std::time_t moment = std::mktime(&local);
  // When mktime cannot place the time, the offset is taken as zero, so the date is written with
  // "Z".
  if (moment == static_cast<std::time_t>(-1)) return 0;
  // The wall clock read back for that moment, counted as if it were UTC, less the moment.
  return static_cast<int>((static_cast<std::int64_t>(timegm(&local)) - static_cast<std::int64_t>(moment)) / 60);
}

bool parsePdfDate(std::string_view text, std::int64_t& seconds) {
  // Fields missing at the end take their fallbacks, so "D:2024" means 1 January 2024 00:00:00.
  if (text.substr(0, 2) == "D:") text.remove_prefix(2);
  auto digits = [&](std::size_t pos, std::size_t n, int fallback, int& out) {
    if (text.size() < pos + n) {
      out = fallback;
      return true;
    }
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') {
        // A time-zone suffix may start right after any complete field.
        if (i == pos && (text[i] == 'Z' || text[i] == '+' || text[i] == '-' || text[i] == '\'')) {
          out = fallback;
          // Truncating the text makes every later field fall back too: "D:20240315Z" gives day 15
          // and midnight.
          text = text.substr(0, pos);
          return true;
        }
        return false;
      }
      v = v * 10 + (text[i] - '0');
    }
    out = v;
    return true;
  };
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  if (text.size() < 4 || !digits(0, 4, 0, year)) return false;
  if (!digits(4, 2, 1, month) || !digits(6, 2, 1, day) || !digits(8, 2, 0, hour) || !digits(10, 2, 0, minute) ||
      !digits(12, 2, 0, second)) {
    return false;
  }
  // Day is checked only against 31, not against the length of the month.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;
  seconds = secondsFromCivil(CivilTime{year, month, day, hour, minute, second});
  return true;
}

DictWriter::DictWriter(QPDFObjectHandle dict, const ValueText& valueText) {
  // Entries start in the order qpdf's map gives them, and set() on an existing key keeps that
  // key's position.
  for (auto& [key, value] : dict.getDictAsMap()) {
    // getDictAsMap keys carry their leading slash.
    entries_.emplace_back(key.substr(1), valueText ? valueText(value) : value.unparse());
  }
}

void DictWriter::set(const std::string& key, std::string serialisedValue) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(serialisedValue);
      return;
    }
  }
  entries_.emplace_back(key, std::move(serialisedValue));
}

void DictWriter::remove(const std::string& key) {
  // Removes every entry with this key, so a dictionary that arrived with duplicates loses all of
  // them.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; }),
                 entries_.end());
}

std::string DictWriter::open() const {
  std::string out = "<<";
  for (const auto& [key, value] : entries_) {
    out += pdfName(key);
    out += ' ';
    out += value;
    out += ' ';
  }
  return out;
}

std::string DictWriter::str() const { return open() + ">>"; }

std::string pdfRef(int num, int gen) { return std::to_string(num) + " " + std::to_string(gen) + " R"; }

}  // namespace zuzudid::litepdf
