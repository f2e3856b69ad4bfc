#include "certificates/core/date_time.h"

#include <cmath>
#include <cstdio>

namespace zuzudid::certificates {

namespace {

// Days from 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (long long)doe - 719468;
}

void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = (long long)yoe + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

const long long kEpochOffset = daysFromCivil(1899, 12, 30);  // 1899-12-30 in Unix days

} // namespace

TDateTime localDateTime(std::time_t moment) {
  std::tm local{};
  ::localtime_r(&moment, &local);
  long long days = daysFromCivil(local.tm_year + 1900LL, unsigned(local.tm_mon + 1), unsigned(local.tm_mday)) - kEpochOffset;
  double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
  return double(days) + seconds / 86400.0;
}

TDateTime nowDateTime() {
  return localDateTime(std::time(nullptr));
}

std::string formatDate(TDateTime value) {
  // The date part of a negative value is its integral part (the fraction is the time of day).
  long long days = (long long)std::trunc(value);
  long long y;
  unsigned m, d;
  civilFromDays(days + kEpochOffset, y, m, d);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02u/%02u/%04lld", d, m, y);
  return buffer;
}

std::optional<TDateTime> parseDate(std::string_view text) {
  if (text.size() != 10 || text[2] != '/' || text[5] != '/') return std::nullopt;
  auto number = [&](std::size_t from, std::size_t count) -> long long {
    long long v = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  long long d = number(0, 2), m = number(3, 2), y = number(6, 4);
  if (d < 1 || m < 1 || m > 12 || y < 1) return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  long long last = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  if (d > last) return std::nullopt;
  return double(daysFromCivil(y, unsigned(m), unsigned(d)) - kEpochOffset);
}

} // namespace zuzudid::certificates
