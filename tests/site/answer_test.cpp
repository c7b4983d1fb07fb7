/*
 * Checks how an answer is built: the base fields, the lines that describe a document, the heads
 * for full, partial, unchanged and redirected answers, and the tests on the client's conditions.
 * Where an exact date matters the time is passed in, so whole heads from write_head can be
 * compared byte for byte, field order included. The document's hash in quotes serves as its tag,
 * and its dates are cut to whole seconds. Those two rules link the header lines to the condition
 * tests.
 */
#include "site/answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler_fixture.hpp"
#include "http1/head_writer.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using test::utc_time;

// The 0.6 seconds are there to be dropped: the expected date ends in 08:17:31, where rounding
// would give 08:17:32.
const TimePoint fixed_now = utc_time(2026, 12, 14, 8, 17, 31, 600'000'000);

TEST(Answer, BaseFields) {
  // The connection's own fields are not the answer's.
  const std::vector<HeaderField> expected = {{"Server", "tolvar/2"},
                                             {"Date", "Mon, 14 Dec 2026 08:17:31 GMT"}};
  EXPECT_EQ(get_base_headers(fixed_now), expected);
}

TEST(Answer, BaseFieldsUseTheCurrentTime) {
  const std::vector<HeaderField> fields = get_base_headers();
  // Stops the test here if the count is wrong, since the lines below index the second field.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].name, "Date");
  // The clock is not fixed here, so only the shape is checked. "Mon, 14 Dec 2026 08:17:31 GMT" has
  // 29 characters, and so has every date in this form.
  EXPECT_EQ(fields[1].value.size(), 29u);
  EXPECT_TRUE(fields[1].value.ends_with(" GMT"));
}

TEST(Answer, DocumentLines) {
  struct Case {
    std::string name;
    std::string content;
    // Fractions are cut toward the past, also before 1970. 23:59:59.5 on 31 December 1969 is half
    // a second before the epoch and must give 23:59:59; cutting toward zero would give midnight of
    // 1 January 1970.
    TimePoint modified;
    // Put between quotes as it stands, so an empty hash still gives a tag, made of two quotes.
    std::string hash;
    // The type follows the ending of the file's own name: notes.txt gives text/txt. README has
    // none and gives text/plain, as the dot in the folder name site.d does not count.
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
  // The two fields are repeated as given, Last-Modified first, after the base fields and
  // Connection. The head has no Content-Length.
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
    // Copied into the head byte for byte: the space, the quotes, the ".." and the "%2e" of the
    // third case all come out as they went in.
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
  // Made once and passed in, so the redirect needs no clock of its own. The 0.9 seconds are
  // dropped as well.
  const std::vector<HeaderField> base =
      get_base_headers(test::utc_time(2026, 12, 14, 8, 17, 31, 900'000'000));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = get_redirect_response(c.permanent, c.location, base);
    // Location comes directly after the status line, ahead of the base fields.
    EXPECT_EQ(write_head(response), c.expected);
    EXPECT_EQ(body_size(response.body), 0U);
  }
}

FileData abc_record() {
  FileData record;
  record.content = "abc";
  record.modified = test::utc_time(2026, 12, 13, 10, 0, 0, 750'000'000);
  // The time given here has no fraction, so floor changes only its type. The value lies 0.75
  // seconds before modified; a test against modified itself would find the file newer than its own
  // Last-Modified date and fail the equal-date case.
  record.modified_truncated =
      std::chrono::floor<std::chrono::seconds>(test::utc_time(2026, 12, 13, 10, 0, 0));
  record.hash = std::string(test::sha_abc);
  return record;
}

struct ConditionalCase {
  std::string name;
  std::string if_none_match;
  std::string if_modified_since;
  // True means the client's copy still holds.
  bool expected;
};

