/*
 * Checks the HTTP/1 request parser on literal texts and compares what comes out with what is
 * expected. Most tests are tables: a row holds a name for the failure trace, an input text and the
 * expected values, and a loop runs the rows one after the other. They cover the request line, the
 * header fields, the check of field names, the removal of secrets from a head, the methods that
 * ask for documents, and the search for the end of the head. Parsed fields point into the text
 * they were read from, so a test keeps its input alive until the last comparison.
 */
#include "http1/request_parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvar {
namespace {

using namespace std::string_literals;

// One row for the request line. An empty target stands for a line from which no target is taken,
// whether the version does not fit, the method is not known or a space is missing; the method is
// still expected in those rows.
struct RequestLineCase {
  std::string name;
  std::string input;
  std::string method;
  std::string target;
};

// The method is what stands before the first space, and the target lies between it and the "
// HTTP/" that starts the version. "GET /a/HTTP/b HTTP/1.1" therefore gives "/a/HTTP/b", while "GET
// HTTP/1.1" has one space to serve as both bounds and gives no target.
TEST(RequestParser, RequestLine) {
  // The row with a NUL needs the s suffix on both strings: a plain literal converted to
  // std::string stops at the first NUL, so input and expectation would both be cut to what stands
  // before it and the row would prove nothing.
  const RequestLineCase cases[] = {
      {"get", "GET /a.html HTTP/1.1\r\n\r\n", "GET", "/a.html"},
      {"post", "POST /form HTTP/1.1\r\n\r\n", "POST", "/form"},
      {"head", "HEAD /a.html HTTP/1.1\r\n\r\n", "HEAD", "/a.html"},
      {"version 1.0 not examined", "GET /x HTTP/1.0\r\n\r\n", "GET", "/x"},
      {"version 2 not examined", "GET /x HTTP/2\r\n\r\n", "GET", "/x"},
      {"HTTP inside the target", "GET /HTTPdocs/x HTTP/1.1\r\n\r\n", "GET", "/HTTPdocs/x"},
      {"HTTP/ inside the target", "GET /a/HTTP/b HTTP/1.1\r\n\r\n", "GET", "/a/HTTP/b"},
      {"space inside the target", "GET /a b HTTP/1.1\r\n\r\n", "GET", "/a b"},
      {"LF only", "GET /a HTTP/1.1\n\n", "GET", "/a"},
      {"no line end at all", "GET /a HTTP/1.1", "GET", "/a"},
      {"query kept", "GET /a?x=1 HTTP/1.1\r\n", "GET", "/a?x=1"},
      {"no version", "GET /\r\n\r\n", "GET", ""},
      {"other protocol", "GET / FTP/1.0\r\n\r\n", "GET", ""},
      {"lower-case version", "GET / http/1.1\r\n\r\n", "GET", ""},
      {"version without slash", "GET / HTTP\r\n\r\n", "GET", ""},
      {"trailing space after version", "GET / HTTP/1.1 \r\n\r\n", "GET", ""},
      {"only one space", "GET HTTP/1.1\r\n\r\n", "GET", ""},
      {"put has no target", "PUT /a HTTP/1.1\r\n\r\n", "PUT", ""},
      {"options has no target", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", ""},
      {"GETX is not GET", "GETX /a HTTP/1.1\r\n\r\n", "GETX", ""},
      {"method is case-sensitive", "get /a HTTP/1.1\r\n\r\n", "get", ""},
      {"method alone", "GET", "GET", ""},
      {"empty request", "", "", ""},
      {"leading empty line", "\r\nGET /a HTTP/1.1\r\n\r\n", "", ""},
      {"request line is only the first line", "X\r\nGET /a HTTP/1.1\r\n\r\n", "X", ""},
      {"NUL in the target kept", "GET /a\0b HTTP/1.1\r\n\r\n"s, "GET", "/a\0b"s},
  };
  for (const RequestLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The input belongs to the row and outlives the request, whose target points into it. Passing
    // a temporary string here would leave the comparisons below reading freed memory.
    const Request request = parse_request(c.input);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
  }
}

// One row for the four header values read here. An empty string is expected both for a field that
// is absent and for one whose value is empty, so these rows cannot tell the two apart.
struct HeaderCase {
  std::string name;
  std::string input;
  std::string host;
  std::string if_modified_since;
  std::string if_none_match;
  std::string authorization;
};

// Names match in any letter case but must match whole, so "X-Host" and "Host " are other names.
// The value starts after the first colon and loses spaces and tabs at both ends: "Host:
// [::1]:8080" keeps its later colons. Reading stops at the first blank line, and a later field of
// the same name replaces an earlier one.
TEST(RequestParser, HeaderFields) {
  const std::string line = "GET / HTTP/1.1\r\n";
  const HeaderCase cases[] = {
      {"host", line + "Host: alpha\r\n\r\n", "alpha", "", "", ""},
      {"no space after colon", line + "Host:alpha\r\n\r\n", "alpha", "", "", ""},
      {"lower-case name", line + "host: alpha\r\n\r\n", "alpha", "", "", ""},
      {"upper-case name", line + "HOST: alpha\r\n\r\n", "alpha", "", "", ""},
      {"spaces and tabs trimmed", line + "Host: \t alpha \t\r\n\r\n", "alpha", "", "", ""},
      {"LF-only keeps the last letter", "GET / HTTP/1.1\nHost: alpha\n\n", "alpha", "", "", ""},
      {"last line without line end", line + "Host: alpha", "alpha", "", "", ""},
      {"last repeated field wins", line + "Host: a\r\nHost: b\r\n\r\n", "b", "", "", ""},
      {"body line is no header", line + "Host: a\r\n\r\nHost: b\r\n", "a", "", "", ""},
      {"lone-CR line ends the head", line + "Host: a\r\n\r\nHost: b", "a", "", "", ""},
      {"LF-only blank line ends the head", "GET / HTTP/1.1\nHost: a\n\nHost: b\n", "a", "", "", ""},
      {"space before colon is another name", line + "Host : a\r\n\r\n", "", "", "", ""},
      {"longer name", line + "X-Host: a\r\n\r\n", "", "", "", ""},
      {"empty value", line + "Host:\r\n\r\n", "", "", "", ""},
      {"line without colon skipped", line + "Host alpha\r\nHost: b\r\n\r\n", "b", "", "", ""},
      {"value with colon", line + "Host: [::1]:8080\r\n\r\n", "[::1]:8080", "", "", ""},
      {"request line is no header", "Host: a\r\n\r\n", "", "", "", ""},
      {"all four fields",
       line + "If-Modified-Since: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
              "If-None-Match: \"abc\"\r\nHost: h\r\nAuthorization: Basic YWxp\r\n\r\n",
       "h", "Sun, 13 Dec 2026 10:00:00 GMT", "\"abc\"", "Basic YWxp"},
      {"names in any case",
       line + "if-modified-since: d\r\nIF-NONE-MATCH: t\r\naUtHoRiZaTiOn: a\r\n\r\n", "", "d", "t",
       "a"},
      {"proxy authorization is not authorization", line + "Proxy-Authorization: Basic x\r\n\r\n",
       "", "", "", ""},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The four fields are compared in each row, so a value that lands in the wrong field fails the
    // row as well as one that is missing.
    const Request request = parse_request(c.input);
    EXPECT_EQ(request.requested_host, c.host);
    EXPECT_EQ(request.if_modified_since, c.if_modified_since);
    EXPECT_EQ(request.if_none_match, c.if_none_match);
    EXPECT_EQ(request.authorization, c.authorization);
  }
}

// Compares addresses, not characters, so a parser that copied the values would fail here even
// though the other tests passed.
TEST(RequestParser, FieldsAreViewsIntoTheText) {
  const std::string text = "GET /a HTTP/1.1\r\nHost: h\r\n\r\n";
  const Request request = parse_request(text);
  // "GET " takes 4 bytes, so the target starts at offset 4.
  EXPECT_EQ(request.target.data(), text.data() + 4);
  // The request line is 15 bytes and its CR LF 2 more, which puts the header at 17; "Host: " adds
  // 6, so the value starts at 23.
  EXPECT_EQ(request.requested_host.data(), text.data() + 23);
}

TEST(RequestParser, AcceptsLongRequests) {
  // The padding puts the Host field more than 20000 bytes into the text. Finding it shows that the
  // parser sets no smaller limit of its own and does not stop at a long line.
  const std::string text =
      "GET /a HTTP/1.1\r\nX-Pad: " + std::string(20000, 'p') + "\r\nHost: far\r\n\r\n";
  const Request request = parse_request(text);
  EXPECT_EQ(request.target, "/a");
  EXPECT_EQ(request.requested_host, "far");
}

// A header line with a colon must have a token before it: anything else
// (a control byte, a blank, an empty name) may be framed differently by a
// proxy in front, so the head is malformed.
TEST(RequestParser, MalformedFieldNames) {
  const std::string line = "GET / HTTP/1.1\r\n";
  // The expectation is a single flag for the whole head. Rows without a colon, such as a folded "
  // b", stay well-formed, while " b: c" is flagged, because the blank then stands in what would be
  // the name. The NUL row carries the s suffix so that the bytes after the NUL are kept.
  const struct {
    std::string name;
    std::string input;
    bool malformed;
  } cases[] = {
      {"well-formed fields", line + "Host: a\r\nX-A_b.c~1!#$%&'*+^`|: v\r\n\r\n", false},
      {"no fields", line + "\r\n", false},
      {"a vertical tab before the colon", line + "Content-Length\x0b: 5\r\n\r\n", true},
      {"a space before the colon", line + "Host : a\r\n\r\n", true},
      {"a tab before the colon", line + "Host\t: a\r\n\r\n", true},
      {"an empty name", line + ": a\r\n\r\n", true},
      {"a folded line with a colon", line + "X: a\r\n b: c\r\n\r\n", true},
      {"a CR inside the name", line + "X\rY: a\r\n\r\n", true},
      {"a NUL inside the name", line + "X\0Y: a\r\n\r\n"s, true},
      {"a byte above 0x7F in the name", line + "X\xc3\xa9: a\r\n\r\n", true},
      {"a separator in the name", line + "X(a): b\r\n\r\n", true},
      {"LF-only line ends", "GET / HTTP/1.1\nX y: a\n\n", true},
      {"a colon in the value only counts once", line + "Host: a:b: c\r\n\r\n", false},
      {"a line without a colon is skipped as before", line + "nonsense here\r\n\r\n", false},
      {"a folded line without a colon", line + "X: a\r\n b\r\n\r\n", false},
      {"a bad name after the head is body", line + "\r\nX y: a\r\n", false},
      {"the request line is no field", "GET /a:b HTTP/1.1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_request(c.input).malformed_field_name, c.malformed);
  }
  // The other fields are still read (views into the text, which must live).
  const std::string text = line + "Host: h\r\nX y: a\r\n\r\n";
  // The bad line comes after Host, and the flag is raised without clearing what was read: a caller
  // that must refuse such a head has to look at the flag, as the other fields look normal.
  const Request request = parse_request(text);
  EXPECT_TRUE(request.malformed_field_name);
  EXPECT_EQ(request.requested_host, "h");
}

// One row for the redaction. The expected text is written out in full, so a change to any byte
// outside the secret values fails the row too.
struct RedactCase {
  std::string name;
  std::string input;
  std::string expected;
};

// The value goes together with the blanks before it, while the name, its letter case, the colon
// and the line end stay: "COOKIE: sid=42" becomes "COOKIE:". A text without a line end gets none
// added. Lines that merely look like secrets, in the request line's place or in the body, are left
// alone.
TEST(RequestParser, RedactsSecretsOfTheHead) {
  const std::string line = "GET / HTTP/1.1\r\n";
  const RedactCase cases[] = {
      {"authorization", line + "Authorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n",
       line + "Authorization:\r\n\r\n"},
      {"lower case", line + "authorization: Basic YWxp\r\n\r\n", line + "authorization:\r\n\r\n"},
      {"proxy authorization", line + "Proxy-Authorization: Basic cHJv\r\nHost: h\r\n\r\n",
       line + "Proxy-Authorization:\r\nHost: h\r\n\r\n"},
      {"cookie", line + "COOKIE: sid=42\r\n\r\n", line + "COOKIE:\r\n\r\n"},
      {"LF only", "GET / HTTP/1.1\nCookie: sid=42\n\n", "GET / HTTP/1.1\nCookie:\n\n"},
      {"last line without line end", line + "Cookie: sid=42", line + "Cookie:"},
      {"no space after colon", line + "Cookie:sid=42\r\n\r\n", line + "Cookie:\r\n\r\n"},
      {"other fields kept", line + "X-Cookie: a\r\nCookies: b\r\nHost: h\r\n\r\n",
       line + "X-Cookie: a\r\nCookies: b\r\nHost: h\r\n\r\n"},
      {"body kept", line + "Host: h\r\n\r\nCookie: body\r\n",
       line + "Host: h\r\n\r\nCookie: body\r\n"},
      {"request line kept", "Cookie: x\r\n\r\n", "Cookie: x\r\n\r\n"},
      {"several secrets", line + "Cookie: a\r\nAuthorization: b\r\nCookie: c\r\n\r\n",
       line + "Cookie:\r\nAuthorization:\r\nCookie:\r\n\r\n"},
      {"empty text", "", ""},
  };
  for (const RedactCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_request_text(c.input), c.expected);
  }
}

// This is a narrower question than whether a target is read: a POST has its target parsed in the
// table above, yet it is no document method. The comparison is case-sensitive, so "get" is
// refused.
TEST(RequestParser, DocumentMethods) {
  const struct {
    std::string name;
    std::string method;
    bool expected;
  } cases[] = {
      {"GET", "GET", true},    {"HEAD", "HEAD", true}, {"POST", "POST", false},
      {"GETX", "GETX", false}, {"get", "get", false},  {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_document_method(c.method), c.expected);
  }
}

// The expected value is the offset just past the blank line, which is also the length of the head;
// nullopt means that more bytes are needed.
struct HeadEndCase {
  std::string name;
  std::string bytes;
  std::size_t search_from;
  std::optional<std::size_t> expected;
};

TEST(RequestParser, FindHeadEnd) {
  const std::vector<HeadEndCase> cases = {
      {"CR LF CR LF", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, 27},
      {"LF LF", "GET / HTTP/1.1\nHost: a\n\n", 0, 24},
      {"LF CR LF", "GET /\n\r\n", 0, 8},
      {"no headers", "GET / HTTP/1.1\r\n\r\n", 0, 18},
      {"bytes after the head", "GET /\r\n\r\nbody\r\n\r\n", 0, 9},
      {"head not complete", "GET / HTTP/1.1\r\nHost: a\r\n", 0, std::nullopt},
      {"a CR alone is no line end", "GET /\r\r\r\r", 0, std::nullopt},
      {"CR without its LF yet", "GET /\r\n\r", 0, std::nullopt},
      {"a line holding a space is not empty", "GET /\r\n \r\n", 0, std::nullopt},
      {"a line of two CRs is not empty", "GET /\r\n\r\r\n", 0, std::nullopt},
      {"empty request line", "\r\nGET /\r\n\r\n", 0, 11},
      {"nothing", "", 0, std::nullopt},
      {"end found from a later start", "GET /\r\nA: b\r\n\r\n", 13, 15},
      {"end straddling the start", "GET /\r\nA: b\r\n\r\n", 14, 15},
  };
  for (const HeadEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_head_end(c.bytes, c.search_from), c.expected);
  }
}

}  // namespace
}  // namespace tolvar
