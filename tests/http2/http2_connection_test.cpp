#include "http2/http2_connection.hpp"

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

const Deadline start = std::chrono::steady_clock::now();

// One HTTP/2 frame: length, type, flags, stream, payload.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                     std::string_view payload) {
  std::string bytes;
  bytes += static_cast<char>(payload.size() >> 16);
  bytes += static_cast<char>(payload.size() >> 8);
  bytes += static_cast<char>(payload.size());
  bytes += static_cast<char>(type);
  bytes += static_cast<char>(flags);
  for (const int shift : {24, 16, 8, 0}) bytes += static_cast<char>(stream >> shift);
  bytes.append(payload);
  return bytes;
}

// A client that keeps sending (here a request body without end) is read a
// bounded number of times per turn, so the loop's other connections get
// theirs; the connection asks to be stepped again.
TEST(Http2Connection, AClientThatKeepsSendingYieldsAfterABoundedNumberOfReads) {
  constexpr std::uint8_t headers = 0x1;
  constexpr std::uint8_t end_headers = 0x4;
  // GET https "/" with :authority "a", from HPACK's static table.
  const std::string head(
      "\x82\x87\x84\x01\x01"
      "a",
      6);
  std::vector<ScriptedRead> reads{
      data(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(0x4, 0, 0, "")),
      data(h2_frame(headers, end_headers, 1, head))};
  constexpr std::size_t body_reads = 3 * h2_reads_per_turn;
  for (std::size_t i = 0; i < body_reads; ++i) {
    reads.push_back(data(h2_frame(0x0, 0, 1, std::string(1000, 'b'))));
  }
  auto transport = std::make_unique<FakeTransport>(std::move(reads), unlimited);
  FakeTransport& fake = *transport;
  Connection connection(std::move(transport), ConnectionState::http2, start + head_deadline);
  connection.h2 = make_http2_session();
  std::array<char, read_chunk_bytes> scratch{};

  EXPECT_EQ(continue_http2(connection, scratch, start), Next::http2);
  EXPECT_TRUE(connection.h2_more);
  EXPECT_EQ(fake.offered.size(), h2_reads_per_turn);
  EXPECT_EQ(continue_http2(connection, scratch, start), Next::http2);
  EXPECT_EQ(fake.offered.size(), 2 * h2_reads_per_turn);
  // The rest, then nothing more to read: the turn ends for want of input.
  for (int turn = 0; turn < 10 && connection.h2_more; ++turn) {
    continue_http2(connection, scratch, start);
  }
  EXPECT_FALSE(connection.h2_more);
  EXPECT_FALSE(fake.holds_input());
  EXPECT_EQ(connection.h2->counters().body_bytes_dropped, body_reads * 1000);
}

}  // namespace
}  // namespace tolvar
