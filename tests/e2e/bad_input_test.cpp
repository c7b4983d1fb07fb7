#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/socket.hpp"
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

std::string header_lines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "X-Line-" + std::to_string(i) + ": value\r\n";
  return lines;
}

struct Case {
  std::string name;
  std::string bytes;
};

// What the client saw: a complete answer, or the connection closed without
// a byte.
struct Outcome {
  bool answered = false;
  bool closed_cleanly = false;
  std::string status;
  std::string detail;
};

Outcome judge(const test::Received& received) {
  Outcome outcome;
  if (received.timed_out) {
    outcome.detail = "no answer and no close in time";
    return outcome;
  }
  if (received.bytes.empty()) {
    outcome.closed_cleanly = received.closed && !received.reset;
    outcome.detail = received.reset ? "reset without an answer" : "closed without an answer";
    return outcome;
  }
  const test::SplitResponse response = test::split_response(received.bytes);
  static const std::regex status_line("^HTTP/1\\.1 (200|301|302|304|400|401|404) [^\r\n]+\r\n");
  std::smatch match;
  if (!std::regex_search(response.head, match, status_line) ||
      !response.head.ends_with("\r\n\r\n")) {
    outcome.detail = "malformed head: " + response.head.substr(0, 200);
    return outcome;
  }
  outcome.status = match[1];
  static const std::regex length_line("\r\nContent-Length: ([0-9]+)\r\n");
  std::smatch length;
  if (std::regex_search(response.head, length, length_line) &&
      std::stoul(length[1]) != response.body.size()) {
    outcome.detail =
        "body of " + std::to_string(response.body.size()) + " bytes, announced " + length[1].str();
    return outcome;
  }
  outcome.answered = true;
  return outcome;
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

// Garbage through the socket: every piece gets an answer or a clean close,
// the server goes on serving, and its log cannot be forged.
TEST(BadInputTest, EveryBadInputGetsAnAnswerOrACleanClose) {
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
      {"nothing at all", ""},
      {"random bytes, 100", random_bytes(100, 1)},
      {"random bytes, 4 KiB", random_bytes(4096, 2)},
      {"random bytes, 8 KiB", random_bytes(8192, 3)},
      {"random bytes, 64 KiB", random_bytes(64 * 1024, 4)},
      {"random bytes after a request line", "GET / HTTP/1.1\r\n" + random_bytes(3000, 5)},
      {"100 KiB header",
       "GET / HTTP/1.1\r\n" + h + "X-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n"},
      {"NUL bytes only", std::string(1024, '\0')},
      {"NUL in the target", std::string("GET /index.html\0.txt HTTP/1.1\r\n", 31) + h + "\r\n"},
      {"NUL in a header", "GET / HTTP/1.1\r\n" + h + std::string("X-A: a\0b\r\n\r\n", 11)},
      {"invalid UTF-8 in the target", "GET /\xff\xfe\xc0\xaf.html HTTP/1.1\r\n" + h + "\r\n"},
      {"invalid UTF-8 in the host", "GET / HTTP/1.1\r\nHost: \xed\xa0\x80\xf8\x88\r\n\r\n"},
      {"cut multi-byte character at the end", "GET /\xe2\x82"},
      {"1000 header lines", "GET / HTTP/1.1\r\n" + h + header_lines(1000) + "\r\n"},
      {"request line of 8 KiB",
       "GET /" + std::string(8 * 1024, 'a') + " HTTP/1.1\r\n" + h + "\r\n"},
      {"request line of 8 KiB without end", "GET /" + std::string(8 * 1024, 'b')},
      {"only line ends", std::string(500, '\n')},
      {"only CR", std::string(500, '\r')},
      {"forged log line",
       "GET / HTTP/1.1\r\n" + h +
           "X-Forge: a\n[warning] 2001-01-01 00:00:00 [src/x.cpp:1]: forged\r\n\r\n"},
      {"terminal escapes",
       "GET /\x1b[2J HTTP/1.1\r\n" + h + "X-T: \x1b]0;owned\x07\x9b" + "31m\r\n\r\n"},
      {"unknown method with body", "BREW /pot HTTP/1.1\r\n" + h + "Content-Length: 5\r\n\r\nhello"},
      {"HTTP/0.9 style", "GET /\r\n"},
      {"huge Content-Length",
       "POST / HTTP/1.1\r\n" + h + "Content-Length: 99999999999999999999\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = judge(send_and_read(port, c.bytes));
    EXPECT_TRUE(outcome.answered || outcome.closed_cleanly) << outcome.detail;
    std::cout << c.name << ": "
              << (outcome.answered ? "answered " + outcome.status : outcome.detail) << "\n";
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
