#pragma once
// Date-times as the clients and the family's programs count them: days since 1899-12-30 as a
// double, the fraction being the time of day. Before that day the fraction still counts forward
// from midnight (-1.25 is 1899-12-29 06:00).
#include <ctime>
#include <optional>

namespace zuzudid::text {

using TDateTime = double;

struct DateTimeParts {
  int year = 1899, month = 12, day = 30;
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// nullopt when a part is out of range (year 1-9999, month 1-12, a real day, hour 0-23, ...).
std::optional<TDateTime> encodeDateTime(const DateTimeParts& parts);
// The parts of a date-time, to the nearest millisecond.
DateTimeParts decodeDateTime(TDateTime value);

// A moment (seconds since the Unix epoch) as a local date-time, with the given milliseconds.
TDateTime localDateTime(std::time_t moment, int millisecond = 0);
// The current local date-time, to the millisecond.
TDateTime nowLocal();

// Seconds since the Unix epoch (UTC) as a UTC date-time and back.
TDateTime fromUnixTime(std::time_t seconds);
std::time_t toUnixTime(TDateTime utc);

}  // namespace zuzudid::text
