// What the metrics address answers, request head by request head.
#include "process/metrics_endpoint.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvar {
namespace {

// Each row is a complete request head and the status line it must produce. 405 needs the right
// path with a wrong method. An unknown path gives 404, and text without a request line, or no text
// at all, gives 400. The error answers carry a body too, so HEAD is the one row without one.
TEST(MetricsAnswer, OnlyGetAndHeadOfTheMetricsPath) {
  const auto body = [] { return std::string("tolvar_sent_bytes_total 7\n"); };
  const struct {
    std::string name;
    std::string head;
    std::string status_line;
    bool has_body;
  } cases[] = {
      {"GET", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"a query is ignored", "GET /metrics?name[]=x HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"HEAD gets the head alone", "HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"another path", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", true},
      {"a path that only begins so", "GET /metrics/x HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found",
       true},
      {"another method", "POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", true},
      {"no request line", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request", true},
      {"nothing came", "", "HTTP/1.1 400 Bad Request", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = metrics_answer(c.head, body);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line);
    const std::size_t end = answer.find("\r\n\r\n");
    // Stops here when the blank line is missing, because npos + 4 would wrap round to 3 and the
    // split below would cut at a meaningless place.
    ASSERT_NE(end, std::string::npos);
    // Keeps the line end of the last header, so each header can be sought with a line end on both
    // sides, wherever it stands.
    const std::string head = answer.substr(0, end + 2);
    const std::string sent = answer.substr(end + 4);
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(!sent.empty(), c.has_body);
    if (c.status_line == "HTTP/1.1 200 OK") {
      EXPECT_NE(head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
                std::string::npos);
      // The sample body is 26 bytes long, newline included. HEAD must announce the same 26
      // although it sends none of them.
      EXPECT_NE(head.find("\r\nContent-Length: 26\r\n"), std::string::npos) << head;
      if (c.has_body) {
        EXPECT_EQ(sent, body());
      }
    }
    if (c.status_line == "HTTP/1.1 405 Method Not Allowed") {
      EXPECT_NE(head.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tolvar
