/*
 * Feeds ordered name and value pairs into an Http3RequestHead one at a time, completes it, and
 * compares what comes out. Refused sections are judged by the text left in head.problem, accepted
 * ones by the request that make_http3_request builds from the head. The last test goes one step
 * further: it hands that request to handle_request and checks status, body and Content-Range. A
 * head carries state from field to field, so the table cases each start with a new one.
 */
#include "http3/http3_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/limits.hpp"
#include "site/handler_fixture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The section as a client sends it, field by field; false when a field or
// the complete section is refused.
bool feed(Http3RequestHead& head, const Fields& fields) {
  // Fields go in exactly the listed order, because a pseudo-field after a regular one is a refusal
  // of its own.
  for (const auto& [name, value] : fields) {
    // Stopping here ties a case to its first fault: with :method, :path /a and :path /b, the
    // second :path is refused and the missing :scheme is not looked for.
    if (!add_http3_field(head, name, value)) return false;
  }
  // What is absent can only be known at the end, so a section that merely lacks :path passes every
  // add and fails in this call.
  return complete_http3_head(head);
}

// Holds the four pseudo-fields and no regular field, so regular fields appended to it are in a
// legal order and a refusal comes from what was appended.
const Fields get_index = {
    {":method", "GET"}, {":scheme", "https"}, {":authority", "h3.test"}, {":path", "/index.html"}};

// Takes base by value, so get_index stays unchanged for the other cases; more goes behind it in
// its own order.
Fields with(Fields base, const Fields& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Sections a request is never made of (RFC 9114, 4.1.2 and 4.3.1), and
// close neighbours that are requests, so that each refusal is shown to
// depend on what it names.
TEST(Http3Request, MalformedSectionsAreRefused) {
  // Inputs that hold a NUL are built with an explicit length: std::string("x\0y", 3) keeps three
  // bytes, while the plain literal would end at x, a legal name. The oversized section needs just
  // one cookie whose value is as long as the whole limit, since its name and the fields before it
  // then push the total over.
  const struct {
    std::string name;
    Fields fields;
    // The expected result of feed, which is false whether an add or the completion refuses.
    bool accepted;
    // The exact reason, empty for an accepted section. It tells refusals apart: "h x" as host must
    // fail for its space, not for disagreeing with h3.test.
    std::string problem;
  } cases[] = {
      {"a plain GET", get_index, true, ""},
      {"no :method",
       {{":scheme", "https"}, {":authority", "h"}, {":path", "/"}},
       false,
       "no :method"},
      {"an empty :method",
       {{":method", ""}, {":scheme", "https"}, {":authority", "h"}, {":path", "/"}},
       false,
       "no :method"},
      {"no :scheme",
       {{":method", "GET"}, {":authority", "h"}, {":path", "/"}},
       false,
       "no :scheme"},
      {"no :path",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}},
       false,
       "no :path"},
      {"an empty :path",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", ""}},
       false,
       "no :path"},
      {"https without :authority or host",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}},
       false,
       "no :authority or host"},
      {"https with host alone",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "h"}},
       true,
       ""},
      {"an upper-case name", with(get_index, {{"User-Agent", "x"}}), false,
       "upper-case field name"},
      {"an upper-case pseudo-field", {{":METHOD", "GET"}}, false, "upper-case field name"},
      {"an empty name", with(get_index, {{"", "x"}}), false, "empty field name"},
      {"a control byte in :method",
       {{":method", "\aGET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/"}},
       false,
       "method or scheme not a token"},
      {"a space in :method",
       {{":method", "GET /x"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/"}},
       false,
       "method or scheme not a token"},
      {"a space in :path",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/a b"}},
       false,
       "space or control byte in :path or :authority"},
      {"a tab in :authority",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "h\tx"}, {":path", "/"}},
       false,
       "space or control byte in :path or :authority"},
      {"a space in host", with(get_index, {{"host", "h x"}}), false,
       "space or control byte in host"},
      {"UTF-8 in :path",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/\xc3\xa9"}},
       true,
       ""},
      {"a NUL in a name", with(get_index, {{std::string("x\0y", 3), "1"}}), false,
       "field name that is not a token"},
      {"a line break in a name", with(get_index, {{"x\r\ny", "1"}}), false,
       "field name that is not a token"},
      {"a colon in a name", with(get_index, {{"x:y", "1"}}), false,
       "field name that is not a token"},
      {"a space in a name", with(get_index, {{"user agent", "1"}}), false,
       "field name that is not a token"},
      {"CR in a value", with(get_index, {{"user-agent", "a\rb"}}), false,
       "line break or NUL in a field value"},
      {"LF in a value", with(get_index, {{"user-agent", "a\nb"}}), false,
       "line break or NUL in a field value"},
      {"NUL in a value", with(get_index, {{"user-agent", std::string("a\0b", 3)}}), false,
       "line break or NUL in a field value"},
      {"a pseudo-field after a regular one",
       {{":method", "GET"}, {":scheme", "https"}, {"user-agent", "x"}, {":path", "/"}},
       false,
       "pseudo-field after a regular field"},
      {"an unknown pseudo-field", with(get_index, {{":protocol", "websocket"}}), false,
       "unknown pseudo-field"},
      {"a response pseudo-field", {{":status", "200"}}, false, "unknown pseudo-field"},
      {"a repeated :path",
       {{":method", "GET"}, {":path", "/a"}, {":path", "/b"}},
       false,
       "repeated pseudo-field"},
      {"Connection", with(get_index, {{"connection", "close"}}), false,
       "connection-specific field"},
      {"Transfer-Encoding", with(get_index, {{"transfer-encoding", "chunked"}}), false,
       "connection-specific field"},
      {"Upgrade", with(get_index, {{"upgrade", "h2c"}}), false, "connection-specific field"},
      {"TE other than trailers", with(get_index, {{"te", "gzip"}}), false,
       "TE other than trailers"},
      {"TE trailers", with(get_index, {{"te", "trailers"}}), true, ""},
      {"host after :authority, another name", with(get_index, {{"host", "other.test"}}), false,
       "host and :authority disagree"},
      {"host after :authority, the same name in other letters",
       with(get_index, {{"host", "H3.Test"}}), true, ""},
      {"host before :authority, another name",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "a.test"}},
       true,
       ""},
      {"two host fields that disagree",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "a"}, {"host", "b"}},
       false,
       "two host fields disagree"},
      {"CONNECT with :authority", {{":method", "CONNECT"}, {":authority", "h:443"}}, true, ""},
      {"CONNECT with :path",
       {{":method", "CONNECT"}, {":authority", "h:443"}, {":path", "/"}},
       false,
       "CONNECT with :scheme or :path"},
      {"CONNECT without :authority", {{":method", "CONNECT"}}, false, "CONNECT without :authority"},
      {"a section beyond the limit",
       with(get_index, {{"cookie", std::string(h3_max_field_section_bytes, 'c')}}), false,
       "field section too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A head remembers its refusal, so one shared between cases would fail those that follow a bad
    // section.
    Http3RequestHead head;
    // EXPECT rather than ASSERT, so that the reason is still compared when the verdict is wrong.
    EXPECT_EQ(feed(head, c.fields), c.accepted);
    EXPECT_EQ(head.problem, c.problem);
  }
}

