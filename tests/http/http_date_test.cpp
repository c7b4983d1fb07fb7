/*
 * Checks the HTTP date text in both directions: format_http_date from a time point to text, and
 * parse_http_date from text to whole seconds or nullopt. One shared table drives both the
 * formatting test and the reading test, so the two functions are held to the same strings. Further
 * tables cover years that only the parser can reach, the names of months and weekdays, and text
 * that must be refused.
 */
#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono;
using test::utc_time;

// The text has no place for a fraction, so time may be up to one second later than what the text
// says.
struct DateCase {
  std::string name;
  TimePoint time;
  std::string text;
};

// Each time shows as the text; the text reads back as the time cut to the
// second below it.
const std::vector<DateCase>& date_cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for both tests that loop over it.
  static const std::vector<DateCase> cases = {
      {"rfc_example", utc_time(1994, 11, 6, 8, 49, 37), "Sun, 06 Nov 1994 08:49:37 GMT"},
      {"epoch", utc_time(1970, 1, 1, 0, 0, 0), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {"sub_second_cut", utc_time(2026, 12, 14, 8, 17, 31, 999'999'999),
       "Mon, 14 Dec 2026 08:17:31 GMT"},
      {"leap_day", utc_time(2000, 2, 29, 12, 0, 0), "Tue, 29 Feb 2000 12:00:00 GMT"},
      {"last_second_of_day", utc_time(2024, 2, 29, 23, 59, 59, 500'000'000),
       "Thu, 29 Feb 2024 23:59:59 GMT"},
      {"before_1970_with_fraction", utc_time(1969, 12, 31, 23, 59, 59, 250'000'000),
       "Wed, 31 Dec 1969 23:59:59 GMT"},
      {"one_nanosecond_before_epoch", TimePoint{} - nanoseconds{1},
       "Wed, 31 Dec 1969 23:59:59 GMT"},
      {"before_32_bit_range", utc_time(1901, 12, 13, 20, 45, 52), "Fri, 13 Dec 1901 20:45:52 GMT"},
      {"seventeen_hundreds", utc_time(1700, 3, 1, 1, 2, 3), "Mon, 01 Mar 1700 01:02:03 GMT"},
      {"near_earliest_time_point", utc_time(1677, 9, 22, 0, 0, 0), "Wed, 22 Sep 1677 00:00:00 GMT"},
      {"near_latest_time_point", utc_time(2262, 4, 10, 23, 59, 59),
       "Thu, 10 Apr 2262 23:59:59 GMT"},
  };
  return cases;
}

// Fractions are cut downwards, also before 1970: one nanosecond before the epoch shows as 23:59:59
// of the day before. Cutting towards zero would show 00:00:00 of 1 January 1970, a moment later
// than the time itself.
TEST(HttpDate, FormatsUtcTimes) {
  for (const auto& c : date_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_http_date(c.time), c.text);
  }
}

TEST(HttpDate, ReadsTheSecondThatItShows) {
  for (const auto& c : date_cases()) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_http_date(c.text);
    // Must come before the dereference below, which is undefined on an empty optional. A failure
    // here leaves the test, so the remaining rows are not run.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, floor<seconds>(c.time));
    // The text must never read back as a later time. Rounding to the nearest second would turn
    // 08:17:31.999999999 into 08:17:32 and break this.
    EXPECT_LE(*parsed, c.time);
  }
}

