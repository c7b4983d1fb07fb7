/*
 * Checks redirect responses by building each one from a permanence flag, a location and shared
 * base headers, then serializing it with write_head and comparing the whole head. The body must be
 * empty.
 */
#include "utils/redirect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "utils/head_writer.hpp"
#include "utils/headers.hpp"

namespace tolvar {
namespace {

TEST(Redirect, Heads) {
  struct Case {
    std::string name;
    bool permanent;
    std::string location;
    std::string expected;
  };
  // The flag selects 301 or 302, and Location comes before the base fields. The last case holds a
  // space, "..", quotes and "%2e", which must come out exactly as given, with no escaping,
  // decoding or path cleanup.
  const std::vector<Case> cases = {
      {"permanent", true, "https://example.org/",
       "HTTP/1.1 301 Moved Permanently\r\n"
       "Location: https://example.org/\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "\r\n"},
      {"temporary", false, "http://127.0.0.1:8081/new",
       "HTTP/1.1 302 Found\r\n"
       "Location: http://127.0.0.1:8081/new\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "\r\n"},
      {"location_unchanged", true, "/a b/..?q=\"x\"%2e",
       "HTTP/1.1 301 Moved Permanently\r\n"
       "Location: /a b/..?q=\"x\"%2e\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "\r\n"},
  };
  // Built once with a fixed time so that every case expects the same Date; the .9 second fraction
  // must not push it to 08:17:32.
  const std::vector<HeaderField> base =
      get_base_headers(test::utc_time(2026, 12, 14, 8, 17, 31, 900'000'000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = get_redirect_response(c.permanent, c.location, base);
    EXPECT_EQ(write_head(response), c.expected);
    EXPECT_EQ(body_size(response.body), 0U);
  }
}

}  // namespace
}  // namespace tolvar
