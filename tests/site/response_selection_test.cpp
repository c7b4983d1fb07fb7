#include "site/response_selection.hpp"
#include "site/answer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "handler_fixture.hpp"
#include "http1/head_writer.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using test::fixed_now;

// Documents from the real file system under the fixed clock, with a cache of
// this test's own.
DocumentSource source() {
  static EtagCache etags(16);
  return {system_file_system(), etags, fixed_now()};
}

FileData abc_record() {
  FileData record;
  record.content = "abc";
  record.modified = test::utc_time(2026, 12, 13, 10, 0, 0, 750'000'000);
  record.modified_truncated =
      std::chrono::floor<std::chrono::seconds>(test::utc_time(2026, 12, 13, 10, 0, 0));
  record.hash = std::string(test::sha_abc);
  return record;
}

struct ConditionalCase {
  std::string name;
  std::string if_none_match;
  std::string if_modified_since;
  bool expected;
};

TEST(ResponseSelection, ConditionalTests) {
  const std::string tag = "\"" + std::string(test::sha_abc) + "\"";
  const std::string same_date = "Sun, 13 Dec 2026 10:00:00 GMT";
  const ConditionalCase cases[] = {
      {"nothing", "", "", false},
      {"equal tag", tag, "", true},
      {"weak tag", "W/" + tag, "", false},
      {"list of tags", "\"x\", " + tag, "", false},
      {"star", "*", "", false},
      {"unquoted tag", std::string(test::sha_abc), "", false},
      {"tag with other hash", "\"" + std::string(test::sha_empty) + "\"", "", false},
      {"tag missing closing quote", tag.substr(0, tag.size() - 1), "", false},
      {"upper-case tag", "\"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\"", "",
       false},
      {"date equal", "", same_date, true},
      {"date one second earlier", "", "Sun, 13 Dec 2026 09:59:59 GMT", false},
      {"date later", "", "Sun, 13 Dec 2026 10:00:01 GMT", true},
      {"date in the future", "", "Fri, 01 Jan 2027 00:00:00 GMT", true},
      {"full weekday name", "", "Sunday, 13 Dec 2026 10:00:00 GMT", false},
      {"RFC 850 style", "", "Sunday, 13-Dec-26 10:00:00 GMT", false},
      {"asctime style", "", "Sun Dec 13 10:00:00 2026", false},
      {"numeric zone", "", "Sun, 13 Dec 2026 10:00:00 +0000", false},
      {"wrong weekday", "", "Mon, 13 Dec 2026 10:00:00 GMT", false},
      {"stale tag wins over recent date", "\"stale\"", same_date, false},
      {"equal tag wins over old date", tag, "Sun, 13 Dec 2026 09:59:59 GMT", true},
      {"equal tag with unreadable date", tag, "yesterday", true},
  };
  const FileData record = abc_record();
  for (const ConditionalCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_not_modified(c.if_none_match, c.if_modified_since, record), c.expected);
  }
}

TEST(ResponseSelection, EmptyHashMatchesTwoQuotes) {
  FileData page = abc_record();
  page.hash.clear();
  EXPECT_TRUE(is_not_modified("\"\"", "", page));
  EXPECT_FALSE(is_not_modified("\"x\"", "", page));
}

TEST(ResponseSelection, FullAnswerLayout) {
  const ResponseHeaders lines{{"Content-Length", "3"},
                              {"ETag", "\"t\""},
                              {"Last-Modified", "L"},
                              {"Content-Type", "text/html"}};
  const std::vector<HeaderField> base = {{"Server", "tolvar/2"}, {"Date", "D"}};
  EXPECT_EQ(write_head(make_full_response(200, base, lines)),
            "HTTP/1.1 200 OK\r\nServer: tolvar/2\r\nDate: D\r\nConnection: close\r\n"
            "Content-Length: 3\r\nETag: \"t\"\r\nLast-Modified: L\r\nContent-Type: text/html\r\n"
            "\r\n");
  EXPECT_EQ(
      write_head(make_full_response(
          401, {}, lines, HeaderField{std::string(challenge_name), std::string(challenge_value)})),
      "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 3\r\nETag: \"t\"\r\n"
      "Last-Modified: L\r\nContent-Type: text/html\r\n"
      "WWW-Authenticate: Basic realm=User Visible Realm\r\n\r\n");
}