// A refused field refuses the section for good: later fields, however
// proper, and completion cannot make it a request.
TEST(Http3Request, ARefusedSectionStaysRefused) {
  // One head is kept for the whole test, since the state it holds after the refusal is what is
  // tested.
  Http3RequestHead head;
  EXPECT_FALSE(add_http3_field(head, "Bad", "x"));
  // A new head accepts these same four fields, so the refusals here can only stem from the earlier
  // one.
  for (const auto& [name, value] : get_index) EXPECT_FALSE(add_http3_field(head, name, value));
  EXPECT_FALSE(complete_http3_head(head));
  // The first reason must survive: neither the later adds nor the completion may put another, such
  // as "no :method", in its place.
  EXPECT_EQ(head.problem, "upper-case field name");
}

// The request is the one HTTP/2 makes of the same fields: an HTTP/1.1 head
// for the log, the fields the handler reads, "METHOD PATH" as its line, and
// HTTP/3 as its version.
TEST(Http3Request, RequestsCarryTheFieldsTheHandlerReads) {
  // The Host line comes first, whichever of :authority or host supplied it. Cookies are joined at
  // the place of the first one: a=1, then accept, then b=2 give "cookie: a=1; b=2" followed by
  // accept.
  const struct {
    std::string name;
    Fields fields;
    std::string text;
    std::string method;
    // Empty for DELETE, even though its path /x still stands in text and in the request line.
    std::string target;
    std::string host;
    // The field value as sent, not parsed into numbers; empty when the section has no range field.
    std::string range;
  } cases[] = {
      {"GET with :authority", get_index, "GET /index.html HTTP/1.1\r\nHost: h3.test\r\n\r\n", "GET",
       "/index.html", "h3.test", ""},
      {"host alone names the host",
       {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "alone.test:8443"}},
       "GET / HTTP/1.1\r\nHost: alone.test:8443\r\n\r\n",
       "GET",
       "/",
       "alone.test:8443",
       ""},
      {"a range and other fields in order",
       with(get_index, {{"user-agent", "ua"}, {"range", "bytes=1-2"}, {"accept", "*/*"}}),
       "GET /index.html HTTP/1.1\r\nHost: h3.test\r\nuser-agent: ua\r\nrange: bytes=1-2\r\n"
       "accept: */*\r\n\r\n",
       "GET", "/index.html", "h3.test", "bytes=1-2"},
      {"cookie crumbs become one line",
       with(get_index, {{"cookie", "a=1"}, {"accept", "*/*"}, {"cookie", "b=2"}}),
       "GET /index.html HTTP/1.1\r\nHost: h3.test\r\ncookie: a=1; b=2\r\naccept: */*\r\n\r\n",
       "GET", "/index.html", "h3.test", ""},
      {"a method without a document has no target",
       {{":method", "DELETE"}, {":scheme", "https"}, {":authority", "h3.test"}, {":path", "/x"}},
       "DELETE /x HTTP/1.1\r\nHost: h3.test\r\n\r\n",
       "DELETE",
       "",
       "h3.test",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Http3RequestHead head;
    // Ends the test here, since comparing a request made from a refused head would only add
    // misleading failures.
    ASSERT_TRUE(feed(head, c.fields)) << head.problem;
    // Must outlive the reference taken from it on the next line, so it is held in a named
    // variable.
    const SharedRequest shared = make_http3_request(head, false);
    const Request& request = shared.request;
    EXPECT_EQ(request.text, c.text);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.requested_host, c.host);
    EXPECT_EQ(request.range, c.range);
    // Checked apart from text, which says HTTP/1.1 for these requests too.
    EXPECT_EQ(request.version, HttpVersion::http_3);
    // Uses head.path rather than c.target, which is empty for DELETE: the line expected there is
    // "DELETE /x". The path must therefore still be in the head after the request was made.
    EXPECT_EQ(request.request_line, c.method + " " + head.path);
  }
}

