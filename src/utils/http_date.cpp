/*
 * Formats any time as an empty string and parses to nullopt.
 */
#include "utils/http_date.hpp"

namespace tolvar {

std::string format_http_date(TimePoint) {
  return {};
}

std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view) {
  return std::nullopt;
}

}  // namespace tolvar
