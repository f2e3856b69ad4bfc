#pragma once
// Date-times as the clients count them: days since 1899-12-30 as a double, the fraction being
// the time of day, in local time.
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zuzudid::certificates {

using TDateTime = double;

// A moment (seconds since the Unix epoch) as a local date-time.
TDateTime localDateTime(std::time_t moment);

// The current local date-time.
TDateTime nowDateTime();

// Day, month and year of the date part, "DD/MM/YYYY".
std::string formatDate(TDateTime value);

// A date typed "DD/MM/YYYY" (digits only, a real calendar day, year 1 to 9999): its date-time
// at midnight; nullopt otherwise.
std::optional<TDateTime> parseDate(std::string_view ddmmyyyy);

} // namespace zuzudid::certificates
