/*
 * Exercises TlsTransport against an OpenSSL client over a local socket pair, so no network port is
 * involved. The suite builds its key files and two TLS contexts once, and the tests create fresh
 * connections from them: make_ends gives both ends before the handshake, and connected completes
 * it with the client on a second thread. Tests then drive the server end through helpers that take
 * a time limit, and compare the status and the bytes. Several write raw bytes to the client's
 * descriptor, which bypasses its TLS layer.
 */
#include "net/tls_transport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include "lib/limits.hpp"
#include "net/tls_context.hpp"
#include "support/test_support.hpp"
#include "support/tls_support.hpp"
#include "support/transport_waiting.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::TlsClient;
using test::TlsFiles;

// Gives an absolute point on the steady clock, so one limit covers a whole wait and changes to the
// wall clock don't move it.
Deadline in(std::chrono::milliseconds time) {
  return std::chrono::steady_clock::now() + time;
}

// A server transport and a client joined by a local socket pair.
struct Ends {
  std::unique_ptr<TlsTransport> server;
  std::unique_ptr<TlsClient> client;
  int client_fd = -1;
};

// The answer written while a thread reads the client's end to its close.
test::Delivery deliver(Ends& ends, Outgoing out) {
  // Reading has to run alongside the writing: a body larger than the socket buffers would
  // otherwise stall with nobody draining it.
  return test::deliver(
      ends.server, [&] { return ends.client->read_all(); }, std::move(out), 10s);
}

class TlsTransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    const TlsFiles files = test::write_tls_files(*dir_);
    SslConfig port{"443", files.key.string(), files.cert.string()};
    // Built while http2 is still unset; the same settings with only that flag changed then give
    // the second context.
    context_ = make_tls_context(port);
    port.http2 = true;
    http2_context_ = make_tls_context(port);
  }
  static void TearDownTestSuite() {
    context_.reset();
    http2_context_.reset();
    dir_.reset();
  }

  // Both ends, not yet shaken hands: a server connection made from `context`.
  static Ends make_ends(const TlsContext& context = context_) {
    std::array<int, 2> pair{};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) return {};
    // Ten seconds bound the client's blocking reads and writes, so a server that stops answering
    // can't leave a client thread that never joins.
    timeval limit{10, 0};
    setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(pair[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    Ends ends;
    // A plain copy of the descriptor handed to the client's Socket. Raw sends use it, and it must
    // not be used after close_socket.
    ends.client_fd = pair[0];
    ends.client = std::make_unique<TlsClient>(Socket(pair[0]));
    // SSL_new takes its own reference to the context, so one context can serve many connections.
    ends.server =
        std::make_unique<TlsTransport>(Socket(pair[1]), TlsConnectionPtr(SSL_new(context.get())));
    return ends;
  }

  // Both ends after a completed handshake.
  static Ends connected() { return connected(make_ends()); }
  static Ends connected(Ends ends) {
    bool client_ok = false;
    // The handshake needs answers from both sides, so the client runs here while this thread
    // drives the server.
    std::thread client([&] { client_ok = ends.client->handshake(); });
    const bool server_ok = test::handshake_until(*ends.server, in(10s)) == HandshakeStatus::done;
    // The join must come before client_ok is read, since the other thread writes it without a
    // lock.
    client.join();
    EXPECT_TRUE(server_ok);
    EXPECT_TRUE(client_ok);
    return ends;
  }

  static std::unique_ptr<TempDir> dir_;
  // A port without new settings, and one with "http2".
  static TlsContext context_;
  static TlsContext http2_context_;
};
std::unique_ptr<TempDir> TlsTransportTest::dir_;
TlsContext TlsTransportTest::context_;
TlsContext TlsTransportTest::http2_context_;

