/*
 * Sends raw request text through handle_request and compares the status line, head, body and log
 * lines that come back. Many tests use the fixture's hosts, such as main, other, beta, secure,
 * moved and temp, and tell by the body which host answered. HandlerFilesTest puts in a counting
 * file system and its own caches, HandlerLogTest captures the log, and HandlerPassesTest repeats a
 * request until its tag is known. The rows also fix the order of decisions: a rate refusal or a
 * malformed field name beats a redirect, then come traversal, credentials and the document.
 */
#include "site/request_handler.hpp"
#include "http1/handle_bytes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "handler_fixture.hpp"
#include "lib/limits.hpp"
#include "lib/log_escape.hpp"
#include "log/log.hpp"
#include "support/counting_file_system.hpp"
#include "support/server_fixture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::string_literals;
using test::HandlerTest;

// The handler's debug lines are part of what it does; the whole test
// program logs at level debug (the level is fixed once per process, before
// the first statement).
const bool debug_logging = test::use_debug_log_level();

struct ExactCase {
  std::string name;
  std::string request;
  std::string head;
  std::string body;
};

// The whole head is compared, so the order of the fields counts too. A file's answer has the
// quoted SHA-256 of its content as ETag and the file's own time as Last-Modified; a built-in page
// has an empty tag and the clock's time. A 304 drops Content-Length and Content-Type, and a
// redirect puts Location first. The length counts the page text: "400 Bad Request - Tolvar 2" is
// 26 bytes.
TEST_F(HandlerTest, ByteExactAnswers) {
  const ExactCase cases[] = {
      {"200 document", get("/index.html", "main"),
       "HTTP/1.1 200 OK\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 3\r\n"
       "ETag: \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\r\n"
       "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
       "Content-Type: text/html\r\n"
       "\r\n",
       "abc"},
      {"200 empty document", get("/empty.html", "main"),
       "HTTP/1.1 200 OK\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 0\r\n"
       "ETag: \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"\r\n"
       "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
       "Content-Type: text/html\r\n"
       "\r\n",
       ""},
      {"200 text file", get("/notes.txt", "main"),
       "HTTP/1.1 200 OK\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 5\r\n"
       "ETag: \"ab5aa97074c454a0632057e704220d9a6678fbf773a0a5806fc09b8173b07309\"\r\n"
       "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
       "Content-Type: text/txt\r\n"
       "\r\n",
       "notes"},
      {"HEAD gets the GET head and no body", "HEAD /index.html HTTP/1.1\r\nHost: main\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 3\r\n"
       "ETag: \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\r\n"
       "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
       "Content-Type: text/html\r\n"
       "\r\n",
       ""},
      {"304 by tag",
       get("/index.html", "main",
           "If-None-Match: "
           "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\r\n"),
       "HTTP/1.1 304 Not Modified\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
       "ETag: \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\r\n"
       "\r\n",
       ""},
      {"304 by date",
       get("/index.html", "main", "If-Modified-Since: Sun, 13 Dec 2026 10:00:00 GMT\r\n"),
       "HTTP/1.1 304 Not Modified\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
       "ETag: \"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"\r\n"
       "\r\n",
       ""},
      {"400 built-in page", get("/../x", "main"),
       "HTTP/1.1 400 Bad Request\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 26\r\n"
       "ETag: \"\"\r\n"
       "Last-Modified: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Content-Type: text/html\r\n"
       "\r\n",
       "400 Bad Request - Tolvar 2"},
      {"401 with the challenge last", get("/index.html", "secure"),
       "HTTP/1.1 401 Unauthorized\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 27\r\n"
       "ETag: \"\"\r\n"
       "Last-Modified: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Content-Type: text/html\r\n"
       "WWW-Authenticate: Basic realm=User Visible Realm\r\n"
       "\r\n",
       "401 Unauthorized - Tolvar 2"},
      {"400 for an unauthorized traversal, no challenge", get("/../index.html", "secure"),
       "HTTP/1.1 400 Bad Request\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 26\r\n"
       "ETag: \"\"\r\n"
       "Last-Modified: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Content-Type: text/html\r\n"
       "\r\n",
       "400 Bad Request - Tolvar 2"},
      {"404 built-in page", get("/missing.html", "main"),
       "HTTP/1.1 404 Not Found\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 24\r\n"
       "ETag: \"\"\r\n"
       "Last-Modified: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Content-Type: text/html\r\n"
       "\r\n",
       "404 Not Found - Tolvar 2"},
      {"404 resources page", get("/missing.html", "beta"),
       "HTTP/1.1 404 Not Found\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 15\r\n"
       "ETag: \"91324d621e7df7f4d4b117fc82b7b2c69f32500f4842b6cbbcf55aa2411a3531\"\r\n"
       "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
       "Content-Type: text/html\r\n"
       "\r\n",
       "custom 404 page"},
      {"400 with resources lacking the page", get("/a..b.html", "beta"),
       "HTTP/1.1 400 Bad Request\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 26\r\n"
       "ETag: \"\"\r\n"
       "Last-Modified: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Content-Type: text/html\r\n"
       "\r\n",
       "400 Bad Request - Tolvar 2"},
      // A proxy in front may read "Content-Length\v" as the length; the
      // body would then be taken for the next request.
      {"400 for a malformed field name", get("/index.html", "main", "Content-Length\x0b: 5\r\n"),
       "HTTP/1.1 400 Bad Request\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 26\r\n"
       "ETag: \"\"\r\n"
       "Last-Modified: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Content-Type: text/html\r\n"
       "\r\n",
       "400 Bad Request - Tolvar 2"},
      {"400 for a malformed field name before the redirect",
       get("/index.html", "moved", "Host : moved\r\n"),
       "HTTP/1.1 400 Bad Request\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 26\r\n"
       "ETag: \"\"\r\n"
       "Last-Modified: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Content-Type: text/html\r\n"
       "\r\n",
       "400 Bad Request - Tolvar 2"},
      {"400 for a malformed field name before the credentials",
       get("/index.html", "secure", "Authorization: Basic YWxcN1T6w3LerkR7\r\n: x\r\n"),
       "HTTP/1.1 400 Bad Request\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "Content-Length: 26\r\n"
       "ETag: \"\"\r\n"
       "Last-Modified: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Content-Type: text/html\r\n"
       "\r\n",
       "400 Bad Request - Tolvar 2"},
      {"301", get("/index.html", "moved"),
       "HTTP/1.1 301 Moved Permanently\r\n"
       "Location: https://example.org/new\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "\r\n",
       ""},
      {"302", get("/index.html", "temp"),
       "HTTP/1.1 302 Found\r\n"
       "Location: https://example.org/tmp\r\n"
       "Server: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
       "Connection: close\r\n"
       "\r\n",
       ""},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = handle(c.request);
    EXPECT_EQ(test::head_of(response), c.head);
    EXPECT_EQ(test::body_text(response.body), c.body);
  }
}

// A shorter row for tests that care about the decision and not about each head line. default_port
// completes a Host value without a port, so "other" is looked up as "other:80" unless the row says
// "443".
struct StatusCase {
  std::string name;
  std::string request;
  std::string status_line;
  std::string body;
  std::string default_port = "80";
};

// This free function cannot reach the fixture's members, so the caller passes a callable that
// does; EXPECT_STATUSES builds it. The checks are EXPECTs, so one failing row does not hide the
// ones after it.
void expect_statuses(const std::vector<StatusCase>& cases,
                     const std::function<Response(std::string_view, std::string_view)>& handle) {
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = handle(c.request, c.default_port);
    EXPECT_EQ(test::status_line_of(test::head_of(response)), c.status_line);
    EXPECT_EQ(test::body_text(response.body), c.body);
    // An answer carries no field of the connection that sends it: HTTP/2
    // sends its fields as they are.
    for (const HeaderField& field : response.fields) {
      // The fields of the response are searched and not the text of head_of, since that text does
      // hold "Connection: close", as the byte-exact heads show. That line must not move into the
      // fields.
      for (const std::string_view own :
           {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"}) {
        EXPECT_NE(field.name, own);
      }
    }
  }
}

const std::string ok = "HTTP/1.1 200 OK";
const std::string not_modified = "HTTP/1.1 304 Not Modified";
const std::string bad_request = "HTTP/1.1 400 Bad Request";
const std::string unauthorized = "HTTP/1.1 401 Unauthorized";
const std::string not_found = "HTTP/1.1 404 Not Found";
const std::string page_400 = "400 Bad Request - Tolvar 2";
const std::string page_401 = "401 Unauthorized - Tolvar 2";
const std::string page_404 = "404 Not Found - Tolvar 2";

// The macro takes variable arguments because the preprocessor splits a braced list at its commas;
// __VA_ARGS__ puts the list together again. It has to be used inside a TEST_F body, where "this"
// is the fixture whose handle the lambda calls.
#define EXPECT_STATUSES(...)                                                           \
  expect_statuses(__VA_ARGS__, [this](std::string_view bytes, std::string_view port) { \
    return handle(bytes, port);                                                        \
  })