// A signed 64-bit count of nanoseconds reaches only about 292 years either side of 1970, from 1677
// to 2262. The parser has to count in seconds to return years 1 and 9999, and the expected values
// are plain second counts for the same reason.
TEST(HttpDate, ReadsYearsOutsideTheClockRange) {
  struct Case {
    std::string name;
    std::string text;
    std::int64_t seconds_since_epoch;
  };
  const std::vector<Case> cases = {
      {"year_one", "Mon, 01 Jan 0001 00:00:00 GMT", -62135596800},
      {"year_9999", "Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional is unequal to every time, so a refused date fails here without a separate
    // check.
    EXPECT_EQ(parse_http_date(c.text), sys_seconds{seconds{c.seconds_since_epoch}});
  }
}

// Each direction is compared with literal text. A round trip alone would still pass if formatter
// and parser shared the same wrong name.
TEST(HttpDate, EveryMonthAndWeekdayName) {
  struct Case {
    std::string name;
    TimePoint time;
    std::string expected;
  };
  // One day in each month of 2023; together they use all seven weekdays.
  const std::vector<Case> cases = {
      {"jan", utc_time(2023, 1, 1, 0, 0, 0), "Sun, 01 Jan 2023 00:00:00 GMT"},
      {"feb", utc_time(2023, 2, 6, 0, 0, 0), "Mon, 06 Feb 2023 00:00:00 GMT"},
      {"mar", utc_time(2023, 3, 7, 0, 0, 0), "Tue, 07 Mar 2023 00:00:00 GMT"},
      {"apr", utc_time(2023, 4, 5, 0, 0, 0), "Wed, 05 Apr 2023 00:00:00 GMT"},
      {"may", utc_time(2023, 5, 4, 0, 0, 0), "Thu, 04 May 2023 00:00:00 GMT"},
      {"jun", utc_time(2023, 6, 2, 0, 0, 0), "Fri, 02 Jun 2023 00:00:00 GMT"},
      {"jul", utc_time(2023, 7, 1, 0, 0, 0), "Sat, 01 Jul 2023 00:00:00 GMT"},
      {"aug", utc_time(2023, 8, 31, 0, 0, 0), "Thu, 31 Aug 2023 00:00:00 GMT"},
      {"sep", utc_time(2023, 9, 30, 0, 0, 0), "Sat, 30 Sep 2023 00:00:00 GMT"},
      {"oct", utc_time(2023, 10, 10, 10, 10, 10), "Tue, 10 Oct 2023 10:10:10 GMT"},
      {"nov", utc_time(2023, 11, 11, 11, 11, 11), "Sat, 11 Nov 2023 11:11:11 GMT"},
      {"dec", utc_time(2023, 12, 25, 9, 5, 7), "Mon, 25 Dec 2023 09:05:07 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_http_date(c.time), c.expected);
    // These times have no fraction, so floor changes only the type, not the moment.
    EXPECT_EQ(parse_http_date(c.expected), floor<seconds>(c.time));
  }
}

TEST(HttpDate, RefusesEverythingElse) {
  struct Case {
    std::string name;
    std::string text;
  };
  // Many rows differ from the valid Sun, 06 Nov 1994 08:49:37 GMT in one detail. The rows for 30
  // February, 29 February and 31 April carry the weekday of the day they would spill over to: 30
  // Feb 2023 would become 2 March, a Thursday. The weekday check alone would let them pass, so the
  // day must be checked against the length of the month. The last row has length 30 to keep the
  // NUL after the 29 visible characters.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"full_weekday", "Sunday, 06 Nov 1994 08:49:37 GMT"},
      {"rfc850_style", "Sunday, 06-Nov-94 08:49:37 GMT"},
      {"asctime_style", "Sun Nov  6 08:49:37 1994"},
      {"numeric_zone", "Sun, 06 Nov 1994 08:49:37 +0000"},
      {"utc_zone", "Sun, 06 Nov 1994 08:49:37 UTC"},
      {"lower_case_zone", "Sun, 06 Nov 1994 08:49:37 gmt"},
      {"no_zone", "Sun, 06 Nov 1994 08:49:37"},
      {"wrong_weekday", "Mon, 06 Nov 1994 08:49:37 GMT"},
      {"feb_30", "Thu, 30 Feb 2023 10:00:00 GMT"},
      {"feb_29_common_year", "Wed, 29 Feb 2023 10:00:00 GMT"},
      {"feb_29_1900", "Thu, 29 Feb 1900 10:00:00 GMT"},
      {"apr_31", "Mon, 31 Apr 2023 10:00:00 GMT"},
      {"day_00", "Sat, 00 Jan 2000 00:00:00 GMT"},
      {"day_32", "Sat, 32 Jan 2000 00:00:00 GMT"},
      {"hour_24", "Sun, 06 Nov 1994 24:00:00 GMT"},
      {"minute_60", "Sun, 06 Nov 1994 08:60:37 GMT"},
      {"leap_second", "Sat, 31 Dec 2016 23:59:60 GMT"},
      {"one_digit_day", "Sun, 6 Nov 1994 08:49:37 GMT"},
      {"space_padded_day", "Sun,  6 Nov 1994 08:49:37 GMT"},
      {"one_digit_hour", "Sun, 06 Nov 1994 8:49:37 GMT"},
      {"two_digit_year", "Sun, 06 Nov 94 08:49:37 GMT"},
      {"five_digit_year", "Sun, 06 Nov 01994 08:49:37 GMT"},
      {"signed_day", "Sun, +6 Nov 1994 08:49:37 GMT"},
      {"lower_case_month", "Sun, 06 nov 1994 08:49:37 GMT"},
      {"upper_case_month", "Sun, 06 NOV 1994 08:49:37 GMT"},
      {"lower_case_weekday", "sun, 06 Nov 1994 08:49:37 GMT"},
      {"full_month", "Sun, 06 November 1994 08:49:37 GMT"},
      {"trailing_text", "Sun, 06 Nov 1994 08:49:37 GMT x"},
      {"trailing_cr", "Sun, 06 Nov 1994 08:49:37 GMT\r"},
      {"leading_space", " Sun, 06 Nov 1994 08:49:37 GMT"},
      {"missing_comma", "Sun 06 Nov 1994 08:49:37 GMT"},
      {"dashes", "Sun, 06-Nov-1994 08:49:37 GMT"},
      {"dots_in_time", "Sun, 06 Nov 1994 08.49.37 GMT"},
      {"nul_inside", std::string("Sun, 06 Nov 1994 08:49:37 GMT\0", 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_http_date(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace tolvar
