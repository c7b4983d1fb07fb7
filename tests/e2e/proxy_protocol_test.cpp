// Ports behind a balancer: every connection starts with a PROXY protocol
// header, whose client address the access log shows; anything else is
// closed without an answer and without a line at info level.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"
#include "support/tls_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Rereads the file from the start every 10 ms, up to 500 times (about 5 s), until it holds at
// least `count` lines, then returns the last. On giving up it returns a text in place of a line,
// so the caller's comparison fails with the reason in view.
std::string last_log_line(const std::filesystem::path& path, std::size_t count) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count) return lines.back();
    std::this_thread::sleep_for(10ms);
  }
  return "(fewer than " + std::to_string(count) + " lines)";
}

// The s suffix keeps the NUL bytes inside the literals. After the 12-byte signature come version
// and command, family, and the length 0x0011 = 17: 12 bytes of addresses and ports plus 5 of the
// ALPN field. A change to either part must change that length too. The whole header is 16 + 17 =
// 33 bytes.
std::string v2_tcp4_header() {
  // 192.0.2.9:5555 to 10.0.0.1:80, with an ALPN field after the addresses.
  return "\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x11"s + "\xc0\x00\x02\x09\x0a\x00\x00\x01"s +
         "\x15\xb3\x00\x50"s + "\x01\x00\x02h2"s;
}

// One server with a plain and a TLS port, both expecting the header, serving the same root and
// writing to the same access log. Each test gets its own server and so starts with a log of its
// own.
class ProxyProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("www/index.html", "behind\n");
    plain_ = test::free_port();
    tls_ = test::free_port();
    files_ = std::make_unique<test::TlsFiles>(test::write_tls_files(dir_));
    const std::string root = (dir_.path() / "www").string();
    const auto config =
        dir_.write("tolvar.yaml",
                   "hosts:\n  \"a.test:" + std::to_string(plain_) + "\": {root: " + root +
                       "}\n  \"a.test:" + std::to_string(tls_) + "\": {root: " + root +
                       "}\nssl:\n  " + std::to_string(tls_) + ": {key: " + files_->key.string() +
                       ", cert: " + files_->cert.string() + "}\naccess_log: " + log().string() +
                       "\nports:\n  " + std::to_string(plain_) + ": {proxy_protocol: true}\n  " +
                       std::to_string(tls_) + ": {proxy_protocol: true}\n");
    server_ = test::start_server(config, dir_.path());
    ASSERT_TRUE(test::wait_until_listening(plain_)) << server_->errors();
    ASSERT_TRUE(test::wait_until_listening(tls_)) << server_->errors();
  }

  std::filesystem::path log() const { return dir_.path() / "access.log"; }
  // The Host names the plain port, as the host key in the configuration does; the TLS test builds
  // its own request with the other port.
  std::string request() const {
    return "GET /index.html HTTP/1.1\r\nHost: a.test:" + std::to_string(plain_) + "\r\n\r\n";
  }

  test::TempDir dir_;
  std::uint16_t plain_ = 0;
  std::uint16_t tls_ = 0;
  std::unique_ptr<test::TlsFiles> files_;
  // Declared last, so it is destroyed first, before the directory that holds its configuration,
  // root and log.
  std::unique_ptr<test::ServerProcess> server_;
};