// The other methods tried here, and request lines the handler cannot read, get 404 and no status
// of their own. The target is decoded once: "%2520" becomes "%20" in the file name and not a
// space. Rows with NUL bytes need the s suffix, because a plain literal would end at its first NUL
// when made into a string.
TEST_F(HandlerTest, RequestLineAndMethods) {
  EXPECT_STATUSES({
      {"default document", get("/", "main"), ok, "abc"},
      {"folder keeps its slash", get("/docs/", "main"), not_found, page_404},
      {"HTTP inside the target", get("/HTTPdocs/x", "main"), ok, "x"},
      {"a \"%\" of the file name reached as %25", get("/a%2520b.html", "main"), ok, "x"},
      {"HTTP/1.0", "GET /index.html HTTP/1.0\r\nHost: main\r\n\r\n", ok, "abc"},
      {"no version", "GET /index.html\r\nHost: main\r\n\r\n", not_found, page_404},
      {"POST", "POST /index.html HTTP/1.1\r\nHost: main\r\n\r\n", not_found, page_404},
      {"PUT", "PUT /index.html HTTP/1.1\r\nHost: main\r\n\r\n", not_found, page_404},
      {"GETX", "GETX /index.html HTTP/1.1\r\nHost: main\r\n\r\n", not_found, page_404},
      {"lower-case get", "get /index.html HTTP/1.1\r\nHost: main\r\n\r\n", not_found, page_404},
      {"HEAD of a missing document", "HEAD /missing HTTP/1.1\r\nHost: main\r\n\r\n", not_found, ""},
      {"leading empty line", "\r\nGET /index.html HTTP/1.1\r\nHost: main\r\n\r\n", not_found,
       page_404},
      {"empty request", "", not_found, page_404},
      {"LF-only request", "GET /index.html HTTP/1.1\nHost: other\n\n", ok, "x"},
      {"request line without line end", "GET /index.html HTTP/1.1", ok, "abc"},
      {"NUL in the target", "GET /index.html\0.x HTTP/1.1\r\nHost: main\r\n\r\n"s, not_found,
       page_404},
      {"NUL after the request", "GET /index.html HTTP/1.1\r\nHost: main\r\n\r\n\0\0\0"s, ok, "abc"},
      {"ill-formed UTF-8 in a header", "GET /index.html HTTP/1.1\r\nX: \xff\xfe\r\n\r\n", ok,
       "abc"},
      {"long request", get("/index.html", "other", "X-Pad: " + std::string(20000, 'p') + "\r\n"),
       ok, "x"},
  });
}

// The target is cut at its first question mark, so "/index.html?x=1?y=2" leaves "/index.html".
// With "/?a=1" the cut leaves "/", which still gets the default document, so the cut comes before
// that choice.
TEST_F(HandlerTest, QueryIsCut) {
  EXPECT_STATUSES({
      {"query", get("/index.html?x=1", "main"), ok, "abc"},
      {"root with query", get("/?a=1", "main"), ok, "abc"},
      {"two marks", get("/index.html?x=1?y=2", "main"), ok, "abc"},
      {"query on a missing file", get("/missing?x=1", "main"), not_found, page_404},
  });
}

// Two dots side by side anywhere in the target are refused, in a plain file name and in the query
// as well, while header lines are not looked at. Double slashes are counted without overlap and
// two are too many: "///index.html" holds one pair and is served, "////index.html" holds two and
// gets 400. The POST row shows that this test comes before the method is judged, else the answer
// would be 404.
TEST_F(HandlerTest, TraversalTestOnTheTarget) {
  EXPECT_STATUSES({
      {"Origin and Referer",
       get("/index.html", "main",
           "Origin: https://example.org\r\nReferer: https://example.org/page.html\r\n"),
       ok, "abc"},
      {"dots in a header", get("/index.html", "main", "X-Path: ../../etc\r\n"), ok, "abc"},
      {"parent folder", get("/../x", "main"), bad_request, page_400},
      {"two dots in a name", get("/a..b.html", "main"), bad_request, page_400},
      {"three dots", get("/a.../x", "main"), bad_request, page_400},
      {"dots in the query", get("/index.html?p=../x", "main"), bad_request, page_400},
      {"one double slash", get("//index.html", "main"), ok, "abc"},
      {"two double slashes", get("//a//index.html", "main"), bad_request, page_400},
      {"four slashes", get("////index.html", "main"), bad_request, page_400},
      {"three slashes", get("///index.html", "main"), ok, "abc"},
      {"escaped dots decoded: refused", get("/%2e%2e/index.html", "main"), bad_request, page_400},
      {"POST with dots", "POST /../x HTTP/1.1\r\nHost: main\r\n\r\n", bad_request, page_400},
  });
}

// Hosts are looked up by name and port together, so "other:8080" misses although "other" is known
// on port 80. A miss is no error: the first host, main, answers with "abc". The field name may be
// in either case but the host's value must match exactly, and a repeated Host line overrides the
// earlier one.
TEST_F(HandlerTest, HostSelection) {
  EXPECT_STATUSES({
      {"named host", get("/index.html", "other"), ok, "x"},
      {"named host with port", get("/index.html", "other:80"), ok, "x"},
      {"TLS default port", get("/index.html", "other"), ok, "x", "443"},
      {"unknown host falls back to the first", get("/index.html", "nowhere"), ok, "abc"},
      {"unknown port falls back", get("/index.html", "other:8080"), ok, "abc"},
      {"case-sensitive", get("/index.html", "Other"), ok, "abc"},
      {"no Host line", "GET /index.html HTTP/1.1\r\n\r\n", ok, "abc"},
      {"no space after colon", "GET /index.html HTTP/1.1\r\nHost:other\r\n\r\n", ok, "x"},
      {"lower-case name", "GET /index.html HTTP/1.1\r\nhost: other\r\n\r\n", ok, "x"},
      {"last Host wins", "GET /index.html HTTP/1.1\r\nHost: main\r\nHost: other\r\n\r\n", ok, "x"},
      {"Host in the body ignored", "GET /index.html HTTP/1.1\r\nHost: main\r\n\r\nHost: other\r\n",
       ok, "abc"},
  });
}

// A redirect host answers before the target and the credentials matter: "/../x" gets 301 and not
// 400, and wrong credentials get 302 and not 401. Moving the redirect behind either test would
// break these rows.
TEST_F(HandlerTest, RedirectHosts) {
  EXPECT_STATUSES({
      {"permanent", get("/index.html", "moved"), "HTTP/1.1 301 Moved Permanently", ""},
      {"with dots in the target", get("/../x", "moved"), "HTTP/1.1 301 Moved Permanently", ""},
      {"with an authfile, no credentials", get("/x", "temp"), "HTTP/1.1 302 Found", ""},
      {"with an authfile, right credentials",
       get("/x", "temp", "Authorization: Basic YWxcN1T6w3LerkR7\r\n"), "HTTP/1.1 302 Found", ""},
      {"with an authfile, wrong credentials",
       get("/x", "temp", "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n"), "HTTP/1.1 302 Found", ""},
      {"HEAD", "HEAD /x HTTP/1.1\r\nHost: moved\r\n\r\n", "HTTP/1.1 301 Moved Permanently", ""},
  });
  // The location never carries the request's path or query.
  EXPECT_EQ(test::header_value(test::head_of(handle(get("/a?b=c", "moved"))), "Location"),
            "https://example.org/new");
}

TEST_F(HandlerTest, BasicAuthentication) {
  const std::string right = "Authorization: Basic YWxcN1T6w3LerkR7\r\n";
  // The mixed rows show the order of the tests. A traversal gets 400 with or without credentials.
  // A missing document gets 401 first and 404 only once the client is authorized, so the status
  // does not tell an unauthorized client whether a document exists. Credentials that do not decode
  // count as wrong ones.
  EXPECT_STATUSES({
      {"first attempt", get("/index.html", "secure"), unauthorized, page_401},
      {"right", get("/index.html", "secure", right), ok, "abc"},
      {"right, lower-case field name",
       get("/index.html", "secure", "authorization: Basic YWxcN1T6w3LerkR7\r\n"), ok, "abc"},
      {"wrong", get("/index.html", "secure", "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n"),
       unauthorized, page_401},
      {"undecodable", get("/index.html", "secure", "Authorization: Basic %%%\r\n"), unauthorized,
       page_401},
      {"unauthorized and traversal", get("/../index.html", "secure"), bad_request, page_400},
      {"authorized and traversal", get("/../index.html", "secure", right), bad_request, page_400},
      {"unauthorized and missing", get("/missing.html", "secure"), unauthorized, page_401},
      {"authorized and missing", get("/missing.html", "secure", right), not_found, page_404},
      {"HEAD unauthorized", "HEAD / HTTP/1.1\r\nHost: secure\r\n\r\n", unauthorized, ""},
  });
}

