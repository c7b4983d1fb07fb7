#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/clock.hpp"

namespace tolvar {

// Renders a UTC time as "%a, %d %b %Y %H:%M:%S GMT" (English names, the
// sub-second part cut off), also for times before 1970.
std::string format_http_date(TimePoint time);

// Reads exactly the format above: English three-letter names (case-sensitive),
// two-digit day, hour, minute and second, four-digit year, a weekday that
// matches the date, a day that exists in its month. Anything else: nullopt.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

}  // namespace tolvar
