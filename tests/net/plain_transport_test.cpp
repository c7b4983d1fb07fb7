/*
 * Runs a PlainTransport over a local socket pair and checks what its reads and writes report. The
 * tests hold the transport at one end and play the peer at the other with plain socket calls, so
 * data, silence and a close come in a known order. Whole answers go through deliver, where a
 * thread drains the client's end while the server writes; a body of several megabytes would
 * otherwise fill the buffers and stall, which one test provokes on purpose.
 */
#include "net/plain_transport.hpp"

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
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"
#include "support/transport_waiting.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using test::log_messages;
using test::StdoutCapture;

// A connected pair of stream sockets: the server's end in a PlainTransport,
// the client's end kept as a socket.
struct SocketPair {
  SocketPair() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      throw std::runtime_error("socketpair");
    server = std::make_unique<PlainTransport>(Socket(ends[0]));
    client = Socket(ends[1]);
  }
  std::unique_ptr<PlainTransport> server;
  Socket client;
};

// An orderly close (0) and an error (-1) both end the loop and return the bytes so far, so a
// broken connection shows as a short string. Blocks while the server's end stays open and silent.
std::string read_all(const Socket& socket) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::recv(socket.get(), buffer, sizeof(buffer), 0);
    if (count <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

TEST(PlainTransportTest, ReadsWhatArrivedThenTheClose) {
  SocketPair pair;
  ASSERT_EQ(::send(pair.client.get(), "abc", 3, 0), 3);
  ::shutdown(pair.client.get(), SHUT_WR);
  char buffer[16];
  const ReadResult first = pair.server->read_some(buffer);
  EXPECT_EQ(first.status, ReadStatus::data);
  EXPECT_EQ(std::string(buffer, first.bytes), "abc");
  EXPECT_EQ(pair.server->read_some(buffer).status, ReadStatus::closed);
}

TEST(PlainTransportTest, ReadWithNothingThereAsksToWait) {
  SocketPair pair;
  char buffer[16];
  // The client is open but silent, so the read must return at once; a read that blocked would hang
  // the test here.
  EXPECT_EQ(pair.server->read_some(buffer).status, ReadStatus::want_read);
  pair.client.reset();
  EXPECT_EQ(pair.server->read_some(buffer).status, ReadStatus::closed);
}

using test::Delivery;

// The answer written while a thread reads the client's end to its close.
Delivery deliver(SocketPair& pair, Outgoing out) {
  return test::deliver(
      pair.server, [&] { return read_all(pair.client); }, std::move(out), 5s);
}

TEST(PlainTransportTest, WritesHeadAndByteBodyInOrder) {
  SocketPair pair;
  const std::string head = "head\r\n\r\n";
  std::string body;
  // The running numbers ("0,1,2,...") make the body differ from place to place, so a chunk lost,
  // repeated or out of order breaks the comparison and not just the length.
  for (int i = 0; body.size() < 3 * 1024 * 1024; ++i) body += std::to_string(i) + ",";
  const Delivery delivery = deliver(pair, Outgoing{head, body});
  EXPECT_EQ(delivery.status, WriteStatus::done);
  EXPECT_EQ(delivery.sent, head.size() + body.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes.
  EXPECT_TRUE(delivery.received == head + body);
}

TEST(PlainTransportTest, SendsAFileSliceAfterTheHead) {
  const test::TempDir dir;
  std::string content;
  for (int i = 0; content.size() < 5 * 1024 * 1024; ++i) content += std::to_string(i) + ";";
  const auto path = dir.write("big.bin", content);
  const struct {
    std::string name;
    std::uint64_t offset;
    std::uint64_t length;
  } cases[] = {
      {"whole file", 0, content.size()},
      {"a slice in the middle", 1000, 70000},
      {"the last byte", content.size() - 1, 1},
      {"nothing", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    // Opened anew for each case, because the slice takes the descriptor over.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    const Delivery delivery =
        deliver(pair, Outgoing{"head\r\n\r\n", FileSlice{std::move(file), c.offset, c.length}});
    EXPECT_EQ(delivery.status, WriteStatus::done);
    // The head is 4 letters and 4 line-end characters, so the middle slice must count 8 + 70000 =
    // 70008 bytes.
    EXPECT_EQ(delivery.sent, 8 + c.length);
    EXPECT_TRUE(delivery.received == "head\r\n\r\n" + content.substr(c.offset, c.length));
  }
}

TEST(PlainTransportTest, AFileThatShrankEndsTheWriting) {
  const test::TempDir dir;
  const auto path = dir.write("shrinking.bin", std::string(100000, 'a'));
  SocketPair pair;
  // Opened before the truncation: the descriptor refers to the same file and sees its new size.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  // The answer was planned for 100000 bytes; the file now holds 1000.
  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  const Delivery delivery =
      deliver(pair, Outgoing{"head\r\n\r\n", FileSlice{std::move(file), 0, 100000}});
  EXPECT_EQ(delivery.status, WriteStatus::file_short);
  EXPECT_EQ(delivery.sent, 8U + 1000U);
  EXPECT_EQ(delivery.received, "head\r\n\r\n" + std::string(1000, 'a'));
}

TEST(PlainTransportTest, WriteToAClosedPeerFailsWithoutASignal) {
  SocketPair pair;
  // Writing to a closed stream socket raises SIGPIPE by default, which would end the test program
  // before the status could be compared.
  pair.client.reset();
  Outgoing out("head", "body");
  EXPECT_EQ(test::write_until(*pair.server, out, 5s), WriteStatus::failed);
  EXPECT_EQ(out.sent, 0U);
}

TEST(PlainTransportTest, WriteThatStallsEnds) {
  SocketPair pair;
  // The client never reads: the socket buffers fill, then nothing moves.
  Outgoing out("head", std::string(16 * 1024 * 1024, 'b'));
  // The wait runs out with the transport still asking to write; part of the 16 MiB has gone into
  // the buffers, hence the two bounds on the count.
  EXPECT_EQ(test::write_until(*pair.server, out, 100ms), WriteStatus::want_write);
  EXPECT_GT(out.sent, 0U);
  EXPECT_LT(out.sent, out.total);
}

TEST(PlainTransportTest, InputPending) {
  SocketPair pair;
  EXPECT_FALSE(pair.server->input_pending());
  ASSERT_EQ(::send(pair.client.get(), "x", 1, 0), 1);
  EXPECT_TRUE(pair.server->input_pending());
  // Looking does not consume.
  char buffer[4];
  EXPECT_EQ(pair.server->read_some(buffer).bytes, 1U);
  EXPECT_FALSE(pair.server->input_pending());
}

// The answer is out, the client still sends: the server half-closes, reads
// and drops what comes until the client closes.
}  // namespace
}  // namespace tolvar
