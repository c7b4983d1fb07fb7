#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/socket.hpp"
#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

// "0-0,1-1,...": `count` ranges of one byte each.
std::string ranges(int count) {
  std::string list;
  for (int i = 0; i < count; ++i) {
    if (i > 0) list += ',';
    list += std::to_string(i) + "-" + std::to_string(i);
  }
  return list;
}

std::string header_lines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "X-Line-" + std::to_string(i) + ": value\r\n";
  return lines;
}

// What a row expects, in the words of judge: answered with this status
// ("answered 404"); a row whose rule were a close without an answer would
// expect "closed without an answer".
std::string answered(int status) {
  return "answered " + std::to_string(status);
}

struct Case {
  std::string name;
  std::string bytes;
  std::string expected;  // answered(status)
};

// What the client saw: "answered N" for a complete answer (with its body),
// or what went wrong instead ("closed without an answer", "reset without an
// answer", a malformed or incomplete answer, no end in time).
struct Outcome {
  std::string text;
  std::string body;
};

Outcome judge(const test::Received& received) {
  if (received.timed_out) return {"no answer and no close in time", ""};
  if (received.bytes.empty()) {
    return {received.reset ? "reset without an answer" : "closed without an answer", ""};
  }
  const test::SplitResponse response = test::split_response(received.bytes);
  const std::string& head = response.head;
  if (!head.starts_with("HTTP/1.1 ") || head.size() < 14) {
    return {"malformed head: " + head.substr(0, 200), ""};
  }
  const std::string code = head.substr(9, 3);
  const bool known_code = code.find_first_not_of("0123456789") == std::string::npos &&
                          std::string_view("200 206 301 302 304 400 401 404 416 503").find(code) !=
                              std::string_view::npos &&
                          head[12] == ' ' && head[13] != '\r';
  if (!known_code || !head.ends_with("\r\n\r\n")) {
    return {"malformed head: " + head.substr(0, 200), ""};
  }
  constexpr std::string_view length_key = "\r\nContent-Length: ";
  const std::size_t length_at = head.find(length_key);
  if (length_at == std::string::npos) return {"no Content-Length: " + head, ""};
  const std::size_t digits_at = length_at + length_key.size();
  const std::string length = head.substr(digits_at, head.find("\r\n", digits_at) - digits_at);
  if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) {
    return {"no Content-Length: " + head, ""};
  }
  if (std::stoul(length) != response.body.size()) {
    return {"body of " + std::to_string(response.body.size()) + " bytes, announced " + length, ""};
  }
  return {"answered " + code, response.body};
}

// Sends `bytes` and half-closes, so the server sees the end of the input
// instead of waiting for the rest of a head; then reads until it closes.
test::Received send_and_read(std::uint16_t port, const std::string& bytes) {
  const Socket connection = test::connect_loopback(port);
  test::Received received;
  std::thread reader([&] { received = test::read_until_close(connection, 15s); });
  test::send_all(connection, bytes);
  ::shutdown(connection.get(), SHUT_WR);
  reader.join();
  return received;
}