TEST_F(ProxyProtocolTest, TheHeaderNamesTheClientInPiecesOrWhole) {
  const struct {
    std::string name;
    // The cuts fall at awkward places: inside an address, between CR and LF, and in v2 after 5
    // bytes of the signature and after byte 20, which is the 16 fixed bytes plus the 4 of the
    // source address.
    std::vector<std::string> pieces;  // sent with a pause between them
    std::string client;
  } cases[] = {
      {"v1 with the request",
       {"PROXY TCP4 192.0.2.7 10.0.0.1 5555 80\r\n" + request()},
       "192.0.2.7"},
      {"v1 split inside the header",
       {"PROXY TCP6 2001:db8::7 2001", ":db8::1 5555 80\r", "\n" + request()},
       "2001:db8::7"},
      {"v2 split inside the signature and the addresses",
       {v2_tcp4_header().substr(0, 5), v2_tcp4_header().substr(5, 15),
        v2_tcp4_header().substr(20) + request()},
       "192.0.2.9"},
      {"v1 UNKNOWN keeps the connection's own address",
       {"PROXY UNKNOWN\r\n", request()},
       "127.0.0.1"},
  };
  // The cases share one server and one log, and each adds a line. Waiting for the running total
  // keeps a case from reading its predecessor's line.
  std::size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Socket connection = test::connect_loopback(plain_);
    for (const std::string& piece : c.pieces) {
      ASSERT_TRUE(test::send_all(connection, piece));
      std::this_thread::sleep_for(30ms);
    }
    const test::Received received = test::read_until_close(connection);
    EXPECT_EQ(test::split_response(received.bytes).body, "behind\n");
    const std::string line = last_log_line(log(), ++lines);
    // The client address is the text before the first space of the line.
    EXPECT_EQ(line.substr(0, line.find(' ')), c.client) << line;
  }
}

// The header goes out in clear on the raw socket, which then moves into the TLS client, so the
// handshake runs on the same connection right behind it.
TEST_F(ProxyProtocolTest, OnATlsPortTheHeaderComesBeforeTheHandshake) {
  Socket socket = test::connect_with_timeout(tls_, 5s);
  ASSERT_TRUE(socket);
  ASSERT_TRUE(test::send_all(socket, "PROXY TCP4 198.51.100.4 10.0.0.1 5555 443\r\n"));
  test::TlsClient client(std::move(socket));
  ASSERT_TRUE(client.handshake());
  ASSERT_TRUE(client.write_all("GET /index.html HTTP/1.1\r\nHost: a.test:" + std::to_string(tls_) +
                               "\r\n\r\n"));
  EXPECT_EQ(test::split_response(client.read_all()).body, "behind\n");
  const std::string line = last_log_line(log(), 1);
  EXPECT_EQ(line.substr(0, line.find(' ')), "198.51.100.4") << line;
}

// Most cases end in a complete, valid request, so a server that merely skipped the bad header
// would answer and fail the empty-bytes check. The second case differs from an accepted header
// only in its bare LF; the fourth claims 0xffff = 65535 bytes to follow; the last sends 211 bytes
// without a line end, beyond the 107 a v1 header may take.
TEST_F(ProxyProtocolTest, WithoutAValidHeaderTheConnectionClosesUnanswered) {
  const struct {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"a plain request", request()},
      {"a wrong signature", "PROXY TCP4 192.0.2.7 10.0.0.1 5555 80\n" + request()},
      {"an unknown family", "PROXY UDP4 192.0.2.7 10.0.0.1 5555 80\r\n" + request()},
      {"an oversized v2 length", "\r\n\r\n\0\r\nQUIT\n\x21\x11\xff\xff"s + request()},
      {"a line that never ends", "PROXY TCP4 " + std::string(200, '1')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Socket connection = test::connect_loopback(plain_);
    ASSERT_TRUE(test::send_all(connection, c.bytes));
    const test::Received received = test::read_until_close(connection);
    // Either ending counts: closing a socket that still has unread input can reach the client as a
    // reset.
    EXPECT_TRUE(received.closed || received.reset);
    EXPECT_EQ(received.bytes, "");
  }
  // A TLS client without the header gets no handshake either.
  test::TlsClient client(test::connect_with_timeout(tls_, 5s));
  EXPECT_FALSE(client.handshake());
  // Nothing at info level or above: a scanner must not fill the log.
  std::this_thread::sleep_for(100ms);
  // Absence cannot be waited for, so the pause comes first to give late output time to appear.
  EXPECT_EQ(test::occurrences(server_->output(), "PROXY"), 0U) << server_->output();
  EXPECT_EQ(test::occurrences(server_->output(), "[warning]"), 0U) << server_->output();
  std::ifstream in(log());
  // A log file that was never created reads as empty here too.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "");
}

}  // namespace
}  // namespace tolvar
