/*
 * Checks the making of access log lines, from a parsed request to the finished bytes. One group
 * formats hand-made entries and compares the exact line, and also matches it against a strict
 * pattern for the format. Another covers the time stamp with its UTC offset. The last group builds
 * entries from requests and responses, where long client text is cut to max_logged_request_bytes.
 */
#include "log/access_log_line.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "http1/request_parser.hpp"
#include "lib/limits.hpp"
#include "support/combined_log.hpp"

namespace tolvar {
namespace {

using namespace std::string_literals;

// The Combined Log Format as log analysers read it, strictly: nothing in a
// quoted field may be a bare quote or a control byte.

// One line feed, at the end, after one Combined-format line.
bool is_one_combined_line(const std::string& line) {
  // The check for empty must come first: for an empty line find gives npos and size() - 1 wraps
  // round to the same value, so the comparison would hold. Otherwise the first line feed must be
  // the last byte, which rules out a second one.
  return !line.empty() && line.find('\n') == line.size() - 1 &&
         std::regex_match(line.substr(0, line.size() - 1), test::combined_log_line());
}

// The formatter takes the time as ready text, so expected lines can be compared byte for byte.
constexpr std::string_view fixed_time = "10/Oct/2000:13:55:36 -0700";

struct LineCase {
  std::string name;
  AccessEntry entry;
  std::string expected;
};

TEST(AccessLogLine, CombinedFormatByteForByte) {
  // An empty text field and a body of 0 bytes are written as a dash. Escapes use uppercase hex,
  // and a backslash becomes \x5C instead of being doubled. The user stands outside quotes, so a
  // space in it would split the field and is written \x20, while the space in the referer "a b"
  // stays.
  const LineCase cases[] = {
      {"everything given",
       {"192.0.2.7", "ann", "GET /a.html HTTP/1.1", "http://ref.example/", "curl/8", 200, 1234},
       R"(192.0.2.7 - ann [10/Oct/2000:13:55:36 -0700] "GET /a.html HTTP/1.1" 200 1234 )"
       R"("http://ref.example/" "curl/8")"
       "\n"},
      {"nothing sent, no user, no referer, no agent",
       {"::1", "", "HEAD / HTTP/1.1", "", "", 304, 0},
       R"(::1 - - [10/Oct/2000:13:55:36 -0700] "HEAD / HTTP/1.1" 304 - "-" "-")"
       "\n"},
      {"no request line at all",
       {"10.0.0.1", "", "", "", "", 400, 11},
       R"(10.0.0.1 - - [10/Oct/2000:13:55:36 -0700] "-" 400 11 "-" "-")"
       "\n"},
      {"quotes, backslashes and line ends are escaped",
       {"10.0.0.1", "a\"b", "GET /\"x\\y\r\nZ HTTP/1.1", "\"", "agent\n[info] forged", 404, 5},
       R"(10.0.0.1 - a\x22b [10/Oct/2000:13:55:36 -0700] "GET /\x22x\x5Cy\x0D\x0AZ HTTP/1.1" 404 5 )"
       R"("\x22" "agent\x0A[info] forged")"
       "\n"},
      {"bytes above ASCII are escaped",
       {"10.0.0.1", "", "GET /caf\xc3\xa9 HTTP/1.1", "", "", 200, 1},
       R"(10.0.0.1 - - [10/Oct/2000:13:55:36 -0700] "GET /caf\xC3\xA9 HTTP/1.1" 200 1 "-" "-")"
       "\n"},
      {"a user name with a space stays one field",
       {"10.0.0.1", "ann smith", "GET / HTTP/1.1", "a b", "", 200, 1},
       R"(10.0.0.1 - ann\x20smith [10/Oct/2000:13:55:36 -0700] "GET / HTTP/1.1" 200 1 "a b" "-")"
       "\n"},
      {"no client address known",
       {"", "", "GET / HTTP/1.1", "", "", 200, 1},
       R"(- - - [10/Oct/2000:13:55:36 -0700] "GET / HTTP/1.1" 200 1 "-" "-")"
       "\n"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = format_access_line(c.entry, fixed_time);
    EXPECT_EQ(line, c.expected);
    EXPECT_TRUE(is_one_combined_line(line)) << line;
  }
}

TEST(AccessLogLine, EveryByteValueIsSafeInAQuotedField) {
  for (int value = 0; value < 256; ++value) {
    SCOPED_TRACE(value);
    const char byte = static_cast<char>(value);
    const std::string escaped = escape_access_text(std::string(1, byte));
    // Printable ASCII stays, except the quote that would end the field and the backslash that
    // begins an escape.
    const bool kept = value >= 0x20 && value < 0x7f && byte != '"' && byte != '\\';
    if (kept) {
      EXPECT_EQ(escaped, std::string(1, byte));
    } else {
      // Holds a backslash, the x, two hex digits and the closing NUL; value 10 gives \x0A.
      char expected[5];
      std::snprintf(expected, sizeof expected, "\\x%02X", value);
      EXPECT_EQ(escaped, expected);
    }
    // Puts the byte into the unquoted user and all three quoted fields at once. The line must
    // still match as a whole, which also covers the space that escape_access_text keeps but the
    // user field may not hold.
    const AccessEntry entry{"1.2.3.4",
                            std::string(1, byte),
                            "GET /" + std::string(1, byte),
                            std::string(1, byte),
                            std::string(1, byte),
                            200,
                            1};
    EXPECT_TRUE(is_one_combined_line(format_access_line(entry, fixed_time)));
  }
}

struct TimeCase {
  std::string name;
  std::tm local;
  std::string expected;
};

std::tm local_time(int year, int month, int day, int hour, int minute, int second, long offset) {
  // Fields not set below, such as the weekday, stay zero; the year counts from 1900 and the month
  // from 0.
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_gmtoff = offset;
  return local;
}

TEST(AccessLogLine, TimeInLocalTimeWithItsOffset) {
  // The offset is in seconds and its sign applies to hours and minutes together: -(9 * 3600 +
  // 2700) is -35100, which is 9 hours and 45 minutes west and prints as -0945.
  const TimeCase cases[] = {
      {"UTC", local_time(2026, 1, 5, 0, 0, 0, 0), "05/Jan/2026:00:00:00 +0000"},
      {"west of UTC", local_time(2000, 10, 10, 13, 55, 36, -7 * 3600),
       "10/Oct/2000:13:55:36 -0700"},
      {"half an hour east", local_time(2026, 12, 31, 23, 59, 59, 5 * 3600 + 1800),
       "31/Dec/2026:23:59:59 +0530"},
      {"quarter hours west", local_time(2026, 6, 15, 9, 5, 7, -(9 * 3600 + 2700)),
       "15/Jun/2026:09:05:07 -0945"},
      {"a leap second", local_time(2016, 12, 31, 23, 59, 60, 0), "31/Dec/2016:23:59:60 +0000"},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_access_time(c.local), c.expected);
  }
}

struct EntryCase {
  std::string name;
  std::string head;
  std::string request_line;
  std::string referer;
  std::string user_agent;
};

TEST(AccessLogLine, EntryTakesTheRequestLineAndTheNamedFieldsOfTheHead) {
  const EntryCase cases[] = {
      {"a browser's head",
       "GET /a?q=1 HTTP/1.1\r\nHost: a.org\r\nReferer: http://a.org/\r\nUser-Agent: Mozilla/5.0 "
       "(X11)\r\n\r\n",
       "GET /a?q=1 HTTP/1.1", "http://a.org/", "Mozilla/5.0 (X11)"},
      {"names in any case, values trimmed",
       "GET / HTTP/1.1\r\nREFERER:   x  \r\nuser-agent:\ty\r\n\r\n", "GET / HTTP/1.1", "x", "y"},
      {"fields after the head are not the head's", "GET / HTTP/1.1\r\n\r\nReferer: body\r\n",
       "GET / HTTP/1.1", "", ""},
      {"the request line as received, whatever it is", "BREW  /pot  HTCPCP/1.0\n\n",
       "BREW  /pot  HTCPCP/1.0", "", ""},
      {"a request line cut at the logged size",
       "GET /" + std::string(2000, 'a') + " HTTP/1.1\r\n\r\n",
       "GET /" + std::string(max_logged_request_bytes - 5, 'a'), "", ""},
      // A client's long fields must not make each line cost tens of
      // kilobytes of disk.
      {"a Referer and a User-Agent cut at the logged size",
       "GET / HTTP/1.1\r\nReferer: http://a.org/" + std::string(40000, 'r') +
           "\r\nUser-Agent: " + std::string(30000, 'u') + "\r\n\r\n",
       "GET / HTTP/1.1", "http://a.org/" + std::string(max_logged_request_bytes - 13, 'r'),
       std::string(max_logged_request_bytes, 'u')},
      {"fields of the logged size kept whole",
       "GET / HTTP/1.1\r\nReferer: " + std::string(max_logged_request_bytes, 'r') +
           "\r\nUser-Agent: " + std::string(max_logged_request_bytes, 'u') + "\r\n\r\n",
       "GET / HTTP/1.1", std::string(max_logged_request_bytes, 'r'),
       std::string(max_logged_request_bytes, 'u')},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.name);
    Response response;
    response.status = 206;
    response.user = "ann";
    const AccessEntry entry = access_entry_of(parse_request(c.head), response);
    EXPECT_EQ(entry.request_line, c.request_line);
    EXPECT_EQ(entry.referer, c.referer);
    EXPECT_EQ(entry.user_agent, c.user_agent);
    EXPECT_EQ(entry.status, 206);
    EXPECT_EQ(entry.user, "ann");
    // The client address and the body size come from neither the request nor the response, so they
    // are left at their empty values here.
    EXPECT_TRUE(entry.client.empty());
    EXPECT_EQ(entry.body_bytes, 0U);
  }
}

// An HTTP/2 or HTTP/3 request's line is "METHOD PATH" (the stream's own,
// whatever the method); the log writes it as nginx does, cut before the
// version.
TEST(AccessLogLine, AnHttp2Or3RequestLineEndsInItsVersion) {
  const std::string long_path = "/" + std::string(2000, 'p');
  const struct {
    std::string name;
    HttpVersion version;
    std::string line;
    std::string logged;
  } cases[] = {
      {"GET", HttpVersion::http_2, "GET /x", "GET /x HTTP/2.0"},
      {"a method without a document", HttpVersion::http_2, "PUT /up", "PUT /up HTTP/2.0"},
      {"a long path", HttpVersion::http_2, "GET " + long_path,
       "GET " + long_path.substr(0, max_logged_request_bytes - 4) + " HTTP/2.0"},
      {"GET over HTTP/3", HttpVersion::http_3, "GET /x", "GET /x HTTP/3.0"},
      {"a long path over HTTP/3", HttpVersion::http_3, "GET " + long_path,
       "GET " + long_path.substr(0, max_logged_request_bytes - 4) + " HTTP/3.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in by hand instead of parsed, since parse_request is given HTTP/1 heads in this file.
    Request request;
    request.version = c.version;
    request.request_line = c.line;
    request.referer = "r";
    EXPECT_EQ(access_entry_of(request, Response{}).request_line, c.logged);
    EXPECT_EQ(access_entry_of(request, Response{}).referer, "r");
  }
}

}  // namespace
}  // namespace tolvar
