#pragma once
// Date-times as the clients count them (text/date_time.h: days since 1899-12-30 as a double,
// the fraction being the time of day), in local time, and the "DD/MM/YYYY" form of their dates.
#include <optional>
#include <string>
#include <string_view>

#include "text/date_time.h"

namespace zuzudid::certificates {

using text::TDateTime;

// The current local date-time, in whole seconds.
TDateTime nowDateTime();

// Day, month and year of the date part, "DD/MM/YYYY".
std::string formatDate(TDateTime value);

// A date typed "DD/MM/YYYY" (digits only, a real calendar day, year 1 to 9999): its date-time
// at midnight; nullopt otherwise.
std::optional<TDateTime> parseDate(std::string_view ddmmyyyy);

}  // namespace zuzudid::certificates
