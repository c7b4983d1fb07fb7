/*
 * Turns the value of a Range header into a decision: send the whole document, refuse, or send one
 * slice. Text that does not parse falls back to the default decision, while a well-formed range
 * that selects no byte is refused. The length is consulted only after parsing, so a syntax error
 * takes precedence over a position past the end.
 */
#include "http/byte_range.hpp"

#include <limits>
#include <optional>

#include "http/http_date.hpp"
#include "lib/ascii.hpp"

namespace tolvar {

namespace {

// Decimal digits as a number, saturated at the largest value (a position
// beyond every file); nullopt when empty or not all digits.
std::optional<std::uint64_t> digits_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so value * 10 + digit cannot wrap. Once saturated, more digits
    // keep the maximum, but a later non-digit still gives nullopt.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      value = std::numeric_limits<std::uint64_t>::max();
    } else {
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace

RangeDecision decide_range(std::string_view range, std::uint64_t length) {
  using Kind = RangeDecision::Kind;
  const std::size_t equals = range.find('=');
  if (equals == std::string_view::npos ||
      !equals_ignoring_case(trim_blanks(range.substr(0, equals)), "bytes")) {
    return {};
  }
  const std::string_view range_set = trim_blanks(range.substr(equals + 1));
  if (range_set.find(',') != std::string_view::npos) return {};
  const std::size_t dash = range_set.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view first_text = range_set.substr(0, dash);
  const std::string_view last_text = range_set.substr(dash + 1);

  if (first_text.empty()) {
    const std::optional<std::uint64_t> suffix = digits_value(last_text);
    if (!suffix) return {};
    if (*suffix == 0 || length == 0) return {Kind::unsatisfiable};
    // With length 200, "-50" gives 150 to 199 and "-500" gives 0 to 199. Length 0 has already
    // returned, so length - 1 cannot wrap.
    return {Kind::slice, *suffix >= length ? 0 : length - *suffix, length - 1};
  }
  const std::optional<std::uint64_t> first = digits_value(first_text);
  if (!first) return {};
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!last_text.empty()) {
    const std::optional<std::uint64_t> given = digits_value(last_text);
    if (!given || *given < *first) return {};
    last = *given;
  }
  // This also catches length 0, which keeps length - 1 valid below.
  if (*first >= length) return {Kind::unsatisfiable};
  return {Kind::slice, *first, std::min(last, length - 1)};
}

}  // namespace tolvar
