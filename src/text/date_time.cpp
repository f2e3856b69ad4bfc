/*
 * Converts between calendar parts and the day-count double that starts at 1899-12-30, using
 * std::chrono's civil calendar for the date arithmetic. compose builds the double from a checked
 * date and a time of day; encodeDateTime and localDateTime feed it, and decodeDateTime reverses it
 * by splitting off whole days and rounding the fraction to milliseconds.
 */
#include "text/date_time.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zuzudid::text {
namespace {

using namespace std::chrono;

constexpr double kMsPerDay = 86400000.0;
constexpr sys_days kEpoch = sys_days{year{1899} / December / 30};

TDateTime compose(const year_month_day& ymd, int hour, int minute, int second, int millisecond) {
  const double days = static_cast<double>((sys_days{ymd} - kEpoch).count());
  const double ms = ((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond;
  // Before the epoch the time of day is subtracted, so the fraction's size is still the time after
  // midnight: 1899-12-29 06:00 has days = -1 and a fraction of 0.25, giving -1.25.
  return days >= 0 ? days + ms / kMsPerDay : days - ms / kMsPerDay;
}

}  // namespace

std::optional<TDateTime> encodeDateTime(const DateTimeParts& p) {
  // Parts are checked while still int because month{} and day{} take unsigned and a negative would
  // wrap; ok() then rejects days the month lacks, such as February 30.
  if (p.month < 1 || p.month > 12 || p.day < 1 || p.year < 1 || p.year > 9999) return std::nullopt;
  const year_month_day ymd{year{p.year}, month{static_cast<unsigned>(p.month)}, day{static_cast<unsigned>(p.day)}};
  if (!ymd.ok()) return std::nullopt;
  if (p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 || p.second < 0 || p.second > 59 ||
      p.millisecond < 0 || p.millisecond > 999)
    return std::nullopt;
  return compose(ymd, p.hour, p.minute, p.second, p.millisecond);
}

DateTimeParts decodeDateTime(TDateTime value) {
  const double whole = std::trunc(value);
  // fabs reads a negative value's fraction as time after midnight too, mirroring compose.
  long long ms = std::llround(std::fabs(value - whole) * kMsPerDay);
  long long dayCount = static_cast<long long>(whole);
  // Rounding can reach a whole day (0.99999999999 gives 86400000 ms); that day is carried away
  // from zero so hour stays 0..23.
  if (ms >= 86400000LL) {
    ms -= 86400000LL;
    dayCount += value >= 0 ? 1 : -1;
  }
  const year_month_day ymd{kEpoch + days{dayCount}};
  DateTimeParts p;
  p.year = static_cast<int>(ymd.year());
  p.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  p.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  return p;
}

TDateTime localDateTime(std::time_t moment, int millisecond) {
  std::tm local{};
  ::localtime_r(&moment, &local);
  const year_month_day ymd{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                           day{static_cast<unsigned>(local.tm_mday)}};
  // A leap second counts as the last second of its minute.
  return compose(ymd, local.tm_hour, local.tm_min, std::min(local.tm_sec, 59), millisecond);
}

TDateTime nowLocal() {
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  return localDateTime(system_clock::to_time_t(now), static_cast<int>(ms));
}

// 1970-01-01 lies 25569 days after 1899-12-30, so 86400 seconds gives 25570.0; toUnixTime rounds
// back to whole seconds.
TDateTime fromUnixTime(std::time_t seconds) { return 25569.0 + static_cast<double>(seconds) / 86400.0; }

std::time_t toUnixTime(TDateTime utc) { return static_cast<std::time_t>(std::llround((utc - 25569.0) * 86400.0)); }

}  // namespace zuzudid::text