TEST_F(HandlerTest, AuthenticationFileEdits) {
  test::TempDir other;
  const std::string alice =
      get("/index.html", "secure", "Authorization: Basic YWxcN1T6w3LerkR7\r\n");
  const std::string bob = get("/index.html", "secure", "Authorization: Basic Ym9iOnBhOnNz\r\n");
  EXPECT_EQ(test::status_line_of(test::head_of(handle(alice))), "HTTP/1.1 200 OK");
  EXPECT_EQ(test::status_line_of(test::head_of(handle(bob))), "HTTP/1.1 401 Unauthorized");
  // The password "pa:ss" is compared up to its colon: the file lists "pa".
  dir.write("auth.txt", "bob:cGE=\n");
  EXPECT_EQ(test::status_line_of(test::head_of(handle(alice))), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(test::status_line_of(test::head_of(handle(bob))), "HTTP/1.1 200 OK");
  // With CR LF at the line's end the same entry is no longer accepted; the file must be written
  // with plain LF line ends.
  dir.write("auth.txt", "bob:cGE=\r\n");
  EXPECT_EQ(test::status_line_of(test::head_of(handle(bob))), "HTTP/1.1 401 Unauthorized");
  // The same user on two lines with different passwords: both are accepted, so a later line adds
  // to an earlier one and does not replace it.
  dir.write("auth.txt", "dave:b25l\ndave:dHdv\n");
  EXPECT_EQ(test::status_line_of(
                test::head_of(handle(get("/", "secure", "Authorization: Basic ZGF2ZTpvbmU=\r\n")))),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(test::status_line_of(
                test::head_of(handle(get("/", "secure", "Authorization: Basic ZGF2ZTp0d28=\r\n")))),
            "HTTP/1.1 200 OK");
  // A missing file locks the host and does not open it: credentials accepted a moment ago now get
  // 401.
  std::filesystem::remove(auth_file);
  EXPECT_EQ(test::status_line_of(
                test::head_of(handle(get("/", "secure", "Authorization: Basic ZGF2ZTpvbmU=\r\n")))),
            "HTTP/1.1 401 Unauthorized");
}

TEST_F(HandlerTest, ConditionalRequests) {
  // The quotes belong to the tag. The whole field value is compared, which is why the weak form, a
  // list that holds the tag and "*" all get the full document in the rows below.
  const std::string tag = "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"";
  const std::string future = "If-Modified-Since: Fri, 01 Jan 2027 00:00:00 GMT\r\n";
  // A tag, when sent, decides alone: a stale tag with a future date gets 200, an equal tag with an
  // older date gets 304. Without a tag, 10:00:00 or later gets 304 and 09:59:59 gets 200. A
  // numeric zone or a written-out weekday makes the date unreadable, and the document is sent
  // whole. The pages for 400, 401 and 404 keep their status even when the tag or date would match.
  EXPECT_STATUSES({
      {"equal tag", get("/", "main", "If-None-Match: " + tag + "\r\n"), not_modified, ""},
      {"weak tag", get("/", "main", "If-None-Match: W/" + tag + "\r\n"), ok, "abc"},
      {"tag list", get("/", "main", "If-None-Match: \"x\", " + tag + "\r\n"), ok, "abc"},
      {"star", get("/", "main", "If-None-Match: *\r\n"), ok, "abc"},
      {"lower-case field name", get("/", "main", "if-none-match: " + tag + "\r\n"), not_modified,
       ""},
      {"date equal", get("/", "main", "If-Modified-Since: Sun, 13 Dec 2026 10:00:00 GMT\r\n"),
       not_modified, ""},
      {"date earlier", get("/", "main", "If-Modified-Since: Sun, 13 Dec 2026 09:59:59 GMT\r\n"), ok,
       "abc"},
      {"date in the future", get("/", "main", future), not_modified, ""},
      {"date with a numeric zone",
       get("/", "main", "If-Modified-Since: Sun, 13 Dec 2026 10:00:00 +0000\r\n"), ok, "abc"},
      {"date with the weekday written out",
       get("/", "main", "If-Modified-Since: Sunday, 13 Dec 2026 10:00:00 GMT\r\n"), ok, "abc"},
      {"stale tag, recent date", get("/", "main", "If-None-Match: \"old\"\r\n" + future), ok,
       "abc"},
      {"equal tag, old date",
       get("/", "main",
           "If-None-Match: " + tag + "\r\nIf-Modified-Since: Sun, 13 Dec 2026 09:00:00 GMT\r\n"),
       not_modified, ""},
      {"HEAD with equal tag", "HEAD / HTTP/1.1\r\nHost: main\r\nIf-None-Match: " + tag + "\r\n\r\n",
       not_modified, ""},
      {"404 with the empty tag", get("/missing", "main", "If-None-Match: \"\"\r\n"), not_found,
       page_404},
      {"404 with a future date", get("/missing", "main", future), not_found, page_404},
      {"404 resources page with its tag",
       get("/missing", "beta",
           "If-None-Match: "
           "\"91324d621e7df7f4d4b117fc82b7b2c69f32500f4842b6cbbcf55aa2411a3531\"\r\n"),
       not_found, "custom 404 page"},
      {"401 with a future date", get("/", "secure", future), unauthorized, page_401},
      {"400 with a future date", get("/../x", "main", future), bad_request, page_400},
  });
}

TEST_F(HandlerTest, FifoIsNotWaitedOn) {
  // Opening a FIFO for reading normally blocks until a writer comes, so a handler that opened it
  // that way would hang this test. The FIFO has to exist, hence the ASSERT: without it the 404
  // would be that of a missing file and prove nothing.
  ASSERT_EQ(::mkfifo(path("site/fifo").c_str(), 0600), 0);
  const Response response = handle(get("/fifo", "main"));
  EXPECT_EQ(test::status_line_of(test::head_of(response)), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(test::body_text(response.body), "404 Not Found - Tolvar 2");
}

TEST_F(HandlerTest, EmptyHostTableAnswers404) {
  config.hosts.clear();
  const Response response = handle(get("/index.html", "main"));
  EXPECT_EQ(test::head_of(response),
            "HTTP/1.1 404 Not Found\r\n"
            "Server: tolvar/2\r\n"
            "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
            "Connection: close\r\n"
            "Content-Length: 24\r\n"
            "ETag: \"\"\r\n"
            "Last-Modified: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
            "Content-Type: text/html\r\n"
            "\r\n");
  EXPECT_EQ(test::body_text(response.body), "404 Not Found - Tolvar 2");
}

// A malformed head is answered 400 whatever else it asks: with the host's
// own page, and without a host at all.
TEST_F(HandlerTest, MalformedFieldNamesAnswer400) {
  dir.write("res/400.html", "custom 400 page");
  const std::string bad = "X\x01: y\r\n";
  EXPECT_STATUSES({
      {"the host's own page", get("/index.html", "beta", bad), bad_request, "custom 400 page"},
      {"HEAD gets no body", "HEAD /index.html HTTP/1.1\r\nHost: main\r\n" + bad + "\r\n",
       bad_request, ""},
      {"a missing document", get("/missing.html", "main", bad), bad_request, page_400},
      {"a host with authentication", get("/index.html", "temp", bad), bad_request, page_400},
      {"a line without a colon is no field", get("/index.html", "main", "nonsense\r\n"), ok, "abc"},
  });
  // Cleared only now, because the rows above need their hosts. Field names are judged even when no
  // host can be chosen: without that check this request would get 404, as in the test of the empty
  // table.
  config.hosts.clear();
  const Response response = handle(get("/index.html", "main", bad));
  EXPECT_EQ(test::status_line_of(test::head_of(response)), bad_request);
  EXPECT_EQ(test::body_text(response.body), page_400);
}

TEST_F(HandlerTest, EmptyRootServesNoDocuments) {
  // Run from a directory full of documents, a host without a root still
  // serves none of them; its status pages are served as before.
  HostConfig here;
  add("here:80", here);
  HostConfig pages;
  // This host has a folder for status pages but no root, so its 404 shows that the two settings
  // are independent.
  pages.resources = path("res");
  add("pages:80", pages);
  const struct {
    std::string name;
    std::string request;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"document of the working directory", get("/index.html", "here"), "HTTP/1.1 404 Not Found",
       "404 Not Found - Tolvar 2"},
      {"default document", get("/", "here"), "HTTP/1.1 404 Not Found", "404 Not Found - Tolvar 2"},
      {"file of a subdirectory", get("/docs/readme.txt", "here"), "HTTP/1.1 404 Not Found",
       "404 Not Found - Tolvar 2"},
      {"HEAD", "HEAD /index.html HTTP/1.1\r\nHost: here\r\n\r\n", "HTTP/1.1 404 Not Found", ""},
      {"the host's own 404 page", get("/index.html", "pages"), "HTTP/1.1 404 Not Found",
       "custom 404 page"},
      {"a traversal stays 400", get("/../index.html", "here"), "HTTP/1.1 400 Bad Request",
       "400 Bad Request - Tolvar 2"},
  };
  // The working directory belongs to the whole process, so the old one is kept for the end of the
  // test. The new one holds index.html, which a path relative to it would find.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path() / "site");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = handle(c.request);
    EXPECT_EQ(test::status_line_of(test::head_of(response)), c.status_line);
    EXPECT_EQ(test::body_text(response.body), c.body);
  }
  // The loop uses EXPECT and not ASSERT, so a failing row cannot return early and skip this line.
  // Other tests depend on the old directory, such as the one for the process configuration.
  std::filesystem::current_path(previous);
}

TEST_F(HandlerTest, FailingClockStillGetsAnAnswer) {
  int calls = 0;
  // Fails on the first call only: calls++ yields 0 once, and each later call returns the fixed
  // time. The failure strikes while the request is handled, and a later call supplies the dates of
  // the error page.
  clock = [&calls]() -> TimePoint {
    if (calls++ == 0) throw std::runtime_error("clock failed");
    return test::fixed_now();
  };
  const Response response = handle(get("/index.html", "main"));
  // A failure inside the handler becomes a complete 400 with the built-in page, although
  // index.html exists and the request is well formed.
  EXPECT_EQ(test::head_of(response),
            "HTTP/1.1 400 Bad Request\r\n"
            "Server: tolvar/2\r\n"
            "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
            "Connection: close\r\n"
            "Content-Length: 26\r\n"
            "ETag: \"\"\r\n"
            "Last-Modified: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
            "Content-Type: text/html\r\n"
            "\r\n");
  EXPECT_EQ(test::body_text(response.body), "400 Bad Request - Tolvar 2");

  // Now no call returns a time. An answer is still due, but only its status line and body are
  // compared, as there is no fixed time to expect in its head.
  clock = []() -> TimePoint { throw std::runtime_error("clock gone"); };
  const Response fallback = handle(get("/index.html", "main"));
  EXPECT_EQ(test::status_line_of(test::head_of(fallback)), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(test::body_text(fallback.body), "400 Bad Request - Tolvar 2");
}

TEST(RequestHandler, ProcessConfigurationForm) {
  // The process configuration of this test program is the command-line host
  // with its default root, relative to the working directory.
  const Response response = handle_request("GET /no-such-file.html HTTP/1.1\r\n\r\n", "80", "8080");
  EXPECT_EQ(test::status_line_of(test::head_of(response)), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(test::header_value(test::head_of(response), "Content-Length"), "24");
  EXPECT_EQ(test::body_text(response.body), "404 Not Found - Tolvar 2");
}

// The messages of the log lines written while `run` runs, in order.
std::vector<std::string> logged_messages(const std::function<void()>& run) {
  // Relies on the log going to standard output. GoogleTest allows one capture at a time, so run
  // must not call this function itself, and whatever else run prints lands in the list as well.
  testing::internal::CaptureStdout();
  run();
  const std::string output = testing::internal::GetCapturedStdout();
  std::vector<std::string> messages;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    const std::size_t at = line.find("]: ");
    // A line without the log's prefix is kept and marked instead of dropped, so stray output makes
    // an exact comparison fail where it would otherwise go unseen.
    if (at == std::string::npos) {
      messages.push_back("unparsed: " + line);
      continue;
    }
    // Cut behind the first "]: " only, which ends the prefix; a message that holds the same three
    // bytes later keeps them.
    line.erase(0, at + 3);
    // The colour reset is four bytes, the escape byte and "[0m", and is removed only at the very
    // end of the line.
    if (line.size() >= 4 && line.compare(line.size() - 4, 4, "\x1b[0m") == 0)
      line.resize(line.size() - 4);
    messages.push_back(line);
  }
  return messages;
}

// Percent-encoded targets name their files once decoded; the traversal
// test sees the decoded path too.
TEST_F(HandlerTest, PercentEncodedTargets) {
  // The files are named by their decoded bytes, since the handler looks for those and not for the
  // escaped text. The list type is spelled out because a braced list of pairs has none of its own.
  for (const auto& [name, content] : std::initializer_list<std::pair<std::string, std::string>>{
           {"site/my file.html", "spaced"},
           {"site/\xe6\x97\xa5\xe6\x9c\xac.html", "utf-8"},
           {"site/a+b.html", "plus"},
           {"site/100%.txt", "percent"},
           {"site/sub/page.html", "sub"},
       }) {
    dir.write(name, content);
  }
  // Decoding comes before the traversal test: "/a%2F%2Fb%2F%2Fc" becomes "/a//b//c" with two
  // double slashes and is refused, while "/%2F%2Findex.html" becomes "///index.html" with one and
  // is served. The query is not decoded, so "%zz" does no harm there, but in the path it gets 400.
  // An escaped NUL gets 404 and must not shorten the name to "/index.html", which does exist.
  EXPECT_STATUSES({
      {"space", get("/my%20file.html", "main"), ok, "spaced"},
      {"UTF-8", get("/%E6%97%A5%E6%9C%AC.html", "main"), ok, "utf-8"},
      {"lower-case hex", get("/%e6%97%a5%e6%9c%ac.html", "main"), ok, "utf-8"},
      {"raw UTF-8 bytes still work", get("/\xe6\x97\xa5\xe6\x9c\xac.html", "main"), ok, "utf-8"},
      {"plus stays plus", get("/a+b.html", "main"), ok, "plus"},
      {"escaped plus", get("/a%2Bb.html", "main"), ok, "plus"},
      {"a file whose name holds %", get("/100%25.txt", "main"), ok, "percent"},
      {"escaped slash is a slash", get("/sub%2Fpage.html", "main"), ok, "sub"},
      {"query not decoded", get("/my%20file.html?q=%zz", "main"), ok, "spaced"},
      {"escaped dots", get("/%2e%2e/secret", "main"), bad_request, page_400},
      {"escaped upper-case dots", get("/%2E%2E/secret", "main"), bad_request, page_400},
      {"escaped slashes around dots", get("/x%2F..%2Fsecret", "main"), bad_request, page_400},
      {"twice two escaped slashes", get("/a%2F%2Fb%2F%2Fc", "main"), bad_request, page_400},
      {"once two escaped slashes, as //", get("/%2F%2Findex.html", "main"), ok, "abc"},
      {"escaped NUL", get("/index.html%00.txt", "main"), not_found, page_404},
      {"not hexadecimal", get("/%zz.html", "main"), bad_request, page_400},
      {"one digit only", get("/a%4", "main"), bad_request, page_400},
      {"percent at the end", get("/a%", "main"), bad_request, page_400},
  });
}

// Ranges of the ten-byte document digits.txt ("0123456789"), modified long
// before the fixed clock.
TEST_F(HandlerTest, RangeAnswers) {
  const std::string tag = "\"84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882\"";
  const std::string date = "Sun, 13 Dec 2026 10:00:00 GMT";
  const auto ranged = [](const std::string& extra) { return get("/digits.txt", "main", extra); };
  // Both positions of a range are included: 0-3 is four bytes. A suffix of 3 starts at 10 - 3 = 7;
  // one of 20 is cut to the whole document but is still a 206. A start at the length or a suffix
  // of 0 selects nothing and gets 416, whereas a range that is reversed, in another unit or in
  // several parts is ignored and gets 200. If-Range must match exactly or the whole document is
  // sent, and a matching If-None-Match or If-Modified-Since is judged before the range.
  const struct {
    std::string name;
    std::string request;
    std::string status_line;
    std::string body;
    std::string content_range;  // empty: no such line
  } cases[] = {
      {"first bytes", ranged("Range: bytes=0-3\r\n"), "HTTP/1.1 206 Partial Content", "0123",
       "bytes 0-3/10"},
      {"open end", ranged("Range: bytes=5-\r\n"), "HTTP/1.1 206 Partial Content", "56789",
       "bytes 5-9/10"},
      {"suffix", ranged("Range: bytes=-3\r\n"), "HTTP/1.1 206 Partial Content", "789",
       "bytes 7-9/10"},
      {"suffix longer than the document", ranged("Range: bytes=-20\r\n"),
       "HTTP/1.1 206 Partial Content", "0123456789", "bytes 0-9/10"},
      {"last position clamped", ranged("Range: bytes=8-100\r\n"), "HTTP/1.1 206 Partial Content",
       "89", "bytes 8-9/10"},
      {"beyond the end", ranged("Range: bytes=10-\r\n"), "HTTP/1.1 416 Range Not Satisfiable", "",
       "bytes */10"},
      {"empty suffix", ranged("Range: bytes=-0\r\n"), "HTTP/1.1 416 Range Not Satisfiable", "",
       "bytes */10"},
      {"empty document", get("/empty.html", "main", "Range: bytes=0-\r\n"),
       "HTTP/1.1 416 Range Not Satisfiable", "", "bytes */0"},
      {"several ranges: whole", ranged("Range: bytes=0-1,4-5\r\n"), "HTTP/1.1 200 OK", "0123456789",
       ""},
      {"unreadable range: whole", ranged("Range: bytes=5-2\r\n"), "HTTP/1.1 200 OK", "0123456789",
       ""},
      {"other unit: whole", ranged("Range: items=0-1\r\n"), "HTTP/1.1 200 OK", "0123456789", ""},
      {"HEAD ignores Range", "HEAD /digits.txt HTTP/1.1\r\nHost: main\r\nRange: bytes=0-1\r\n\r\n",
       "HTTP/1.1 200 OK", "", ""},
      {"If-Range with the tag", ranged("Range: bytes=0-1\r\nIf-Range: " + tag + "\r\n"),
       "HTTP/1.1 206 Partial Content", "01", "bytes 0-1/10"},
      {"If-Range with another tag", ranged("Range: bytes=0-1\r\nIf-Range: \"old\"\r\n"),
       "HTTP/1.1 200 OK", "0123456789", ""},
      {"If-Range with the weak tag", ranged("Range: bytes=0-1\r\nIf-Range: W/" + tag + "\r\n"),
       "HTTP/1.1 200 OK", "0123456789", ""},
      {"If-Range with the date", ranged("Range: bytes=0-1\r\nIf-Range: " + date + "\r\n"),
       "HTTP/1.1 206 Partial Content", "01", "bytes 0-1/10"},
      {"If-Range with another date",
       ranged("Range: bytes=0-1\r\nIf-Range: Sun, 13 Dec 2026 09:00:00 GMT\r\n"), "HTTP/1.1 200 OK",
       "0123456789", ""},
      {"current tag wins over Range", ranged("Range: bytes=0-1\r\nIf-None-Match: " + tag + "\r\n"),
       "HTTP/1.1 304 Not Modified", "", ""},
      {"current date wins over Range",
       ranged("Range: bytes=0-1\r\nIf-Modified-Since: " + date + "\r\n"),
       "HTTP/1.1 304 Not Modified", "", ""},
      {"no range of a 404 page", get("/missing", "main", "Range: bytes=0-1\r\n"),
       "HTTP/1.1 404 Not Found", "404 Not Found - Tolvar 2", ""},
      {"no range of a 401 page", get("/digits.txt", "secure", "Range: bytes=0-1\r\n"),
       "HTTP/1.1 401 Unauthorized", "401 Unauthorized - Tolvar 2", ""},
      {"no range of a redirect", get("/digits.txt", "moved", "Range: bytes=0-1\r\n"),
       "HTTP/1.1 301 Moved Permanently", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response response = handle(c.request);
    EXPECT_EQ(test::status_line_of(test::head_of(response)), c.status_line);
    EXPECT_EQ(test::body_text(response.body), c.body);
    // An absent line and an expected empty text compare equal here, so rows without a range also
    // check that no Content-Range is sent.
    EXPECT_EQ(test::header_value(test::head_of(response), "Content-Range").value_or(""),
              c.content_range);
    // These two answers carry no length. For the others it is the length of the body sent and not
    // of the document: 4 for 0-3 and 0 for a 416. The HEAD row is the exception, as it announces
    // the 10 bytes a GET would send.
    if (c.status_line != "HTTP/1.1 301 Moved Permanently" &&
        c.status_line != "HTTP/1.1 304 Not Modified") {
      EXPECT_EQ(test::header_value(test::head_of(response), "Content-Length"),
                std::to_string(c.status_line.ends_with("OK") && c.request.starts_with("HEAD")
                                   ? 10
                                   : c.body.size()));
    }
    EXPECT_EQ(test::head_of(response).find("Accept-Ranges"), std::string::npos);
  }
}

TEST_F(HandlerTest, RangeHeadsByteForByte) {
  // Bytes 2 to 4 are 4 - 2 + 1 = 3 bytes, which is the Content-Length; the full size 10 appears
  // only in Content-Range. The tag is that of the whole document.
  const Response partial = handle(get("/digits.txt", "main", "Range: bytes=2-4\r\n"));
  EXPECT_EQ(test::head_of(partial),
            "HTTP/1.1 206 Partial Content\r\n"
            "Server: tolvar/2\r\n"
            "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
            "Connection: close\r\n"
            "Content-Length: 3\r\n"
            "ETag: \"84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882\"\r\n"
            "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
            "Content-Type: text/txt\r\n"
            "Content-Range: bytes 2-4/10\r\n"
            "\r\n");
  EXPECT_EQ(test::body_text(partial.body), "234");
  // Position 12 lies past the last byte, 9. The refusal has no tag, date of change or type, and
  // its Content-Range gives just the size.
  const Response refused = handle(get("/digits.txt", "main", "Range: bytes=12-\r\n"));
  EXPECT_EQ(test::head_of(refused),
            "HTTP/1.1 416 Range Not Satisfiable\r\n"
            "Server: tolvar/2\r\n"
            "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
            "Connection: close\r\n"
            "Content-Length: 0\r\n"
            "Content-Range: bytes */10\r\n"
            "\r\n");
  EXPECT_EQ(body_size(refused.body), 0U);
}

// digits.txt was modified at 10:00:00.750: its date is a strong validator
// only from 10:00:01.750 on.
TEST_F(HandlerTest, IfRangeDateOfADocumentChangedWithinTheSecondIsWeak) {
  // The date in If-Range has whole seconds, so another change within the same second would leave
  // it the same. The rows stand on both sides of the limit: 1.700 - 0.750 = 0.95 s is too early
  // and the whole document is sent, while exactly 1 s is enough for the partial answer.
  const struct {
    std::string name;
    TimePoint now;
    std::string status_line;
  } cases[] = {
      {"0.95 s after the change", test::utc_time(2026, 12, 13, 10, 0, 1, 700'000'000),
       "HTTP/1.1 200 OK"},
      {"1 s after the change", test::utc_time(2026, 12, 13, 10, 0, 1, 750'000'000),
       "HTTP/1.1 206 Partial Content"},
      {"a day after the change", test::utc_time(2026, 12, 14, 10, 0, 0),
       "HTTP/1.1 206 Partial Content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock = [&c] { return c.now; };
    const Response response = handle(get(
        "/digits.txt", "main", "Range: bytes=0-1\r\nIf-Range: Sun, 13 Dec 2026 10:00:00 GMT\r\n"));
    EXPECT_EQ(test::status_line_of(test::head_of(response)), c.status_line);
  }
}

// A host answers only on its own port: the arriving listener's port text
// limits the hosts that can be chosen, fallback included.
TEST_F(HandlerTest, AHostAnswersOnlyOnItsOwnPort) {
  // This host asks for credentials, so its answer without them is a 401 and cannot be mistaken for
  // that of another host. In the rows below "x" comes from the intranet host and "abc" from main.
  HostConfig tls_only = root("other");
  tls_only.authfile = auth_file;
  add("tls.test:8443", tls_only);
  add("intranet:31082", root("other"));
  const struct {
    std::string name;
    std::string listener_port;
    std::string host;
    std::string status_line;
    std::string body;
  } cases[] = {
      {"the intranet host on its port", "31082", "intranet:31082", "HTTP/1.1 200 OK", "x"},
      {"the intranet host asked on port 80", "80", "intranet:31082", "HTTP/1.1 200 OK", "abc"},
      {"the TLS host asked on port 80", "80", "tls.test:8443", "HTTP/1.1 200 OK", "abc"},
      {"the TLS host on its port", "8443", "tls.test:8443", "HTTP/1.1 401 Unauthorized",
       "401 Unauthorized - Tolvar 2"},
      {"a port-80 host asked on 31082: the port's fallback", "31082", "main:80", "HTTP/1.1 200 OK",
       "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second argument is the default port, which has no effect here because each row's Host
    // names a port. The third is the listener's port, and it limits the choice: "intranet:31082"
    // asked on 80 gets main's "abc" although the host exists.
    const Response response = handle(get("/index.html", c.host), "80", c.listener_port);
    EXPECT_EQ(test::status_line_of(test::head_of(response)), c.status_line);
    EXPECT_EQ(test::body_text(response.body), c.body);
  }
  // A listener whose port no host has (possible only in memory): 404.
  EXPECT_EQ(test::status_line_of(test::head_of(handle(get("/index.html", "main"), "80", "9999"))),
            "HTTP/1.1 404 Not Found");
}

TEST_F(HandlerTest, Http3PortsAnnounceAltSvcOnEveryAnswer) {
  SslConfig h3;
  h3.port = "443";
  h3.tls13 = true;
  h3.protocols_given = true;
  h3.http3 = true;
  config.ssl["443"] = h3;
  // A copy that differs only in its port and in http3, so a missing announcement on 8443 comes
  // down to that switch.
  SslConfig tcp_only = h3;
  tcp_only.port = "8443";
  tcp_only.http3 = false;
  config.ssl["8443"] = tcp_only;
  add("other:8443", root("other"));
  // The lifetime ma is in seconds: 86400 is one day. The line end is part of the search, so a
  // longer value would not match.
  const std::string announced = "Alt-Svc: h3=\":443\"; ma=86400\r\n";
  const struct {
    std::string name;
    std::string request;
    std::string listener_port;
    std::string status_line;
    bool alt_svc;
  } cases[] = {
      {"a document", get("/index.html", "other"), "443", "HTTP/1.1 200 OK", true},
      {"a missing document", get("/missing.html", "other"), "443", "HTTP/1.1 404 Not Found", true},
      {"a malformed request", "GET /index.html HTTP/1.1\r\n: x\r\nHost: other\r\n\r\n", "443",
       "HTTP/1.1 400 Bad Request", true},
      // Hosts answer on the port text they were listed under; the
      // announcement goes by the port's number.
      {"the port text as configured", get("/index.html", "other"), "0443", "HTTP/1.1 404 Not Found",
       true},
      {"a TLS port without http3", get("/index.html", "other"), "8443", "HTTP/1.1 200 OK", false},
      {"a plain port", get("/index.html", "main"), "80", "HTTP/1.1 200 OK", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The default port is 443 for all TLS rows, also on 8443. There "other" becomes "other:443",
    // which does not belong to that listener, so a host of port 8443 answers as the fallback.
    const std::string head =
        test::head_of(handle(c.request, c.listener_port == "80" ? "80" : "443", c.listener_port));
    EXPECT_EQ(test::status_line_of(head), c.status_line);
    EXPECT_EQ(head.find(announced) != std::string::npos, c.alt_svc) << head;
    // Announced once, never twice.
    EXPECT_EQ(head.find("Alt-Svc") == head.rfind("Alt-Svc"), true) << head;
  }
}

TEST_F(HandlerTest, ContentTypesFromTheMediaTypesTable) {
  for (const auto& [name, content] : std::initializer_list<std::pair<std::string, std::string>>{
           {"site/logo.svg", "<svg/>"},
           {"site/app.mjs", "export {}"},
           {"site/lib.wasm", "\0asm"},
           {"site/a.dup", "d"},
           {"site/photo.webp", "w"},
           {"site/Logo.SVG", "<svg/>"},
       }) {
    dir.write(name, content);
  }
  // The type is found by the extension, and case matters: "logo.svg" gets "image/svg+xml" but
  // "Logo.SVG" gets "text/plain". The ".webp" file gets that type too, so a file of an unknown
  // kind is still sent with one.
  const struct {
    std::string target;
    std::string type;
  } cases[] = {
      {"/logo.svg", "image/svg+xml"},    {"/app.mjs", "text/javascript"},
      {"/lib.wasm", "application/wasm"}, {"/a.dup", "audio/x-first"},
      {"/notes.txt", "text/txt"},        {"/index.html", "text/html"},
      {"/photo.webp", "text/plain"},     {"/Logo.SVG", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(test::header_value(test::head_of(handle(get(c.target, "main"))), "Content-Type"),
              c.type);
  }
}

// The handler over a file system that counts its reads and can fail opens,
// with caches of its own. Every file's change time is set long before the
// fixed clock, so its tag may be remembered.
class HandlerFilesTest : public HandlerTest {
 protected:
  HandlerFilesTest() {
    files.set_changed(test::utc_time(2026, 12, 1, 0, 0, 0));
    services.clock = test::fixed_now;
    // The services hold only pointers to these members. A test may point them at objects of its
    // own, which must then live as long as it goes on calling serve.
    services.files = &files;
    services.etags = &etags;
    services.auth_files = &auth_files;
  }
  // Calls handle_request directly, past the fixture's handle, so that the services of this class
  // are used. Without a DocumentTags argument the call yields a finished Response and not a
  // request for a tag.
  Response serve(std::string_view bytes) const {
    return handle_request(bytes, Arrival{"80", "80"}, config, services);
  }

  test::CountingFileSystem files;
  EtagCache etags{16};
  AuthFileCache auth_files;
  HandlerServices services;
};

TEST_F(HandlerFilesTest, AnswersForACachedDocumentReadNoContent) {
  const std::string tag = "\"" + std::string(test::sha_abc) + "\"";
  // This first request reads the content to hash it and leaves the tag in the cache. The read
  // count must then be above zero, or the zeros in the loop could mean that the counter does not
  // count.
  ASSERT_EQ(test::body_text(serve(get("/index.html", "main")).body), "abc");
  ASSERT_GT(files.reads(), 0);
  const struct {
    std::string name;
    std::string request;
    std::string status_line;
    std::uint64_t body_bytes;
  } cases[] = {
      {"HEAD", "HEAD /index.html HTTP/1.1\r\nHost: main\r\n\r\n", "HTTP/1.1 200 OK", 0},
      {"304", get("/index.html", "main", "If-None-Match: " + tag + "\r\n"),
       "HTTP/1.1 304 Not Modified", 0},
      {"GET: the body is the open file", get("/index.html", "main"), "HTTP/1.1 200 OK", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files.reset_counts();
    const Response response = serve(c.request);
    EXPECT_EQ(test::status_line_of(test::head_of(response)), c.status_line);
    // The length is compared and not the text: for the GET row it is 3 although no content has
    // been read yet, because the body refers to the open file.
    EXPECT_EQ(body_size(response.body), c.body_bytes);
    EXPECT_EQ(files.reads(), 0);
    // A known tag saves the reading but not the open: HEAD and 304 open the file once as well.
    EXPECT_EQ(files.opens(), 1);
  }
}

// A shortage of descriptors or memory is no answer about the document: 503,
// with one warning, wherever the open failed, and before the credentials
// are judged.
TEST_F(HandlerFilesTest, ShortageAnswers503) {
  dir.write("res/503.html", "custom 503 page");
  const std::string built_in_head =
      "HTTP/1.1 503 Service Unavailable\r\n"
      "Server: tolvar/2\r\n"
      "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
      "Connection: close\r\n"
      "Content-Length: 34\r\n"
      "ETag: \"\"\r\n"
      "Last-Modified: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
      "Content-Type: text/html\r\n"
      "\r\n";
  // The shortage may strike the document, a status page or the authentication file, and each ends
  // in 503. For the 404 page it replaces an answer already settled, and if the 503 page cannot be
  // opened either, the built-in one is used. Right and wrong credentials get the same answer,
  // since without the file neither can be judged.
  const struct {
    std::string name;
    std::vector<std::string> failing;  // paths whose open fails
    int error;
    std::string request;
    std::string body;
    std::string warning;
  } cases[] = {
      {"document, out of descriptors",
       {path("site/index.html")},
       EMFILE,
       get("/", "main"),
       "503 Service Unavailable - Tolvar 2",
       "Request failed: Too many open files"},
      {"document, file table full",
       {path("site/index.html")},
       ENFILE,
       get("/", "main"),
       "503 Service Unavailable - Tolvar 2",
       "Request failed: Too many open files in system"},
      {"document, out of memory",
       {path("site/index.html")},
       ENOMEM,
       get("/", "main"),
       "503 Service Unavailable - Tolvar 2",
       "Request failed: Cannot allocate memory"},
      {"the host's own 503 page",
       {path("site/index.html")},
       EMFILE,
       get("/", "beta"),
       "custom 503 page",
       "Request failed: Too many open files"},
      {"own status page of a 404",
       {path("res/404.html")},
       EMFILE,
       get("/missing", "beta"),
       "custom 503 page",
       "Request failed: Too many open files"},
      {"the 503 page itself fails too",
       {path("site/index.html"), path("res/503.html")},
       EMFILE,
       get("/", "beta"),
       "503 Service Unavailable - Tolvar 2",
       "Request failed: Too many open files"},
      {"authentication file, right credentials",
       {auth_file},
       EMFILE,
       get("/", "secure", "Authorization: Basic YWxcN1T6w3LerkR7\r\n"),
       "503 Service Unavailable - Tolvar 2",
       "Request failed: Too many open files"},
      {"authentication file, wrong credentials",
       {auth_file},
       EMFILE,
       get("/", "secure", "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n"),
       "503 Service Unavailable - Tolvar 2",
       "Request failed: Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CountingFileSystem failing;
    for (const std::string& failing_path : c.failing) failing.fail_open(failing_path, c.error);
    // New for each row, like the file system: a cache that already held the authentication file
    // might answer without the open that is meant to fail.
    AuthFileCache fresh_auth;
    services.files = &failing;
    services.auth_files = &fresh_auth;
    Response response;
    const std::vector<std::string> messages = logged_messages([&] { response = serve(c.request); });
    EXPECT_EQ(test::status_line_of(test::head_of(response)), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(test::body_text(response.body), c.body);
    if (c.body.starts_with("503 Service")) {
      EXPECT_EQ(test::head_of(response), built_in_head);
    }
    // Exactly one warning, also where two opens fail: the row with the failing 503 page must not
    // log the shortage twice.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), c.warning), 1);
    // An existing document is never reported missing, and credentials are
    // never judged wrong for a shortage.
    for (const std::string& message : messages) {
      // The request for "/missing" is left out, since its document really is missing and may be
      // reported so before the page fails to open.
      if (!c.request.starts_with("GET /missing")) {
        EXPECT_EQ(message.find("not found"), std::string::npos) << message;
      }
      EXPECT_EQ(message.find("Wrong password"), std::string::npos) << message;
    }
  }
}

TEST_F(HandlerFilesTest, AHeadAnswered503HasNoBody) {
  files.fail_open(path("site/index.html"), EMFILE);
  const Response response = serve("HEAD /index.html HTTP/1.1\r\nHost: main\r\n\r\n");
  EXPECT_EQ(test::status_line_of(test::head_of(response)), "HTTP/1.1 503 Service Unavailable");
  // HEAD is answered as GET would be, so the head still announces the 34 bytes of the built-in
  // page while the body stays empty.
  EXPECT_EQ(test::header_value(test::head_of(response), "Content-Length"), "34");
  EXPECT_EQ(body_size(response.body), 0U);
}

// A request weighed over its client's rate is answered 429 whatever it asks
// for, before credentials, redirects and the target are looked at, with the
// host's own 429 page when it has one.
TEST_F(HandlerTest, RequestsOverTheRateAnswer429) {
  test::set_mtime(dir.write("res/429.html", "slow down"), test::file_seconds, test::file_nanos);
  const std::string built_in_head =
      "HTTP/1.1 429 Too Many Requests\r\n"
      "Server: tolvar/2\r\n"
      "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
      "Connection: close\r\n"
      "Content-Length: 32\r\n"
      "ETag: \"\"\r\n"
      "Last-Modified: Mon, 14 Dec 2026 08:17:31 GMT\r\n"
      "Content-Type: text/html\r\n"
      "Retry-After: 7\r\n"
      "\r\n";
  // Let through, these requests would get statuses as different as 200, 301, 400, 401 and 404;
  // over the rate the status is the same for all and only the page depends on the host.
  const struct {
    std::string name;
    std::string request;
    std::string body;
  } cases[] = {
      {"a document", get("/index.html", "main"), "429 Too Many Requests - Tolvar 2"},
      {"HEAD: the same head, no body", "HEAD /index.html HTTP/1.1\r\nHost: main\r\n\r\n", ""},
      {"no credentials on a protected host", get("/", "secure"),
       "429 Too Many Requests - Tolvar 2"},
      {"a redirect host", get("/", "moved"), "429 Too Many Requests - Tolvar 2"},
      {"a traversal", get("/../etc/passwd", "main"), "429 Too Many Requests - Tolvar 2"},
      {"a missing document", get("/missing", "main"), "429 Too Many Requests - Tolvar 2"},
      {"an unknown host on a port without hosts", get("/", "nowhere:8081"),
       "429 Too Many Requests - Tolvar 2"},
      {"the host's own page", get("/index.html", "beta"), "slow down"},
  };
  HandlerServices services;
  services.clock = clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentTags tags;
    // The caller does the weighing and hands in the result: rate_weighed says that it was done,
    // and a retry_after of 7 makes the handler refuse and becomes the Retry-After line.
    tags.rate_weighed = true;
    tags.retry_after = 7;
    // The listener's port is read off the request text: just one row names 8081, a port without
    // hosts, and it must get 429 and not the 404 of such a port.
    const std::string_view port = c.request.find("8081") != std::string::npos ? "8081" : "80";
    HandlerOutcome outcome = handle_request(c.request, Arrival{"80", port}, config, services, tags);
    ASSERT_TRUE(std::holds_alternative<Response>(outcome));
    const Response& response = std::get<Response>(outcome);
    const std::string head = test::head_of(response);
    EXPECT_EQ(test::status_line_of(head), "HTTP/1.1 429 Too Many Requests");
    EXPECT_EQ(test::header_value(head, "Retry-After"), "7");
    EXPECT_EQ(test::body_text(response.body), c.body);
    // The empty body is the HEAD row, whose head must be the same down to the length 32. The
    // host's own page is left out, as its length and tag differ.
    if (c.body.starts_with("429 Too Many") || c.body.empty()) {
      EXPECT_EQ(head, built_in_head);
    }
  }
  // Within the rate, the same request is answered as ever.
  DocumentTags admitted;
  // Weighed, with retry_after left at its default: this is a request within the rate, and it gets
  // 200 without a Retry-After line.
  admitted.rate_weighed = true;
  HandlerOutcome outcome =
      handle_request(get("/index.html", "main"), Arrival{"80", "80"}, config, services, admitted);
  ASSERT_TRUE(std::holds_alternative<Response>(outcome));
  EXPECT_EQ(std::get<Response>(outcome).status, 200);
  EXPECT_EQ(test::header_value(test::head_of(std::get<Response>(outcome)), "Retry-After"),
            std::nullopt);
}

TEST_F(HandlerFilesTest, OtherOpenFailuresStayNotFound) {
  // EACCES is about this one file and not about the server's resources, so it does not become a
  // 503; the document counts as missing.
  files.fail_open(path("site/index.html"), EACCES);
  EXPECT_EQ(test::status_line_of(test::head_of(serve(get("/", "main")))), "HTTP/1.1 404 Not Found");
}

TEST_F(HandlerFilesTest, AChangedAuthenticationFileTakesEffectOnTheNextRequest) {
  const std::string alice = get("/", "secure", "Authorization: Basic YWxcN1T6w3LerkR7\r\n");
  const std::string bob = get("/", "secure", "Authorization: Basic Ym9iOnBh\r\n");
  // These two requests also use the old file through the cache, so the pair after the rename shows
  // that a cached copy does not outlive the change.
  EXPECT_EQ(test::status_line_of(test::head_of(serve(alice))), "HTTP/1.1 200 OK");
  EXPECT_EQ(test::status_line_of(test::head_of(serve(bob))), "HTTP/1.1 401 Unauthorized");
  // The usual way to change it: a new file renamed over the old one.
  const auto replacement = dir.write("auth.txt.new", "bob:cGE=\n");
  // The rename puts the new file in place in one step, so no request sees a half-written one; the
  // path stays and the file behind it is another.
  std::filesystem::rename(replacement, auth_file);
  EXPECT_EQ(test::status_line_of(test::head_of(serve(alice))), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(test::status_line_of(test::head_of(serve(bob))), "HTTP/1.1 200 OK");
}

class HandlerLogTest : public HandlerTest {
 protected:
  // The lists below need the debug lines. A fatal failure in SetUp keeps the test body from
  // running, so a wrong level is reported as such and not as a list that differs.
  void SetUp() override { ASSERT_TRUE(log_enabled(Severity::debug)); }
  std::vector<std::string> log_of(std::string_view request) {
    return logged_messages([&] { handle(request); });
  }
};

TEST_F(HandlerLogTest, ServedRequest) {
  const std::string site = path("site");
  // The whole list is compared, so an added, missing or moved line fails. "Host not found" is no
  // refusal: the first host serves the document, as the hash of "abc" in the last line shows.
  EXPECT_EQ(log_of("GET /index.html?x=1 HTTP/1.1\r\nHost: nowhere\r\n\r\n"),
            (std::vector<std::string>{
                "GET /index.html?x=1 HTTP/1.1\\r\\nHost: nowhere\\r\\n\\r\\n",
                "Requested host: nowhere:80",
                "Search params (NOT used at the moment!): x=1",
                "Removed search params from document.",
                "Host not found",
                "GET-Request: /index.html",
                "Requested document path: " + site + "/index.html",
                "File hash: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
            }));
}

TEST_F(HandlerLogTest, RefusedRequest) {
  const std::string site = path("site");
  const std::string request = "GET /../x HTTP/1.1\r\nHost: main\r\n\r\n";
  // After the refusal the path is still logged, but with an empty hash and without a line that the
  // document was not found.
  EXPECT_EQ(log_of(request),
            (std::vector<std::string>{
                "GET /../x HTTP/1.1\\r\\nHost: main\\r\\n\\r\\n",
                "Requested host: main:80",
                "Intrusion try detected: GET /../x HTTP/1.1\\r\\nHost: main\\r\\n\\r\\n",
                "GET-Request: /../x",
                "Requested document path: " + site + "/../x",
                "File hash: ",
            }));
}

TEST_F(HandlerLogTest, UnauthorizedMissingDocument) {
  const std::string site = path("site");
  // There is no "not found" line here, unlike for the same target on main: without authorization
  // the document's absence is not reported.
  EXPECT_EQ(log_of(get("/missing.html", "secure")),
            (std::vector<std::string>{
                "GET /missing.html HTTP/1.1\\r\\nHost: secure\\r\\n\\r\\n",
                "Requested host: secure:80",
                "User not authorized: First attempt, not asked for password/username",
                "GET-Request: /missing.html",
                "Requested document path: " + site + "/missing.html",
                "File hash: ",
            }));
}

TEST_F(HandlerLogTest, DirectoryTarget) {
  const std::string site = path("site");
  EXPECT_EQ(log_of(get("/docs/", "main")), (std::vector<std::string>{
                                               "GET /docs/ HTTP/1.1\\r\\nHost: main\\r\\n\\r\\n",
                                               "Requested host: main:80",
                                               "GET-Request: /docs/",
                                               "Requested document path: " + site + "/docs/",
                                               "Requested document not found: " + site + "/docs/",
                                               "File hash: ",
                                           }));
}

TEST_F(HandlerLogTest, MissingDocument) {
  const std::string site = path("site");
  EXPECT_EQ(log_of(get("/missing.html", "main")),
            (std::vector<std::string>{
                "GET /missing.html HTTP/1.1\\r\\nHost: main\\r\\n\\r\\n",
                "Requested host: main:80",
                "GET-Request: /missing.html",
                "Requested document path: " + site + "/missing.html",
                "Requested document not found: " + site + "/missing.html",
                "File hash: ",
            }));
}

TEST_F(HandlerLogTest, NotADocumentMethod) {
  const std::string site = path("site");
  // The label "GET-Request" is used for POST as well, and the document is reported missing
  // although index.html exists: a method that is not served ends like a missing document.
  EXPECT_EQ(log_of("POST /index.html HTTP/1.1\r\nHost: main\r\n\r\n"),
            (std::vector<std::string>{
                "POST /index.html HTTP/1.1\\r\\nHost: main\\r\\n\\r\\n",
                "Requested host: main:80",
                "GET-Request: /index.html",
                "Requested document path: " + site + "/index.html",
                "Requested document not found: " + site + "/index.html",
                "File hash: ",
            }));
}

TEST_F(HandlerLogTest, RedirectWithAuthentication) {
  // The credentials are judged and logged although the answer is a redirect whatever they are. The
  // list ends there, without a document path or hash. In the first line the field keeps its name
  // and loses its value.
  EXPECT_EQ(log_of(get("/x", "temp", "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n")),
            (std::vector<std::string>{
                "GET /x HTTP/1.1\\r\\nHost: temp\\r\\nAuthorization:\\r\\n\\r\\n",
                "Requested host: temp:80",
                "User not authorized: Wrong password/username",
            }));
}

TEST_F(HandlerLogTest, MalformedFieldName) {
  // The space inside "X y" makes the name malformed. This host redirects and has an authentication
  // file, yet no line about the user appears: the field names are judged first.
  EXPECT_EQ(log_of(get("/x", "temp", "X y: 1\r\n")),
            (std::vector<std::string>{
                "GET /x HTTP/1.1\\r\\nHost: temp\\r\\nX y: 1\\r\\n\\r\\n",
                "Requested host: temp:80",
                "Malformed header field name",
                "File hash: ",
            }));
}

TEST_F(HandlerLogTest, RequestTextIsEscaped) {
  const std::vector<std::string> messages =
      log_of("GET /a\x1b[31mb HTTP/1.1\r\nHost: evil\ttab\r\n\r\n");
  ASSERT_GE(messages.size(), 4u);
  // Control bytes come out as visible text, "\x1b" for the escape byte and "\t" for a tab, in each
  // line that quotes the request.
  EXPECT_EQ(messages[0], "GET /a\\x1b[31mb HTTP/1.1\\r\\nHost: evil\\ttab\\r\\n\\r\\n");
  EXPECT_EQ(messages[1], "Requested host: evil\\ttab:80");
  EXPECT_EQ(messages[3], "GET-Request: /a\\x1b[31mb");
  for (const std::string& message : messages)
    EXPECT_EQ(message.find("\x1b[31m"), std::string::npos);
}

// The log shows the head only, at most 1024 bytes of it, so a hostile head
// costs a bounded line and what follows the head (a second request, a body)
// never reaches the log.
TEST_F(HandlerLogTest, LoggedRequestIsTheHeadCutToItsFirstKibibyte) {
  // The target is refused on purpose: such a request is quoted in two lines, the first and the
  // intrusion line, and both must stop at the end of the head.
  const std::string short_head = "GET /../x HTTP/1.1\r\nHost: main\r\n\r\n";
  const std::string pipelined =
      short_head + "GET / HTTP/1.1\r\nAuthorization: Basic YWxcN1T6w3LerkR7\r\n\r\npassword=1";
  const std::vector<std::string> after_head = log_of(pipelined);
  ASSERT_GE(after_head.size(), 3u);
  EXPECT_EQ(after_head[0], "GET /../x HTTP/1.1\\r\\nHost: main\\r\\n\\r\\n");
  EXPECT_EQ(after_head[2],
            "Intrusion try detected: GET /../x HTTP/1.1\\r\\nHost: main\\r\\n\\r\\n");

  // 1100 bytes of head: the first 1024 shown (one "é" straddles the cut and
  // is left out whole), then the count of what was left out.
  std::string head = "GET /../x HTTP/1.1\r\nHost: main\r\nX: ";
  // The filler brings the head to 1023 bytes, so the two bytes of "é" are numbers 1024 and 1025
  // and the cut at 1024 falls between them.
  head += std::string(1023 - head.size(), 'a') + "\xc3\xa9";
  // The second filler is 1100 - 4 - 1025 = 71 bytes; the 4 are kept for the two line ends that
  // close the head.
  head += std::string(1100 - 4 - head.size(), 'b') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 1100u);
  const std::vector<std::string> cut = log_of(head + "after the head");
  ASSERT_GE(cut.size(), 3u);
  // Cut first and escaped after, since the limit counts bytes of the request and not of the
  // escaped text. 1023 bytes are shown and 1100 - 1023 = 77 left out.
  const std::string shown = escape_for_log(head.substr(0, 1023));
  EXPECT_EQ(cut[0], shown + " ... (77 more bytes)");
  EXPECT_EQ(cut[2], "Intrusion try detected: " + shown + " ... (77 more bytes)");
  for (const std::string& message : cut) {
    EXPECT_EQ(message.find("after the head"), std::string::npos);
    // The longest line is 24 bytes of label, the 1023 bytes with 4 more for two escaped line ends,
    // and 20 for the count: 1071 in all, below the bound.
    EXPECT_LT(message.size(), 1200u);
  }

  // A head without its end (cut at the buffer, or the client closed) is the
  // whole text.
  const std::vector<std::string> endless = log_of("GET / HTTP/1.1\r\nHost: main");
  EXPECT_EQ(endless[0], "GET / HTTP/1.1\\r\\nHost: main");
}

TEST_F(HandlerLogTest, DecodedPathInTheDebugLines) {
  const std::string site = path("site");
  // The first line quotes the request as it came; the later ones show the decoded path. By then
  // "%0A" is a line feed and is escaped again, or one message would break into two lines.
  EXPECT_EQ(log_of(get("/my%20file%0A.html", "main")),
            (std::vector<std::string>{
                "GET /my%20file%0A.html HTTP/1.1\\r\\nHost: main\\r\\n\\r\\n",
                "Requested host: main:80",
                "GET-Request: /my file\\n.html",
                "Requested document path: " + site + "/my file\\n.html",
                "Requested document not found: " + site + "/my file\\n.html",
                "File hash: ",
            }));
}

TEST_F(HandlerLogTest, NoCredentialsInTheLog) {
  // Four ways through the handler: accepted, refused for its target, refused for its credentials,
  // and redirected. The field names vary in case, so a filter that knew only one spelling would be
  // caught.
  const std::vector<std::string> requests = {
      get("/index.html", "secure",
          "Authorization: Basic YWxcN1T6w3LerkR7\r\nCookie: sid=4242\r\n"
          "Proxy-Authorization: Basic cHJveHlwYXNz\r\n"),
      get("/../index.html", "secure",
          "authorization: Basic YWxcN1T6w3LerkR7\r\nCOOKIE: sid=4242\r\n"),
      get("/index.html", "secure", "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n"),
      get("/index.html", "temp", "Authorization: Basic YWxcN1T6w3LerkR7\r\n"),
  };
  std::string all;
  for (const std::string& request : requests) {
    for (const std::string& message : log_of(request)) all += message + "\n";
  }
  // First the proof that the relevant lines were logged at all: the field name, the accepted user
  // and the refused target. On an empty log the searches below would pass without meaning.
  EXPECT_NE(all.find("Authorization:"), std::string::npos);
  EXPECT_NE(all.find("User authorized"), std::string::npos);
  EXPECT_NE(all.find("Intrusion try detected: "), std::string::npos);
  // The list holds encoded values, plain words and a part of an encoded value, so a value that was
  // cut or decoded on its way to the log is noticed too.
  for (const std::string secret : {"YWxcN1T6w3LerkR7", "YWxpY2U6d3Jvbmc", "c2VjcmV0", "secret",
                                   "sid=4242", "cHJveHlwYXNz", "alice"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(all.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace tolvar

namespace tolvar {
namespace {

// The handler as the server runs it: a tag that is not known stops the pass,
// the test reads it (as the hashing pool would) and hands the request back.
class HandlerPassesTest : public HandlerFilesTest {
 protected:
  HandlerPassesTest() {
    // The body can use big although it is declared further down, since members are initialised
    // before a constructor's body runs.
    test::set_mtime(dir.write("site/big.bin", big), test::file_seconds, test::file_nanos);
  }

  struct Passes {
    Response response;
    std::vector<std::string> stopped_for;  // the path of each pass that stopped
    std::vector<std::string> log;
  };

  // Runs passes until an answer comes; `between` runs after each stop.
  Passes serve_in_passes(std::string_view bytes, const std::function<void()>& between = {},
                         bool refuse = false) {
    Passes passes;
    // Handed to every pass and changed only here: this object carries the tags read so far, or the
    // refusal, from one pass to the next.
    DocumentTags tags;
    passes.log = logged_messages([&] {
      // The bound keeps a handler that goes on asking for a tag from looping forever; the response
      // then stays as it was made and the comparisons fail.
      for (int pass = 0; pass < 8; ++pass) {
        HandlerOutcome outcome = handle_request(bytes, Arrival{"80", "80"}, config, services, tags);
        if (Response* response = std::get_if<Response>(&outcome)) {
          passes.response = std::move(*response);
          return;
        }
        // Moved out, since the request owns the file the handler opened, and the next pass is
        // given that same file.
        TagRequest wanted = std::move(std::get<TagRequest>(outcome));
        passes.stopped_for.push_back(wanted.path);
        if (between) between();
        // Plays a full hashing queue: no tag is read, and the next pass learns from the flag that
        // it cannot have one.
        if (refuse) {
          tags.hashing_refused = true;
          continue;
        }
        // Reads through the open file and not by its path, and has to come before the file is
        // moved away in the next statement.
        const TagReading reading = read_tag(files, wanted.file.get(), wanted.status);
        // Passes on either a hash with error 0 or an empty hash with the error that came up.
        tags.hashed.push_back({wanted.path, std::move(wanted.file), reading.status,
                               reading.hash.value_or(""), reading.hash ? 0 : reading.error});
      }
    });
    return passes;
  }

  // The same request answered with the tag read on the handler's thread,
  // over a cache of its own.
  Response serve_at_once(std::string_view bytes) {
    // An empty cache of its own, so the tag has to be read here as well and is not taken from an
    // earlier run.
    EtagCache fresh(16);
    HandlerServices at_once = services;
    at_once.etags = &fresh;
    return handle_request(bytes, Arrival{"80", "80"}, config, at_once);
  }

  // One byte over inline_hash_bytes, so that the handler does not hash the document itself but
  // stops the pass.
  const std::string big = std::string(inline_hash_bytes + 1, 'B');
};

TEST_F(HandlerPassesTest, AnAnswerAfterItsTagWasReadIsTheAnswerMadeAtOnce) {
  const std::string tag = "\"" + test::sha256_hex(big) + "\"";
  const struct {
    std::string name;
    std::string request;
  } cases[] = {
      {"GET", get("/big.bin", "main")},
      {"HEAD", "HEAD /big.bin HTTP/1.1\r\nHost: main\r\n\r\n"},
      {"304", get("/big.bin", "main", "If-None-Match: " + tag + "\r\n")},
      {"206", get("/big.bin", "main", "Range: bytes=10-19\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EtagCache fresh(16);
    services.etags = &fresh;
    const Passes passes = serve_in_passes(c.request);
    // Exactly one stop, also for the 206 row that sends 10 bytes and the HEAD row that sends none:
    // the tag covers the whole document.
    EXPECT_EQ(passes.stopped_for, std::vector<std::string>{path("site/big.bin")});
    std::vector<std::string> log_at_once;
    const Response at_once = [&] {
      Response made;
      log_at_once = logged_messages([&] { made = serve_at_once(c.request); });
      return made;
    }();
    EXPECT_EQ(test::head_of(passes.response), test::head_of(at_once));
    EXPECT_EQ(test::body_text(passes.response.body), test::body_text(at_once.body));
    // The second pass says only what the first did not.
    EXPECT_EQ(passes.log, log_at_once);
    // Remembered by the reader, not by the handler: the next request still
    // stops for it here, where nothing remembers.
    EXPECT_EQ(fresh.size(), 0U);
  }
}

TEST_F(HandlerPassesTest, SmallAndKnownDocumentsAreAnsweredInOnePass) {
  for (const std::string target : {"/index.html", "/big.bin"}) {
    SCOPED_TRACE(target);
    // Puts the hash of big.bin into the cache under the key of its present status. index.html
    // needs no entry: its 3 bytes are hashed within the pass.
    etags.remember(
        [&] {
          FileStatus status;
          int error = 0;
          files.status_of(path("site/big.bin"), status, error);
          return status.key;
        }(),
        test::sha256_hex(big));
    const Passes passes = serve_in_passes(get(target, "main"));
    EXPECT_TRUE(passes.stopped_for.empty());
    EXPECT_EQ(test::status_line_of(test::head_of(passes.response)), "HTTP/1.1 200 OK");
  }
}

TEST_F(HandlerPassesTest, AMissingDocumentsLargePageStopsOnceAndWarnsOnce) {
  // The host's own page is subject to the same limit as a document, so one that is 7 bytes over it
  // stops the pass too.
  const std::string page = std::string(inline_hash_bytes + 7, 'P');
  dir.write("res/404.html", page);
  const Passes passes = serve_in_passes(get("/missing.html", "beta"));
  EXPECT_EQ(passes.stopped_for, std::vector<std::string>{path("res/404.html")});
  EXPECT_EQ(test::status_line_of(test::head_of(passes.response)), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(test::body_text(passes.response.body), page);
  // The first pass reports the missing document and stops for the page; the second must not report
  // it again.
  EXPECT_EQ(std::count(passes.log.begin(), passes.log.end(),
                       "Requested document not found: " + path("site/missing.html")),
            1);
}

TEST_F(HandlerPassesTest, ADocumentRemovedWhileItsTagIsReadIsServedFromWhatWasOpened) {
  // The removal runs after the first pass has opened the file. On POSIX systems the content stays
  // readable through the open file, so hash and body can both come from it; opening the path again
  // would fail.
  const Passes passes = serve_in_passes(get("/big.bin", "main"),
                                        [&] { std::filesystem::remove(path("site/big.bin")); });
  EXPECT_EQ(test::status_line_of(test::head_of(passes.response)), "HTTP/1.1 200 OK");
  EXPECT_EQ(test::body_text(passes.response.body), big);
}

TEST_F(HandlerPassesTest, AFullHashingQueueAnswers503WithOneWarning) {
  // The empty function means that nothing happens between the passes; the flag turns the first
  // stop into a refusal, so the second pass has to answer without a tag.
  const Passes passes = serve_in_passes(get("/big.bin", "main"), {}, true);
  EXPECT_EQ(test::status_line_of(test::head_of(passes.response)),
            "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(std::count(passes.log.begin(), passes.log.end(), "Request failed: busy hashing"), 1);
  // The request itself is logged by the first pass only, so two passes leave one such line.
  EXPECT_EQ(std::count_if(passes.log.begin(), passes.log.end(),
                          [](const std::string& m) { return m.starts_with("GET /big.bin"); }),
            1);
}

}  // namespace
}  // namespace tolvar
