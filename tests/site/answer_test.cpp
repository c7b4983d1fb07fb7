#include "site/answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http1/head_writer.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using test::utc_time;

const TimePoint fixed_now = utc_time(2026, 12, 14, 8, 17, 31, 600'000'000);

TEST(Answer, BaseFields) {
  // The connection's own fields are not the answer's.
  const std::vector<HeaderField> expected = {{"Server", "tolvar/2"},
                                             {"Date", "Mon, 14 Dec 2026 08:17:31 GMT"}};
  EXPECT_EQ(get_base_headers(fixed_now), expected);
}

TEST(Answer, BaseFieldsUseTheCurrentTime) {
  const std::vector<HeaderField> fields = get_base_headers();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].name, "Date");
  EXPECT_EQ(fields[1].value.size(), 29u);
  EXPECT_TRUE(fields[1].value.ends_with(" GMT"));
}

TEST(Answer, DocumentLines) {
  struct Case {
    std::string name;
    std::string content;
    TimePoint modified;
    std::string hash;
    std::string path;
    ResponseHeaders expected;
  };
  const std::vector<Case> cases = {
      {"document",
       "abc",
       utc_time(2026, 12, 13, 10, 0, 0, 999'000'000),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "/srv/site/index.html",
       {{"Content-Length", "3"},
        {"ETag", "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\""},
        {"Last-Modified", "Sun, 13 Dec 2026 10:00:00 GMT"},
        {"Content-Type", "text/html"}}},
      {"empty_document",
       "",
       utc_time(2024, 2, 29, 23, 59, 59, 500'000'000),
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "site/notes.txt",
       {{"Content-Length", "0"},
        {"ETag", "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\""},
        {"Last-Modified", "Thu, 29 Feb 2024 23:59:59 GMT"},
        {"Content-Type", "text/txt"}}},
      {"built_in_page",
       "404 Not Found - Tolvar 2",
       utc_time(2026, 12, 14, 8, 17, 31, 1),
       "",
       "404.html",
       {{"Content-Length", "24"},
        {"ETag", "\"\""},
        {"Last-Modified", "Mon, 14 Dec 2026 08:17:31 GMT"},
        {"Content-Type", "text/html"}}},
      {"unknown_type",
       std::string(1234, 'x'),
       utc_time(1969, 12, 31, 23, 59, 59, 500'000'000),
       "00",
       "/srv/site.d/README",
       {{"Content-Length", "1234"},
        {"ETag", "\"00\""},
        {"Last-Modified", "Wed, 31 Dec 1969 23:59:59 GMT"},
        {"Content-Type", "text/plain"}}},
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

TEST(Answer, NotModifiedHead) {
  const Response response = make304(
      {"Last-Modified", "Sun, 13 Dec 2026 10:00:00 GMT"},
      {"ETag", "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\""}, fixed_now);
  EXPECT_EQ(write_head(response),
            "HTTP/1.1 304 Not Modified\r\n"
            "Server: tolvar/2\r\n"
            "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
            "Connection: close\r\n"
            "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
            "ETag: \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\r\n"
            "\r\n");
  EXPECT_EQ(body_size(response.body), 0u);
}

TEST(Answer, RedirectHeads) {
  struct Case {
    std::string name;
    bool permanent;
    std::string location;
    std::string expected;
  };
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
