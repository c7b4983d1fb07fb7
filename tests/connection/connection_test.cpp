/*
 * Checks two ways a connection ends: what expire logs in each state, and how lingering closes the
 * sending side and then reads off what the client still sends. The expiry test needs only a fake
 * transport without scripted reads. The lingering tests use real sockets, since the half-close
 * must be seen from the client's end. There begin_lingering comes first, and continue_lingering
 * follows until it returns Next::close.
 */
#include "connection/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "lib/limits.hpp"
#include "log/log.hpp"
#include "net/plain_transport.hpp"
#include "support/fake_transport.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"
#include "support/transport_waiting.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using test::closed;
using test::data;
using test::failed;
using test::FakeTransport;
using test::log_messages;
using test::nothing_yet;
using test::ScriptedRead;
using test::StdoutCapture;
using test::unlimited;

// The connection's debug lines are checked: this program logs at level debug.
const bool debug_level_requested = test::use_debug_log_level();

const std::string too_slow = "Request head not complete in time, connection closed";
const std::string failure = "Could not write buffer!";
const Deadline start = std::chrono::steady_clock::now();

TEST(ConnectionTest, ExpiryIsLoggedByState) {
  // Without debug logging the rows that expect no message would pass without proving anything.
  ASSERT_TRUE(log_enabled(Severity::debug));
  const struct {
    std::string name;
    ConnectionState state;
    std::size_t head_sent;
    std::vector<std::string> messages;
  } cases[] = {
      {"handshake", ConnectionState::handshaking, 0, {"Not an HTTPS request"}},
      {"head", ConnectionState::reading_head, 0, {too_slow}},
      {"write, head not out", ConnectionState::writing, 3, {}},
      {"write, body not out", ConnectionState::writing, 19, {failure}},
      {"linger", ConnectionState::lingering, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection(std::make_unique<FakeTransport>(std::vector<ScriptedRead>{}, unlimited),
                          c.state, start);
    if (c.state == ConnectionState::writing) {
      connection.out.emplace("HTTP/1.1 200 OK\r\n\r\n", "body");
      // The head is 15 characters and two CRLF pairs, 19 bytes in all. So 3 stops inside the head,
      // where expiry logs nothing, and 19 stops right at its end with the four body bytes unsent,
      // which is logged as a failure.
      connection.out->sent = c.head_sent;
    }
    StdoutCapture capture;
    expire(connection);
    EXPECT_EQ(log_messages(capture.stop()), c.messages);
  }
}

// A connected pair of stream sockets: the server's end in a PlainTransport,
// the client's end kept as a socket.
struct SocketPair {
  SocketPair() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair");
    // A unique_ptr, so that a test can move the server's end into its Connection while the pair
    // keeps the client's end open.
    server = std::make_unique<PlainTransport>(Socket(ends[0]));
    client = Socket(ends[1]);
  }
  std::unique_ptr<PlainTransport> server;
  Socket client;
};

TEST(LingeringTest, LingeringHalfClosesAndDrains) {
  SocketPair pair;
  const std::string rest(40000, 'r');
  // Sent on the test's own thread before anything reads, so the amount has to fit in the socket
  // buffers; a much larger one could block here.
  ASSERT_EQ(::send(pair.client.get(), rest.data(), rest.size(), 0),
            static_cast<ssize_t>(rest.size()));
  Connection connection(std::move(pair.server), ConnectionState::writing, start);
  const auto now = std::chrono::steady_clock::now();
  begin_lingering(connection, now);
  EXPECT_EQ(connection.state, ConnectionState::lingering);
  EXPECT_EQ(connection.deadline, now + linger_time);
  std::array<char, read_chunk_bytes> scratch{};
  // The client has sent everything but not closed, so the result is wait_read even though all
  // 40000 bytes have been read.
  EXPECT_EQ(continue_lingering(connection, scratch), Next::wait_read);
  EXPECT_EQ(connection.drained, rest.size());
  // The client sees the end of the answer while its own side is still open.
  char byte = 0;
  EXPECT_EQ(::recv(pair.client.get(), &byte, 1, 0), 0);
  pair.client.reset();
  EXPECT_EQ(continue_lingering(connection, scratch), Next::close);
}

TEST(LingeringTest, LingeringEndsAfterItsByteLimit) {
  SocketPair pair;
  // More than the limit, and the client's end stays open, so neither a lack of data nor an end of
  // stream can be what ends the lingering.
  const std::string flood(linger_bytes + 4096, 'f');
  std::thread client([&] {
    std::size_t sent = 0;
    while (sent < flood.size()) {
      const ssize_t count = ::send(pair.client.get(), flood.data() + sent, flood.size() - sent, 0);
      if (count <= 0) break;
      sent += static_cast<std::size_t>(count);
    }
  });
  Connection connection(std::move(pair.server), ConnectionState::writing, start);
  begin_lingering(connection, std::chrono::steady_clock::now());
  std::array<char, read_chunk_bytes> scratch{};
  Next next = Next::wait_read;
  // The bound turns a limit that never takes effect into a failed check instead of a hang. The
  // sleep lets the client thread refill the socket.
  for (int round = 0; round < 1000 && next == Next::wait_read; ++round) {
    next = continue_lingering(connection, scratch);
    if (next == Next::wait_read) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(next, Next::close);
  EXPECT_GE(connection.drained, linger_bytes);
  // The client may still be blocked in send on a full socket; closing the server's end first keeps
  // join from waiting on it.
  connection.transport.reset();
  client.join();
}

}  // namespace
}  // namespace tolvar
