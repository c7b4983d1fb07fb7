/*
 * Covers the two decisions behind a persistent connection. request_allows_keep_alive looks at the
 * parsed head alone: version, Connection tokens, and whether the end of the request is beyond
 * doubt. decide_persistence adds what the server knows, namely its policy, the status and the
 * number of answers so far, and a single objection is enough to close.
 */
#include "http1/keep_alive.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http1/request_parser.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

TEST(KeepAlive, WhatTheRequestHeadAllows) {
  struct Case {
    std::string name;
    std::string head;
    bool kept;
  };
  // HTTP/1.1 keeps unless told to close, HTTP/1.0 closes unless told to keep, and close beats
  // keep-alive wherever both appear. Tokens are compared whole, so "closed" is not close. An
  // announced body or a malformed field line also ends the connection, because the next request
  // might then be looked for at the wrong byte; a length of 0 or 00 announces no body and keeps.
  const std::vector<Case> cases = {
      {"HTTP/1.1 keeps by default", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"HTTP/1.1 with close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"close in any letter case", "GET / HTTP/1.1\r\nconnection: CLOSE\r\n\r\n", false},
      {"close wins in one line", "GET / HTTP/1.1\r\nConnection: keep-alive, close\r\n\r\n", false},
      {"close wins over lines",
       "GET / HTTP/1.1\r\nConnection: Keep-Alive\r\nConnection: close\r\n\r\n", false},
      {"other tokens", "GET / HTTP/1.1\r\nConnection: closed, upgrade,\t te \r\n\r\n", true},
      {"HTTP/1.0 closes by default", "GET / HTTP/1.0\r\nHost: a\r\n\r\n", false},
      {"HTTP/1.0 with keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"HTTP/1.0 with Keep-Alive", "HEAD / HTTP/1.0\r\nCONNECTION:Keep-Alive\r\n\r\n", true},
      {"HTTP/1.0, close wins", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: a\n\n", true},
      {"Content-Length 0", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
      {"Content-Length 00", "GET / HTTP/1.1\r\ncontent-length:00\r\n\r\n", true},
      {"a body announced", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", false},
      {"an empty length", "GET / HTTP/1.1\r\nContent-Length:\r\n\r\n", false},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"any transfer coding", "GET / HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n", false},
      {"blank before the colon", "GET / HTTP/1.1\r\nContent-Length : 5\r\n\r\n", false},
      {"a folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false},
      {"a line without colon", "GET / HTTP/1.1\r\nnonsense\r\n\r\n", false},
      // A proxy may read the length, the server would not: the body would
      // be taken for the next request.
      {"a vertical tab before the colon", "GET / HTTP/1.1\r\nContent-Length\x0b: 5\r\n\r\n", false},
      {"a control byte in a name", "GET / HTTP/1.1\r\nX\x01Y: 1\r\n\r\n", false},
      {"a separator in a name", "GET / HTTP/1.1\r\nX/Y: 1\r\n\r\n", false},
      {"a byte above 0x7F in a name", "GET / HTTP/1.1\r\nX\xc3\xa9: 1\r\n\r\n", false},
      {"token marks in a name", "GET / HTTP/1.1\r\nX-a_b.c~1!#$%&'*+^`|: 1\r\n\r\n", true},
      {"a bare CR", "GET / HTTP/1.1\r\nX: a\rContent-Length: 5\r\n\r\n", false},
      {"a NUL", std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), false},
      {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", false},
      {"version in lower case", "GET / http/1.1\r\n\r\n", false},
      {"no version", "GET /\r\n\r\n", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_allows_keep_alive(parse_request(c.head)), c.kept);
  }
}

TEST(KeepAlive, WhatTheConnectionDoesAfterAnAnswer) {
  const std::string kept_head = "GET / HTTP/1.1\r\n\r\n";
  // Idle timeout of 5 seconds and three answers at most.
  const KeepAlivePolicy on{5s, 3};
  struct Case {
    std::string name;
    KeepAlivePolicy policy;
    // False forces a close even where policy, head and status would all allow keeping.
    bool framed;
    std::uint16_t status;
    // Answers given before this one. With a limit of 3 and 2 already given, the current answer is
    // the third and must close; with a limit of 1 the very first one does.
    std::uint64_t answered;
    Persistence expected;
  };
  const std::vector<Case> cases = {
      {"off", KeepAlivePolicy{}, true, 200, 0, Persistence::close},
      {"on", on, true, 200, 0, Persistence::keep_alive},
      {"a 404 keeps", on, true, 404, 1, Persistence::keep_alive},
      {"a 400 closes", on, true, 400, 0, Persistence::close},
      {"a head not framed", on, false, 200, 0, Persistence::close},
      {"the last allowed answer", on, true, 200, 2, Persistence::close},
      {"one request allowed", KeepAlivePolicy{5s, 1}, true, 304, 0, Persistence::close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        decide_persistence(c.policy, parse_request(kept_head), c.framed, c.status, c.answered),
        c.expected);
  }
  // The table uses one head that allows keeping, so this call is the one that shows the request's
  // own close overriding a policy, status and count that would keep.
  EXPECT_EQ(decide_persistence(on, parse_request("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"),
                               true, 200, 0),
            Persistence::close);
}

}  // namespace
}  // namespace tolvar
