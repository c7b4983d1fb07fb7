#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/held_output_process.hpp"
#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// Standard output is a pipe nobody reads: once it is full, and the log's
// queue behind it too, log lines are dropped, and the server goes on
// answering every request at once. When the pipe is read again, the log
// writer catches up and reports how many lines it dropped.
TEST(LogWriterTest, AStalledStandardOutputNeverStopsServing) {
  test::TempDir dir;
  dir.write("www/index.html", "fine\n");
  const std::uint16_t port = test::free_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto config =
      dir.write("tolvar.yaml", test::yaml_config({{host, dir.path() / "www", {}}}, "debug"));
  test::HeldOutputProcess server(test::tolvar_binary(), {"-f", config.string()}, dir.path(),
                                 16 * 1024);
  ASSERT_TRUE(test::wait_until_listening(port)) << server.errors();
  const std::size_t capacity = server.pipe_capacity();
  ASSERT_GT(capacity, 0u);

  // About 16 KB of debug lines each (four lines quote 1024 escaped bytes).
  const std::string hostile =
      "GET /" + std::string(8 * 1024 - 100, '\x01') + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  const auto answered = [&](const std::string& request, std::string_view status) {
    const test::Received received = test::exchange(port, request, 5s);
    return received.closed && test::status_line_of(received.bytes) == status;
  };

  // Fill the pipe: ten requests log ten times its capacity. The pipe is full
  // when it takes nothing more for a while (a write that does not fit the
  // room of its last page waits for a page of its own, so "full" may leave
  // room in the pages).
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(answered(hostile, "HTTP/1.1 404 Not Found")) << "request " << i;
  }
  std::size_t unread = server.unread_bytes();
  auto unchanged_since = std::chrono::steady_clock::now();
  const auto give_up = unchanged_since + 10s;
  while (std::chrono::steady_clock::now() - unchanged_since < 500ms &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
    if (server.unread_bytes() != unread) {
      unread = server.unread_bytes();
      unchanged_since = std::chrono::steady_clock::now();
    }
  }
  ASSERT_GT(unread, 0u);
  ASSERT_LE(unread, capacity);
  ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the pipe goes on taking lines";

  // Then some 3 MB of log more than the queue's 1 MiB: every request is
  // answered within its time all the same.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(answered(hostile, "HTTP/1.1 404 Not Found")) << "request " << i;
  }
  const std::string index = "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  EXPECT_TRUE(answered(index, "HTTP/1.1 200 OK"));
  EXPECT_FALSE(server.wait_for_end(0ms).has_value()) << "the server ended";
  EXPECT_EQ(server.unread_bytes(), unread) << "the pipe took more";

  // Reading again: the queue is written, then the count of what was lost.
  ASSERT_TRUE(server.read_until(" log lines dropped\x1b[0m\n", 1, 30s))
      << server.output().substr(0, 2000) << server.errors();
  std::size_t notices = 0;
  for (const std::string& message : test::log_messages(server.output())) {
    if (!message.ends_with(" log lines dropped")) continue;
    ++notices;
    const std::string count = message.substr(0, message.find(' '));
    EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << message;
    EXPECT_GT(std::stoul(count), 0u) << message;
  }
  EXPECT_EQ(notices, 1u);
  const std::vector<std::string> lines = test::complete_lines(server.output());
  for (const std::string& line : lines) {
    ASSERT_TRUE(test::is_log_line(line)) << "torn or mixed line: " << line.substr(0, 300);
  }
  const std::string notice = lines.back();
  EXPECT_TRUE(notice.starts_with("\x1b[33m[warning] ")) << notice;

  // And the log goes on as before.
  EXPECT_TRUE(
      answered("GET /after HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 404 Not Found"));
  EXPECT_TRUE(server.read_until(
      "Requested document not found: " + dir.path().string() + "/www/after", 1, 10s))
      << server.output().substr(server.output().size() > 2000 ? server.output().size() - 2000 : 0);
}

// Standard output is a pipe nobody reads from the start, and the start-up
// lines (two for each host) are many times what the pipe holds: the start
// waits for it a bounded time, then goes on with the log queued (and its
// lines dropped and counted beyond the queue), and the port answers.
TEST(LogWriterTest, AStalledStandardOutputDoesNotHoldUpTheStart) {
  test::TempDir dir;
  dir.write("www/index.html", "fine\n");
  const std::uint16_t port = test::free_port();
  const std::string port_text = std::to_string(port);
  std::vector<test::HostEntry> hosts = {{"127.0.0.1:" + port_text, dir.path() / "www", {}}};
  // About 300 KB of start-up lines: several pipes' worth.
  for (int i = 0; i < 1500; ++i) {
    hosts.push_back({"host-" + std::to_string(i) + ".test:" + port_text, dir.path() / "www", {}});
  }
  const auto config = dir.write("tolvar.yaml", test::yaml_config(hosts, "info"));
  test::HeldOutputProcess server(test::tolvar_binary(), {"-f", config.string()}, dir.path());
  ASSERT_GT(server.pipe_capacity(), 0u);
  ASSERT_TRUE(test::wait_until_listening(port, 30s)) << server.errors();
  const test::Received received = test::exchange(
      port, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + port_text + "\r\n\r\n", 5s);
  EXPECT_EQ(test::split_response(received.bytes).body, "fine\n");
  EXPECT_FALSE(server.wait_for_end(0ms).has_value()) << "the server ended";

  // Read, the output is whole log lines, the last host's among them.
  ASSERT_TRUE(server.read_until("host-1499.test:" + port_text + ": Resources root: ", 1, 30s))
      << server.errors();
  for (const std::string& line : test::complete_lines(server.output())) {
    ASSERT_TRUE(test::is_log_line(line)) << "torn or mixed line: " << line.substr(0, 300);
  }
}

}  // namespace
}  // namespace tolvar