TEST(Answer, ConditionalTests) {
  const std::string tag = "\"" + std::string(test::sha_abc) + "\"";
  const std::string same_date = "Sun, 13 Dec 2026 10:00:00 GMT";
  // A tag, when given, decides alone: a stale one loses even with a matching date, and an equal
  // one wins even beside "yesterday". The comparison is of the exact text, so weak tags, lists and
  // "*" do not match. Without a tag, a date equal to or later than the file's counts, but only in
  // the one fixed form and with the right weekday; otherwise the document is taken as changed.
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

TEST(Answer, EmptyHashMatchesTwoQuotes) {
  FileData page = abc_record();
  page.hash.clear();
  // The tag of a page without a hash is matched like any other. If-Range treats the same pair
  // differently, as the last check of its test shows.
  EXPECT_TRUE(is_not_modified("\"\"", "", page));
  EXPECT_FALSE(is_not_modified("\"x\"", "", page));
}

TEST(Answer, FullAnswerLayout) {
  // The values are mere markers such as "t" and "L": the layout copies them and does not look into
  // them.
  const ResponseHeaders lines{{"Content-Length", "3"},
                              {"ETag", "\"t\""},
                              {"Last-Modified", "L"},
                              {"Content-Type", "text/html"}};
  const std::vector<HeaderField> base = {{"Server", "tolvar/2"}, {"Date", "D"}};
  // The order is status line, base fields, Connection, then the lines of the document.
  EXPECT_EQ(write_head(make_full_response(200, base, lines)),
            "HTTP/1.1 200 OK\r\nServer: tolvar/2\r\nDate: D\r\nConnection: close\r\n"
            "Content-Length: 3\r\nETag: \"t\"\r\nLast-Modified: L\r\nContent-Type: text/html\r\n"
            "\r\n");
  // With an empty base the head has no Server or Date, so the function adds neither by itself. The
  // extra field goes last.
  EXPECT_EQ(
      write_head(make_full_response(
          401, {}, lines, HeaderField{std::string(challenge_name), std::string(challenge_value)})),
      "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 3\r\nETag: \"t\"\r\n"
      "Last-Modified: L\r\nContent-Type: text/html\r\n"
      "WWW-Authenticate: Basic realm=User Visible Realm\r\n\r\n");
}

// A small document a loop's round read whole is asked for in part as one
// sent from its file is.
TEST(Answer, RangesOfADocumentReadWhole) {
  const struct {
    std::string name;
    // Both ends of a range are included, counted from 0: in ten bytes, 2-4 is the three bytes
    // "234", and -3 starts at 10 - 3 = 7. A start of 20 lies past the end and gives 416 with no
    // body. A range that covers everything is still a 206.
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
    // Value-initialised, so the range is the only thing this request sets.
    ResponseRequest request{};
    request.range = c.range;
    // The 200 handed in is what a request without a range would keep; the range turns it into 206
    // or 416. The record is moved away, which is why each round builds a new one.
    const Response response =
        make_response(SelectedBody{200, std::move(record), "doc.txt"}, request, TimePoint{});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(test::body_text(response.body), c.body);
    // Stays empty if the field is absent, and that fails the comparison, since each case expects a
    // value.
    std::string content_range;
    for (const HeaderField& field : response.fields) {
      if (field.name == "Content-Range") content_range = field.value;
    }
    EXPECT_EQ(content_range, c.content_range);
  }
}

TEST(Answer, UnsatisfiableAnswer) {
  const Response response = make_unsatisfiable_response({{"Server", "tolvar/2"}}, 1234);
  EXPECT_EQ(write_head(response),
            "HTTP/1.1 416 Range Not Satisfiable\r\nServer: tolvar/2\r\nConnection: close\r\n"
            "Content-Length: 0\r\nContent-Range: bytes */1234\r\n\r\n");
  EXPECT_EQ(body_size(response.body), 0u);
}

TEST(Answer, IfRange) {
  const std::string hash(64, 'a');
  const TimePoint modified = test::utc_time(2026, 12, 13, 10, 0, 0, 750'000'000);
  const TimePoint much_later = test::utc_time(2026, 12, 14, 0, 0, 0);
  const struct {
    std::string name;
    std::string if_range;
    // A date in whole seconds cannot tell two changes within one second apart, so it counts only
    // once a full second has passed since the change. The file changed at 10:00:00.75: at
    // 10:00:01.65 the date is refused, at 10:00:01.75 it is accepted. The fraction must be kept
    // for this, as whole seconds would already show a difference of one.
    TimePoint now;
    bool allows;
  } cases[] = {
      {"absent", "", much_later, true},
      {"same tag", "\"" + hash + "\"", much_later, true},
      {"other tag", "\"" + std::string(64, 'b') + "\"", much_later, false},
      {"weak tag", "W/\"" + hash + "\"", much_later, false},
      {"tag without closing quote", "\"" + hash, much_later, false},
      {"the Last-Modified date", "Sun, 13 Dec 2026 10:00:00 GMT", much_later, true},
      {"another date", "Sun, 13 Dec 2026 10:00:01 GMT", much_later, false},
      {"the date, changed less than a second ago", "Sun, 13 Dec 2026 10:00:00 GMT",
       modified + std::chrono::milliseconds(900), false},
      {"the date, changed exactly a second ago", "Sun, 13 Dec 2026 10:00:00 GMT",
       modified + std::chrono::seconds(1), true},
      {"not a date", "yesterday", much_later, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The date must be equal here, not merely as late: 10:00:01 is refused, although
    // If-Modified-Since accepts it for a file of the same time.
    EXPECT_EQ(if_range_allows(c.if_range, hash, modified, c.now), c.allows);
  }
  // Two quotes would equal the tag built from an empty hash, but such a tag identifies no content,
  // so parts must not be joined on it.
  EXPECT_FALSE(if_range_allows("\"\"", "", modified, much_later)) << "a page without a tag";
}

}  // namespace
}  // namespace tolvar