bool send_raw(int fd, std::string_view bytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
  // the test program. A partial send counts as failure too.
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

TEST_F(TlsTransportTest, HandshakeWaitsForAClientThatSendsNothing) {
  Ends ends = make_ends();
  // The client stays open but silent, so the status is still want_read when the 200 ms are over,
  // not a failure.
  EXPECT_EQ(test::handshake_until(*ends.server, in(200ms)), HandshakeStatus::want_read);
}

TEST_F(TlsTransportTest, HandshakeFailsOnPlainHttp) {
  Ends ends = make_ends();
  ASSERT_TRUE(send_raw(ends.client_fd, "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(test::handshake_until(*ends.server, in(10s)), HandshakeStatus::failed);
  // OpenSSL's error queue belongs to the thread, so an entry left behind could be mistaken for an
  // error of the next connection served there.
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST_F(TlsTransportTest, HandshakeFailsWithoutAConnectionObject) {
  std::array<int, 2> pair{};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
  // Keeps the peer's end open, so the failure comes from the null connection object and not from a
  // closed socket.
  const Socket client(pair[0]);
  TlsTransport transport{Socket(pair[1]), TlsConnectionPtr()};
  EXPECT_EQ(transport.handshake(), HandshakeStatus::failed);
}

TEST_F(TlsTransportTest, ReportsTheApplicationProtocolAgreed) {
  struct Case {
    const char* name;
    const TlsContext* context;
    std::string offered;  // the client's ALPN list as sent; empty: none
    std::string_view agreed;
  };
  // An ALPN list puts a length byte before each name: \x08 for the eight characters of http/1.1,
  // \x02 for h2. The first case lists h2 last and still expects it, so the server's preference
  // decides, not the client's order.
  const Case cases[] = {
      {"HTTP/2 port, h2 and HTTP/1.1 offered", &http2_context_, "\x08http/1.1\x02h2", "h2"},
      {"HTTP/2 port, HTTP/1.1 alone", &http2_context_, "\x08http/1.1", "http/1.1"},
      {"HTTP/2 port, no ALPN offered", &http2_context_, "", ""},
      {"port without ALPN", &context_, "\x02h2\x08http/1.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends ends = make_ends(*c.context);
    EXPECT_EQ(ends.server->application_protocol(), "") << "before the handshake";
    if (!c.offered.empty()) {
      // Returns 0 on success.
      ASSERT_EQ(SSL_set_alpn_protos(ends.client->ssl(),
                                    reinterpret_cast<const unsigned char*>(c.offered.data()),
                                    static_cast<unsigned int>(c.offered.size())),
                0);
    }
    ends = connected(std::move(ends));
    EXPECT_EQ(ends.server->application_protocol(), c.agreed);
  }
}

TEST_F(TlsTransportTest, ReadsWhatTheClientSent) {
  Ends ends = connected();
  // These 18 bytes fit in one TLS record and in the 64-byte buffer, so a single successful read is
  // expected to return them all.
  ASSERT_TRUE(ends.client->write_all("GET / HTTP/1.1\r\n\r\n"));
  std::array<char, 64> buffer{};
  const ReadResult result = test::read_until(*ends.server, buffer, in(10s));
  ASSERT_EQ(result.status, ReadStatus::data);
  EXPECT_EQ(std::string_view(buffer.data(), result.bytes), "GET / HTTP/1.1\r\n\r\n");
}

TEST_F(TlsTransportTest, AnIncompleteRecordWaitsAndCanStillBeCompleted) {
  Ends ends = connected();
  const std::string records = ends.client->seal_without_sending("GET /x HTTP/1.1\r\n\r\n");
  // A TLS record header takes 5 bytes. With more than that, holding back the last byte cuts the
  // record in its body, not its header.
  ASSERT_GT(records.size(), 5U);
  ASSERT_TRUE(send_raw(ends.client_fd, std::string_view(records).substr(0, records.size() - 1)));
  std::array<char, 64> buffer{};
  EXPECT_EQ(test::read_until(*ends.server, buffer, in(200ms)).status, ReadStatus::want_read);

  // The missing byte completes the same record, which works only if the earlier want_read kept the
  // partial input.
  ASSERT_TRUE(send_raw(ends.client_fd, std::string_view(records).substr(records.size() - 1)));
  const ReadResult result = test::read_until(*ends.server, buffer, in(10s));
  ASSERT_EQ(result.status, ReadStatus::data);
  EXPECT_EQ(std::string_view(buffer.data(), result.bytes), "GET /x HTTP/1.1\r\n\r\n");
}

TEST_F(TlsTransportTest, APeerThatGoesAwayReadsAsClosed) {
  struct Case {
    const char* name;
    bool close_alert;
  };
  const Case cases[] = {{"close alert, then close", true}, {"close without alert", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends ends = connected();
    // Sends the close_notify alert before the socket closes; without it the server sees a bare end
    // of stream. Both must read as closed and leave no queued error.
    if (c.close_alert) SSL_shutdown(ends.client->ssl());
    ends.client->close_socket();
    std::array<char, 64> buffer{};
    EXPECT_EQ(test::read_until(*ends.server, buffer, in(10s)).status, ReadStatus::closed);
    EXPECT_EQ(ERR_peek_error(), 0UL);
  }
}

TEST_F(TlsTransportTest, GarbageAfterTheHandshakeIsAFailedRead) {
  Ends ends = connected();
  // The byte 'x' is 0x78, which is no TLS record type, and 64 of them more than fill a record
  // header, so the server can reject it without waiting for more.
  ASSERT_TRUE(send_raw(ends.client_fd, std::string(64, 'x')));
  std::array<char, 64> buffer{};
  EXPECT_EQ(test::read_until(*ends.server, buffer, in(10s)).status, ReadStatus::failed);
}

TEST_F(TlsTransportTest, WritesHeadAndByteBodyInOrder) {
  Ends ends = connected();
  const std::string head = "HTTP/1.1 200 OK\nContent-Length: 1048576\r\n\r\n";
  std::string body(1024 * 1024, '\0');
  // The pattern repeats every 251 bytes, which doesn't divide a power-of-two block size, so
  // swapped or repeated blocks show up. For example, index 36 gives 252 % 251 = 1.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  const test::Delivery delivery = deliver(ends, Outgoing{head, body});
  EXPECT_EQ(delivery.status, WriteStatus::done);
  EXPECT_EQ(delivery.sent, head.size() + body.size());
  EXPECT_EQ(delivery.received.size(), head.size() + body.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of a megabyte each.
  EXPECT_TRUE(delivery.received == head + body);
}

TEST_F(TlsTransportTest, SendsAFileSliceInChunks) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // Three full chunks and 123 bytes more, so sending the whole file also covers a short last
  // chunk.
  std::string content(3 * tls_chunk_bytes + 123, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 253);
  const auto path = dir_->write("slice.bin", content);
  const struct {
    std::string name;
    std::uint64_t offset;
    std::uint64_t length;
  } cases[] = {
      {"whole file", 0, content.size()},
      {"exactly one chunk after the head", 5, tls_chunk_bytes - head.size()},
      {"tail", content.size() - 10, 10},
      {"nothing", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ends ends = connected();
    // Opened anew for each case, because the descriptor is moved into the slice.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    const test::Delivery delivery =
        deliver(ends, Outgoing{head, FileSlice{std::move(file), c.offset, c.length}});
    EXPECT_EQ(delivery.status, WriteStatus::done);
    EXPECT_TRUE(delivery.received == head + content.substr(c.offset, c.length));
  }
}

TEST_F(TlsTransportTest, AFileThatShrankEndsTheWriting) {
  const auto path = dir_->write("shrinking.bin", std::string(100000, 'a'));
  Ends ends = connected();
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  // Shrinking after the open leaves the descriptor valid, but the file now holds 1000 bytes while
  // the slice still promises 100000.
  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  const test::Delivery delivery =
      deliver(ends, Outgoing{"head", FileSlice{std::move(file), 0, 100000}});
  EXPECT_EQ(delivery.status, WriteStatus::file_short);
  EXPECT_LT(delivery.received.size(), 4U + 100000U);
}

TEST_F(TlsTransportTest, AWriteThatMakesNoProgressEndsAtTheStallLimit) {
  Ends ends = connected();
  // Nobody reads the client's end, so 16 MiB has to exceed what the socket buffers can absorb for
  // the write to stall.
  Outgoing out("", std::string(16 * 1024 * 1024, 'b'));
  // The limit here is a duration and not a Deadline. Passing out as a named object lets its
  // progress be checked afterwards.
  EXPECT_EQ(test::write_until(*ends.server, out, 200ms), WriteStatus::want_write);
  EXPECT_LT(out.sent, out.total);
}

TEST_F(TlsTransportTest, AWriteToAClosedPeerFails) {
  Ends ends = connected();
  ends.client->close_socket();
  Outgoing out("", std::string(1024 * 1024, 'b'));
  EXPECT_EQ(test::write_until(*ends.server, out, 10s), WriteStatus::failed);
  // Part of the body may have been counted as sent before the failure, so only an incomplete total
  // is required.
  EXPECT_LT(out.sent, out.total);
  EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST_F(TlsTransportTest, InputPendingSeesUnreadBytesInTheSocket) {
  Ends ends = connected();
  EXPECT_FALSE(ends.server->input_pending());
  ASSERT_TRUE(send_raw(ends.client_fd, "x"));
  // One raw byte is no complete record, so a true result means bytes are waiting in the socket,
  // not that a read would return data.
  EXPECT_TRUE(ends.server->input_pending());
}

}  // namespace
}  // namespace tolvar