// A small document a loop's round read whole is asked for in part as one
// sent from its file is.
TEST(ResponseSelection, RangesOfADocumentReadWhole) {
  const struct {
    std::string name;
    std::string range;
    std::uint16_t status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"a slice", "bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"a suffix", "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"beyond the end", "bytes=20-", 416, "", "bytes */10"},
      {"all of it", "bytes=0-", 206, "0123456789", "bytes 0-9/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileData record;
    record.content = std::string("0123456789");
    record.hash = "h";
    ResponseRequest request{};
    request.range = c.range;
    const Response response =
        make_response(SelectedBody{200, std::move(record), "doc.txt"}, request, TimePoint{});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(test::body_text(response.body), c.body);
    std::string content_range;
    for (const HeaderField& field : response.fields) {
      if (field.name == "Content-Range") content_range = field.value;
    }
    EXPECT_EQ(content_range, c.content_range);
  }
}

TEST(ResponseSelection, UnsatisfiableAnswer) {
  const Response response = make_unsatisfiable_response({{"Server", "tolvar/2"}}, 1234);
  EXPECT_EQ(write_head(response),
            "HTTP/1.1 416 Range Not Satisfiable\r\nServer: tolvar/2\r\nConnection: close\r\n"
            "Content-Length: 0\r\nContent-Range: bytes */1234\r\n\r\n");
  EXPECT_EQ(body_size(response.body), 0u);
}

TEST(ResponseSelection, StatusPages) {
  const test::TempDir dir;
  test::set_mtime(dir.write("res/404.html", "custom 404 page"), test::file_seconds,
                  test::file_nanos);
  dir.write("empty/readme.txt", "");
  const std::string res = (dir.path() / "res").string();
  const std::string empty = (dir.path() / "empty").string();
  const struct {
    std::string name;
    std::uint16_t status;
    std::string resources;
    std::string content;
    std::string hash;
    std::string page_name;
  } cases[] = {
      {"own page", 404, res, "custom 404 page", std::string(test::sha_custom_404),
       res + "/404.html"},
      {"own folder lacks the page", 401, res, "401 Unauthorized - Tolvar 2", "", "401.html"},
      {"folder without pages", 400, empty, "400 Bad Request - Tolvar 2", "", "400.html"},
      {"no resources", 404, "", "404 Not Found - Tolvar 2", "", "404.html"},
      {"missing folder", 404, (dir.path() / "nope").string(), "404 Not Found - Tolvar 2", "",
       "404.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SelectedBody selected = load_status_page(c.status, c.resources, source());
    EXPECT_EQ(selected.status, c.status);
    EXPECT_EQ(test::body_text(selected.record.content), c.content);
    EXPECT_EQ(selected.record.hash, c.hash);
    EXPECT_EQ(selected.name, c.page_name);
  }
}

TEST(ResponseSelection, UnloadableDocumentBecomes404) {
  const test::TempDir dir;
  dir.write("site/docs/readme.txt", "notes");
  const SelectedBody selected =
      select_body(200, (dir.path() / "site/docs/").string(), "", source());
  EXPECT_EQ(selected.status, 404);
  EXPECT_EQ(test::body_text(selected.record.content), "404 Not Found - Tolvar 2");
  EXPECT_EQ(selected.name, "404.html");
}

TEST(ResponseSelection, StatusPagesAreNeverNotModified) {
  const ResponseRequest conditional{"\"\"", "Fri, 01 Jan 2027 00:00:00 GMT", false};
  const struct {
    std::uint16_t status;
    std::string status_line;
  } cases[] = {{400, "HTTP/1.1 400 Bad Request"},
               {401, "HTTP/1.1 401 Unauthorized"},
               {404, "HTTP/1.1 404 Not Found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const Response response =
        make_response(load_status_page(c.status, "", source()), conditional, fixed_now());
    EXPECT_EQ(test::status_line_of(test::head_of(response)), c.status_line);
    EXPECT_NE(body_size(response.body), 0U);
  }
}

}  // namespace
}  // namespace tolvar
