// Kept connections through the real binary: which requests the port's loop
// answers itself and which go to a worker, as the debug log tells.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/loopback_client.hpp"
#include "support/page_cache.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view job_line = "Worker got a new job";

// One answer from a kept connection: its head, read up to its end, then as
// many body bytes as its Content-Length says.
std::string read_answer(const Socket& connection) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const test::Received byte = test::read_bytes(connection, 1, 5s);
    if (byte.bytes.empty()) return head;
    head += byte.bytes;
  }
  const std::size_t field = head.find("Content-Length: ");
  if (field == std::string::npos) return head;
  const std::size_t length = std::stoul(head.substr(field + 16));
  return head + test::read_bytes(connection, length, 5s).bytes;
}

class KeptConnectionsTest : public ::testing::Test {
 protected:
  void start(const std::string& extra) {
    dir_.write("www/small.html", "0123456789\n");
    dir_.write("www/large.bin", std::string(64 * 1024, 'L'));
    port_ = test::free_port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    const auto config = dir_.write(
        "tolvar.yaml", "hosts:\n  \"" + host_ + "\": {root: " + (dir_.path() / "www").string() +
                           "}\nssl: {}\nloglevel: debug\n" + extra);
    // A tag is remembered only for a file unchanged for a second: the
    // documents settle before they are asked for.
    std::this_thread::sleep_for(1100ms);
    server_ = test::start_server(config, dir_.path());
    ASSERT_TRUE(test::wait_until_listening(port_)) << server_->errors();
    // Listener jobs of the start-up are jobs too.
    std::this_thread::sleep_for(100ms);
    jobs_at_start_ = test::occurrences(server_->output(), job_line);
  }

  std::string request(std::string_view target, bool last = false) const {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + host_ + "\r\n" +
           (last ? "Connection: close\r\n" : "") + "\r\n";
  }

  // Asks for `target` `count` times, one after another on one connection
  // (or on a connection each without kept connections), and checks every
  // answer's body.
  void ask(std::string_view target, std::size_t count, std::size_t body_size, bool kept) {
    const Socket connection = kept ? test::connect_loopback(port_) : Socket();
    for (std::size_t i = 0; i < count; ++i) {
      SCOPED_TRACE(i);
      const bool last = i + 1 == count;
      if (!kept) {
        const test::Received answer = test::exchange(port_, request(target));
        EXPECT_EQ(test::split_response(answer.bytes).body.size(), body_size);
        continue;
      }
      ASSERT_TRUE(test::send_all(connection, request(target, last)));
      const std::string answer =
          last ? test::read_until_close(connection).bytes : read_answer(connection);
      EXPECT_EQ(test::split_response(answer).body.size(), body_size) << answer;
    }
  }

  std::size_t jobs() const {
    return test::occurrences(server_->output(), job_line) - jobs_at_start_;
  }

  test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::string host_;
  std::unique_ptr<test::ServerProcess> server_;
  std::size_t jobs_at_start_ = 0;
};

TEST_F(KeptConnectionsTest, AKnownSmallDocumentIsAnsweredByTheLoopAndLoggedOnce) {
  start("keepalive_timeout: 5\n");
  ask("/small.html", 5, 11, true);
  // The first request reads the tag on a worker; the others need no wait.
  ASSERT_TRUE(server_->wait_for_output_count("Write content successfull", 5)) << server_->output();
  EXPECT_EQ(jobs(), 1U) << server_->output();
  // Each request's lines once, though the first was begun in the loop.
  EXPECT_EQ(test::occurrences(server_->output(), "Requested document path: "), 5U);
  EXPECT_EQ(test::occurrences(server_->output(), "GET-Request: /small.html"), 5U);
}

// A document larger than the loop reads into memory is sent from its file
// by the loop once its tag is known and its pages are cached; a worker reads
// it when its pages are not.
TEST_F(KeptConnectionsTest, ALargeDocumentIsSentByTheLoopWhileItsPagesAreCached) {
  start("keepalive_timeout: 5\n");
  ask("/large.bin", 3, 64 * 1024, true);
  ASSERT_TRUE(server_->wait_for_output_count("Write content successfull", 3)) << server_->output();
  // The first request reads the tag on a worker.
  EXPECT_EQ(jobs(), 1U) << server_->output();
  EXPECT_EQ(test::occurrences(server_->output(), "Requested document path: "), 3U);
  if (!test::evict_pages(dir_.path() / "www" / "large.bin")) {
    GTEST_SKIP() << "this file system keeps the pages";
  }
  ask("/large.bin", 1, 64 * 1024, true);
  ASSERT_TRUE(server_->wait_for_output_count("Write content successfull", 4)) << server_->output();
  EXPECT_EQ(jobs(), 2U) << server_->output();
}

TEST_F(KeptConnectionsTest, WithoutKeptConnectionsEveryRequestIsAWorkersJob) {
  start("");
  ask("/small.html", 4, 11, false);
  ASSERT_TRUE(server_->wait_for_output_count("Write content successfull", 4)) << server_->output();
  EXPECT_EQ(jobs(), 4U) << server_->output();
}

// A proxy in front may take "Content-Length\v" for the length and send the
// body with the head; read as the next request, the body would be a request
// the proxy never saw. The head is refused instead, and the connection ends.
TEST_F(KeptConnectionsTest, ABodyBehindAMalformedFieldNameIsNeverAnswered) {
  start("keepalive_timeout: 5\n");
  const std::string smuggled = request("/large.bin", true);
  const std::string head = "GET /small.html HTTP/1.1\r\nHost: " + host_ +
                           "\r\nContent-Length\x0b: " + std::to_string(smuggled.size()) +
                           "\r\n\r\n";
  const Socket connection = test::connect_loopback(port_);
  ASSERT_TRUE(test::send_all(connection, head + smuggled));
  const test::Received answer = test::read_until_close(connection);
  EXPECT_TRUE(answer.closed) << answer.bytes;
  EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer.bytes;
  EXPECT_EQ(test::occurrences(answer.bytes, "HTTP/1.1 "), 1U) << answer.bytes;
  EXPECT_EQ(test::occurrences(server_->output(), "GET-Request: /large.bin"), 0U)
      << server_->output();
}

}  // namespace
}  // namespace tolvar
