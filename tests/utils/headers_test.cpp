/*
 * Checks the text of the HTTP header lines a server sends: the base block, the lines describing a
 * document, and the complete 304 head. Tests with a fixed time compare whole strings, while those
 * relying on the default clock argument compare only the length and the text around the date.
 * Document cases run through one table, each compared field by field.
 */
#include "utils/headers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace tolvar {
namespace {

using test::utc_time;

// The 600'000'000 fraction has to be dropped, not rounded: the tests expect second 31, and
// rounding up would print 08:17:32.
const TimePoint fixed_now = utc_time(2026, 12, 14, 8, 17, 31, 600'000'000);

TEST(Headers, BaseBlock) {
  EXPECT_EQ(get_base_headers(fixed_now),
            "Server: tolvar/2\r\n"
            "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
            "Connection: close");
}

TEST(Headers, BaseBlockUsesTheCurrentTime) {
  const std::string block = get_base_headers();
  const std::string prefix = "Server: tolvar/2\r\nDate: ";
  const std::string suffix = " GMT\r\nConnection: close";
  // A date such as "Mon, 14 Dec 2026 08:17:31" takes 25 characters. ASSERT ends the test on a
  // mismatch, because for a block shorter than the suffix the unsigned subtraction below would
  // wrap and substr would throw.
  ASSERT_EQ(block.size(), prefix.size() + 25 + suffix.size());
  EXPECT_EQ(block.substr(0, prefix.size()), prefix);
  EXPECT_EQ(block.substr(block.size() - suffix.size()), suffix);
}

TEST(Headers, DocumentLines) {
  struct Case {
    std::string name;
    std::string content;
    TimePoint modified;
    std::string hash;
    std::string path;
    ResponseHeaders expected;
  };
  // The last case lies half a second before the epoch, so its time must round down to 23:59:59;
  // cutting toward zero would give 1 January 1970. Its path has a dot only in the directory
  // "site.d", which must not count as an extension, hence text/plain. Elsewhere the extension
  // becomes the subtype, so "notes.txt" gives text/txt.
  const std::vector<Case> cases = {
      {"document",
       "abc",
       utc_time(2026, 12, 13, 10, 0, 0, 999'000'000),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "/srv/site/index.html",
       {"Content-Length: 3",
        "ETag: \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"",
        "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT", "Content-Type: text/html"}},
      {"empty_document",
       "",
       utc_time(2024, 2, 29, 23, 59, 59, 500'000'000),
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "site/notes.txt",
       {"Content-Length: 0",
        "ETag: \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"",
        "Last-Modified: Thu, 29 Feb 2024 23:59:59 GMT", "Content-Type: text/txt"}},
      {"built_in_page",
       "404 Not Found - Tolvar 2",
       utc_time(2026, 12, 14, 8, 17, 31, 1),
       "",
       "404.html",
       {"Content-Length: 24", "ETag: \"\"", "Last-Modified: Mon, 14 Dec 2026 08:17:31 GMT",
        "Content-Type: text/html"}},
      {"unknown_type",
       std::string(1234, 'x'),
       utc_time(1969, 12, 31, 23, 59, 59, 500'000'000),
       "00",
       "/srv/site.d/README",
       {"Content-Length: 1234", "ETag: \"00\"", "Last-Modified: Wed, 31 Dec 1969 23:59:59 GMT",
        "Content-Type: text/plain"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseHeaders headers =
        get_response_headers(c.content.size(), c.modified, c.hash, c.path);
    EXPECT_EQ(headers.content_length, c.expected.content_length);
    EXPECT_EQ(headers.etag, c.expected.etag);
    EXPECT_EQ(headers.last_modified, c.expected.last_modified);
    EXPECT_EQ(headers.content_type, c.expected.content_type);
  }
}

TEST(Headers, NotModifiedHead) {
  // Both validators are passed as whole lines without CRLF, so make304 has to supply the line ends
  // and the closing blank line.
  EXPECT_EQ(make304("Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT",
                    "ETag: \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"",
                    fixed_now),
            "HTTP/1.1 304 Not Modified\r\n"
            "Server: tolvar/2\r\n"
            "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
            "Connection: close\r\n"
            "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
            "ETag: \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\r\n"
            "\r\n");
}

TEST(Headers, NotModifiedHeadUsesTheCurrentTime) {
  // "x" is no date, so this also shows that the given line is copied without being parsed.
  const std::string head = make304("Last-Modified: x", "ETag: \"\"");
  const std::string start = "HTTP/1.1 304 Not Modified\r\nServer: tolvar/2\r\nDate: ";
  const std::string end = " GMT\r\nConnection: close\r\nLast-Modified: x\r\nETag: \"\"\r\n\r\n";
  ASSERT_EQ(head.size(), start.size() + 25 + end.size());
  EXPECT_EQ(head.substr(0, start.size()), start);
  EXPECT_EQ(head.substr(head.size() - end.size()), end);
}

}  // namespace
}  // namespace tolvar
