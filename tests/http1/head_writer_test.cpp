/*
 * Checks the response head as one exact string: status line, the given fields in their order, the
 * connection's own line and the closing empty line. write_head takes a Response and a Persistence,
 * which picks close or keep-alive for that line; a status without a known text makes it throw.
 */
#include "http1/head_writer.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tolvar {
namespace {

// Location stands in front, so these fields show that the place of the connection's line comes
// from the name Date and not from a fixed position.
const std::vector<HeaderField> redirect_fields = {
    {"Location", "/new"}, {"Server", "tolvar/2"}, {"Date", "Mon, 14 Dec 2026 08:17:31 GMT"}};

// The connection's own line is the writer's: after Date, the server's last
// field of every answer, or after Server, or first.
TEST(HeadWriter, FieldsInOrderAndTheConnectionsOwnLine) {
  struct Case {
    std::string name;
    std::uint16_t status;
    std::vector<HeaderField> fields;
    Persistence persistence;
    std::string expected;
  };
  // With Date in the middle, the connection's line comes between Date and Content-Length, not at
  // the end. "X-Date" does not count as Date, so there the line goes first.
  const std::vector<Case> cases = {
      {"closing", 301, redirect_fields, Persistence::close,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /new\r\nServer: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\nConnection: close\r\n\r\n"},
      {"kept", 301, redirect_fields, Persistence::keep_alive,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /new\r\nServer: tolvar/2\r\n"
       "Date: Mon, 14 Dec 2026 08:17:31 GMT\r\nConnection: keep-alive\r\n\r\n"},
      {"after Date, whatever follows",
       200,
       {{"Server", "tolvar/2"}, {"Date", "D"}, {"Content-Length", "0"}},
       Persistence::close,
       "HTTP/1.1 200 OK\r\nServer: tolvar/2\r\nDate: D\r\nConnection: close\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"no Date: after Server",
       503,
       {{"Server", "tolvar/2"}, {"Content-Length", "1"}},
       Persistence::close,
       "HTTP/1.1 503 Service Unavailable\r\nServer: tolvar/2\r\nConnection: close\r\n"
       "Content-Length: 1\r\n\r\n"},
      {"neither: first",
       304,
       {{"ETag", "\"x\""}},
       Persistence::keep_alive,
       "HTTP/1.1 304 Not Modified\r\nConnection: keep-alive\r\nETag: \"x\"\r\n\r\n"},
      // Only the field named exactly so places the line.
      {"a field that merely contains the name",
       200,
       {{"X-Date", "d"}},
       Persistence::close,
       "HTTP/1.1 200 OK\r\nConnection: close\r\nX-Date: d\r\n\r\n"},
      {"no fields",
       404,
       {},
       Persistence::close,
       "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body is left empty, and no length is made up for it: a response without fields gets the
    // connection's line and nothing else.
    EXPECT_EQ(write_head(Response{c.status, c.fields, {}}, c.persistence), c.expected);
  }
}

TEST(HeadWriter, UnknownStatusIsAProgrammingError) {
  // 201 and 500 are valid in HTTP but have no text here. The message is the one status_text
  // throws, passed on unchanged.
  for (const std::uint16_t code : {0, 100, 201, 500, 999}) {
    SCOPED_TRACE(code);
    try {
      static_cast<void>(write_head(Response{code, {}, {}}));
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& error) {
      EXPECT_EQ(std::string(error.what()), "Unknown Status: " + std::to_string(code));
    }
  }
}

}  // namespace
}  // namespace tolvar
