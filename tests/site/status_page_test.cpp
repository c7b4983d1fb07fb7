/*
 * Checks the texts built for a status code: the short status part and the whole built-in page. One
 * table of known codes feeds both loops, and a second table holds codes that must throw. Most
 * tests pass the time in, so the page's times can be compared exactly; one leaves it out and
 * brackets the clock instead.
 */
#include "site/status_page.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono;
using test::utc_time;

struct Case {
  std::string name;
  std::uint16_t code;
  std::string part;
  std::string page;
  // Written out by hand rather than taken from page, so the reported size is checked on its own:
  // "200 OK" is 6 characters and " - Tolvar 2" is 11, which makes 17.
  std::size_t page_length;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"ok", 200, "200 OK", "200 OK - Tolvar 2", 17},
      {"bad_request", 400, "400 Bad Request", "400 Bad Request - Tolvar 2", 26},
      {"unauthorized", 401, "401 Unauthorized", "401 Unauthorized - Tolvar 2", 27},
      {"not_found", 404, "404 Not Found", "404 Not Found - Tolvar 2", 24},
      {"too_many_requests", 429, "429 Too Many Requests", "429 Too Many Requests - Tolvar 2", 32},
  };
  return table;
}

TEST(StatusPage, Parts) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_status_part(c.code), c.part);
  }
}

TEST(StatusPage, BuiltInPages) {
  // The quarter second tells the two times apart: modified must keep it, modified_truncated must
  // drop it.
  const TimePoint now = utc_time(2026, 12, 14, 8, 17, 31, 250'000'000);
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const FileData page = get_default_status_page(c.code, now);
    EXPECT_EQ(test::body_text(page.content), c.page);
    EXPECT_EQ(body_size(page.content), c.page_length);
    EXPECT_EQ(page.modified, now);
    EXPECT_EQ(page.modified_truncated, floor<seconds>(utc_time(2026, 12, 14, 8, 17, 31)));
    EXPECT_EQ(page.hash, "");
  }
}

TEST(StatusPage, PageBuiltJustBeforeMidnightStaysInItsSecond) {
  // One nanosecond before the new year: rounding to the nearest second would move the page into
  // 2027, rounding down keeps 23:59:59.
  const TimePoint now = utc_time(2026, 12, 31, 23, 59, 59, 999'999'999);
  const FileData page = get_default_status_page(404, now);
  EXPECT_EQ(page.modified, now);
  EXPECT_EQ(page.modified_truncated, floor<seconds>(utc_time(2026, 12, 31, 23, 59, 59)));
}

TEST(StatusPage, PageUsesTheCurrentTime) {
  // The bounds are inclusive because two readings of the clock may be equal. The system clock must
  // not be set back in between.
  const TimePoint before = system_clock::now();
  const FileData page = get_default_status_page(400);
  const TimePoint after = system_clock::now();
  EXPECT_LE(before, page.modified);
  EXPECT_LE(page.modified, after);
  EXPECT_EQ(test::body_text(page.content), "400 Bad Request - Tolvar 2");
}

TEST(StatusPage, UnknownCodesAreAProgrammingError) {
  struct Unknown {
    std::string name;
    std::uint16_t code;
    std::string message;
  };
  const std::vector<Unknown> unknown = {
      {"server_error", 500, "Unknown Status: 500"},
      {"moved", 301, "Unknown Status: 301"},
      {"found", 302, "Unknown Status: 302"},
      {"not_modified", 304, "Unknown Status: 304"},
      {"zero", 0, "Unknown Status: 0"},
      {"largest", 65535, "Unknown Status: 65535"},
  };
  for (const auto& c : unknown) {
    SCOPED_TRACE(c.name);
    // Both failures are non-fatal, so the remaining codes still run.
    const auto expect_message = [&](const auto& call) {
      try {
        call();
        ADD_FAILURE() << "no exception";
      } catch (const std::logic_error& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    };
    expect_message([&] { get_status_part(c.code); });
    expect_message([&] { get_default_status_page(c.code, TimePoint{}); });
  }
}

}  // namespace
}  // namespace tolvar