// Garbage through the socket: every piece gets the answer its row states
// (all of them an answer today: the head ends where the input does, a head
// with a line whose text before its colon is no field name is refused, and a
// head without a usable request line names no document), the server goes on
// serving, and its log cannot be forged.
TEST(BadInputTest, EveryBadInputGetsTheAnswerOfItsRow) {
  test::TempDir dir;
  dir.write("www/index.html", "fine\n");
  const std::uint16_t port = test::free_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto config =
      dir.write("tolvar.yaml", test::yaml_config({{host, dir.path() / "www", {}}}, "debug"));
  const auto server = test::start_server(config, dir.path());
  ASSERT_TRUE(test::wait_until_listening(port)) << server->errors();

  const std::string h = "Host: " + host + "\r\n";
  const std::vector<Case> cases = {
      {"nothing at all", "", answered(404)},
      {"random bytes, 100", random_bytes(100, 1), answered(404)},
      // Lines of these hold a colon after bytes that make no field name.
      {"random bytes, 4 KiB", random_bytes(4096, 2), answered(400)},
      {"random bytes, 8 KiB", random_bytes(8192, 3), answered(400)},
      {"random bytes, 64 KiB", random_bytes(64 * 1024, 4), answered(404)},
      {"random bytes after a request line", "GET / HTTP/1.1\r\n" + random_bytes(3000, 5),
       answered(400)},
      {"100 KiB header",
       "GET / HTTP/1.1\r\n" + h + "X-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
       answered(200)},
      {"NUL bytes only", std::string(1024, '\0'), answered(404)},
      {"NUL in the target", std::string("GET /index.html\0.txt HTTP/1.1\r\n", 31) + h + "\r\n",
       answered(404)},
      {"NUL in a header", "GET / HTTP/1.1\r\n" + h + std::string("X-A: a\0b\r\n\r\n", 11),
       answered(200)},
      {"invalid UTF-8 in the target", "GET /\xff\xfe\xc0\xaf.html HTTP/1.1\r\n" + h + "\r\n",
       answered(404)},
      {"invalid UTF-8 in the host", "GET / HTTP/1.1\r\nHost: \xed\xa0\x80\xf8\x88\r\n\r\n",
       answered(200)},
      {"cut multi-byte character at the end", "GET /\xe2\x82", answered(404)},
      {"1000 header lines", "GET / HTTP/1.1\r\n" + h + header_lines(1000) + "\r\n", answered(200)},
      {"request line of 8 KiB", "GET /" + std::string(8 * 1024, 'a') + " HTTP/1.1\r\n" + h + "\r\n",
       answered(404)},
      {"request line of 8 KiB without end", "GET /" + std::string(8 * 1024, 'b'), answered(404)},
      {"only line ends", std::string(500, '\n'), answered(404)},
      {"only CR", std::string(500, '\r'), answered(404)},
      {"forged log line",
       "GET / HTTP/1.1\r\n" + h +
           "X-Forge: a\n[warning] 2001-01-01 00:00:00 [src/x.cpp:1]: forged\r\n\r\n",
       answered(400)},
      {"terminal escapes",
       "GET /\x1b[2J HTTP/1.1\r\n" + h + "X-T: \x1b]0;owned\x07\x9b" + "31m\r\n\r\n",
       answered(404)},
      {"unknown method with body", "BREW /pot HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\nhello",
       answered(404)},
      {"HTTP/0.9 style", "GET /\r\n", answered(404)},
      {"huge Content-Length",
       "POST / HTTP/1.1\r\n" + h + "Content-Length: 99999999999999999999\r\n\r\n", answered(404)},
      {"malformed percent escape", "GET /%zz.html HTTP/1.1\r\n" + h + "\r\n", answered(400)},
      {"percent-encoded traversal", "GET /%2e%2e/%2E%2E/etc/passwd HTTP/1.1\r\n" + h + "\r\n",
       answered(400)},
      {"percent-encoded NUL", "GET /index.html%00 HTTP/1.1\r\n" + h + "\r\n", answered(404)},
      {"range of no numbers", "GET / HTTP/1.1\r\n" + h + "Range: bytes=zz-!!\r\n\r\n",
       answered(200)},
      {"range beyond every file",
       "GET / HTTP/1.1\r\n" + h + "Range: bytes=99999999999999999999999-\r\n\r\n", answered(416)},
      {"a thousand ranges", "GET / HTTP/1.1\r\n" + h + "Range: bytes=" + ranges(1000) + "\r\n\r\n",
       answered(200)},
  };
  // The body each status comes with: the document, the built-in pages, none.
  const std::map<std::string, std::string> bodies = {
      {answered(200), "fine\n"},
      {answered(400), "400 Bad Request - Tolvar 2"},
      {answered(404), "404 Not Found - Tolvar 2"},
      {answered(416), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = judge(send_and_read(port, c.bytes));
    EXPECT_EQ(outcome.text, c.expected);
    const auto body = bodies.find(c.expected);
    ASSERT_NE(body, bodies.end()) << "no body listed for " << c.expected;
    if (outcome.text == c.expected) {
      EXPECT_EQ(outcome.body, body->second);
    }
  }

  // Still serving.
  const test::Received after = test::exchange(port, "GET / HTTP/1.1\r\n" + h + "\r\n");
  EXPECT_EQ(test::split_response(after.bytes).body, "fine\n");
  EXPECT_FALSE(server->wait_for_exit(0ms).has_value()) << "the server ended";
  EXPECT_EQ(server->errors(), "");

  // Every physical line of the log is a log line: request text never starts
  // a line of its own and carries no escape sequence other than the colours.
  const std::string output = server->output();
  std::istringstream lines(output);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(test::is_log_line(line)) << "log line " << count << ": " << line.substr(0, 300);
  }
  EXPECT_GT(count, static_cast<int>(cases.size()));
  EXPECT_EQ(output.find("\n[warning] 2001-01-01"), std::string::npos);
}

}  // namespace
}  // namespace tolvar
