#pragma once
// Date-times as the family's programs keep them (days since 1899-12-30 as a double, the
// fraction being the time of day) and their text under regional settings, whose format
// strings use the Windows letters: d dd M MM yy yyyy h hh H HH m mm s ss t tt, '...' literals.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "shared/regional_settings.h"
#include "text/date_time.h"

namespace zuzudid::shared {

// The date-time itself, its parts, the current local time and Unix time are in text/date_time.h;
// TDateTime is the type of the family's records.
using text::TDateTime;

// One value through a format string.
std::string formatDateTime(std::string_view format, TDateTime value, const RegionalSettings& settings);
// The short date; DateTimeToStr: short date and long time, the time left out at midnight.
std::string dateToStr(TDateTime value, const RegionalSettings& settings);
std::string dateTimeToStr(TDateTime value, const RegionalSettings& settings);
// StrToDateTime: a date in the order of the short date format with its separator (a missing
// year is the current one; two-digit years fall within 50 years of now), optionally followed
// by a time "h:m[:s[.ms]]" with an optional AM/PM symbol. nullopt when the text is no such thing.
std::optional<TDateTime> strToDateTime(std::string_view text, const RegionalSettings& settings);

// An ISO 8601 date-time ("2024-05-01T10:20:30.5-03:00"; without a zone it is UTC) as UTC.
std::optional<TDateTime> iso8601ToUtc(std::string_view text);

// Whole hours between two date-times, whatever their order.
long long hoursBetween(TDateTime a, TDateTime b);

}  // namespace zuzudid::shared
