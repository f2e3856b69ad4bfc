#include "certificates/core/date_time.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace zuzudid::certificates {

TDateTime nowDateTime() { return text::localDateTime(std::time(nullptr)); }

std::string formatDate(TDateTime value) {
  // The date part of a negative value is its integral part (the fraction is the time of day).
  const text::DateTimeParts p = text::decodeDateTime(std::trunc(value));
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d/%02d/%04d", p.day, p.month, p.year);
  return buffer;
}

std::optional<TDateTime> parseDate(std::string_view ddmmyyyy) {
  const std::string_view s = ddmmyyyy;
  if (s.size() != 10 || s[2] != '/' || s[5] != '/') return std::nullopt;
  auto number = [&](std::size_t from, std::size_t count) -> int {
    int v = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  text::DateTimeParts p;
  p.day = number(0, 2);
  p.month = number(3, 2);
  p.year = number(6, 4);
  return text::encodeDateTime(p);
}

}  // namespace zuzudid::certificates
