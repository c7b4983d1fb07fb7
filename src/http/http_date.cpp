/*
 * Converts between time points and the fixed-width date text used in HTTP headers. Formatting
 * splits the time into a calendar date and a time of day and appends each part by hand, so the
 * result does not depend on the locale. Parsing checks length and punctuation first, then reads
 * each field at its fixed position, and finally checks that the fields form a real date.
 */
#include "http/http_date.hpp"

#include <array>
#include <cstddef>

namespace tolvar {

namespace {

using namespace std::chrono;

// Sunday comes first because the index must equal weekday::c_encoding(), which counts Sunday as 0.
// Both formatting and parsing rely on this order.
constexpr std::array<std::string_view, 7> weekday_names = {"Sun", "Mon", "Tue", "Wed",
                                                           "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Writes only the last two decimal digits, with a leading zero: 7 becomes "07".
void append_two_digits(std::string& out, unsigned value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

// At least four digits, with a sign for years before year 0.
void append_year(std::string& out, int year) {
  long value = year;
  if (value < 0) {
    out += '-';
    value = -value;
  }
  std::array<char, 12> digits{};
  std::size_t count = 0;
  // Digits come out lowest first and are written back in reverse. The body runs at least once, so
  // year 0 has a digit to pad: 0 becomes "0000" and 45 becomes "0045".
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t pad = count; pad < 4; ++pad) out += '0';
  while (count > 0) out += digits[--count];
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The number written by exactly `width` digits at `pos`, or -1.
int read_digits(std::string_view text, std::size_t pos, std::size_t width) {
  // Indexes the text without a bounds check, so the caller must make sure that pos + width lies
  // within it.
  int value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Index of `name` in `names`, or -1.
template <std::size_t N>
int find_name(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::string format_http_date(TimePoint time) {
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: half a second
  // before the epoch becomes 23:59:59 on 31 December 1969.
  const sys_seconds whole = floor<seconds>(time);
  const sys_days date = floor<days>(whole);
  const year_month_day ymd{date};
  const hh_mm_ss<seconds> clock_time{whole - date};

  std::string out;
  // 29 is the length of the text for a four-digit year.
  out.reserve(29);
  out += weekday_names[weekday{date}.c_encoding()];
  out += ", ";
  append_two_digits(out, static_cast<unsigned>(ymd.day()));
  out += ' ';
  out += month_names[static_cast<unsigned>(ymd.month()) - 1];
  out += ' ';
  append_year(out, static_cast<int>(ymd.year()));
  out += ' ';
  append_two_digits(out, static_cast<unsigned>(clock_time.hours().count()));
  out += ':';
  append_two_digits(out, static_cast<unsigned>(clock_time.minutes().count()));
  out += ':';
  append_two_digits(out, static_cast<unsigned>(clock_time.seconds().count()));
  out += " GMT";
  return out;
}

std::optional<sys_seconds> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": every field has a fixed place.
  constexpr std::string_view shape = "www, dd mmm yyyy hh:mm:ss GMT";
  // The exact length makes every fixed index below valid, so this check has to stay first.
  if (text.size() != shape.size()) return std::nullopt;
  if (text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  const int weekday_index = find_name(weekday_names, text.substr(0, 3));
  const int month_index = find_name(month_names, text.substr(8, 3));
  const int day_number = read_digits(text, 5, 2);
  const int year_number = read_digits(text, 12, 4);
  const int hour = read_digits(text, 17, 2);
  const int minute = read_digits(text, 20, 2);
  const int second = read_digits(text, 23, 2);
  if (weekday_index < 0 || month_index < 0 || day_number < 0 || year_number < 0 || hour < 0 ||
      minute < 0 || second < 0) {
    return std::nullopt;
  }
  // A second of 60 is refused, so a leap second does not parse.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  const year_month_day ymd{year{year_number}, month{static_cast<unsigned>(month_index + 1)},
                           day{static_cast<unsigned>(day_number)}};
  // Rejects days such as 31 February before the conversion to sys_days, which would otherwise
  // carry them into the next month.
  if (!ymd.ok()) return std::nullopt;
  const sys_days date{ymd};
  // 6 November 1994 was a Sunday, index 0, so the same date with "Mon" is refused.
  if (weekday{date}.c_encoding() != static_cast<unsigned>(weekday_index)) return std::nullopt;
  return date + hours{hour} + minutes{minute} + seconds{second};
}

}  // namespace tolvar