// The byte 0xFF occurs in no UTF-8 sequence. With false it reaches user_agent as it came; with
// true it becomes EF BF BD, the encoding of U+FFFD. One head serves both calls, so making a
// request must leave its fields usable for the next.
TEST(Http3Request, FieldsThatAreNotUtf8AreDecodedOnlyWhenAsked) {
  Http3RequestHead head;
  ASSERT_TRUE(feed(head, with(get_index, {{"user-agent", "a\xff"}})));
  EXPECT_EQ(make_http3_request(head, false).request.user_agent, "a\xff");
  EXPECT_EQ(make_http3_request(head, true).request.user_agent, "a\xEF\xBF\xBD");
}

// What HTTP/3 hands the handler is answered as over any other protocol:
// a document, a missing one, a range of one.
class Http3HandlerTest : public test::HandlerTest {
 protected:
  // Reports a refused section with EXPECT because ASSERT returns without a value, which a function
  // returning Response does not allow.
  Response answer(const Fields& fields) {
    Http3RequestHead head;
    EXPECT_TRUE(feed(head, fields)) << head.problem;
    const SharedRequest shared = make_http3_request(head, false);
    HandlerServices services;
    services.clock = clock;
    services.media_types = &media_types;
    // Port 443 pairs with the "h3.test:443" entry that the test adds to the configuration.
    return handle_request(shared.request, Arrival{"443", "443"}, config, services);
  }
};

TEST_F(Http3HandlerTest, DocumentsMissingDocumentsAndRanges) {
  add("h3.test:443", root("site"));
  // Ranges count from zero and include both ends: bytes=1-1 of the three bytes "abc" is "b". A
  // suffix range counts from the end: bytes=-4 of ten digits starts at 10 - 4 = 6 and ends at 9.
  const struct {
    std::string name;
    Fields fields;
    std::uint16_t status;
    std::string body;
    // Empty means that the response must carry no Content-Range at all, as for the 200 and the
    // 404.
    std::string content_range;
  } cases[] = {
      {"a document", get_index, 200, "abc", ""},
      {"a missing document",
       {{":method", "GET"}, {":scheme", "https"}, {":authority", "h3.test"}, {":path", "/no"}},
       404,
       "404 Not Found - Tolvar 2",
       ""},
      {"a range", with(get_index, {{"range", "bytes=1-1"}}), 206, "b", "bytes 1-1/3"},
      {"a range from the end",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", "h3.test"},
        {":path", "/digits.txt"},
        {"range", "bytes=-4"}},
       206,
       "6789",
       "bytes 6-9/10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = answer(c.fields);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(test::body_text(response.body), c.body);
    // Stays empty when the loop finds no such field, which lets one comparison cover both presence
    // and absence.
    std::string content_range;
    for (const HeaderField& field : response.fields) {
      if (field.name == "Content-Range") content_range = field.value;
    }
    EXPECT_EQ(content_range, c.content_range);
  }
}

}  // namespace
}  // namespace tolvar
