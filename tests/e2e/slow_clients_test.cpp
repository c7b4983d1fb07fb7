#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptor_limits.hpp"
#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"
#include "support/tls_server.hpp"
#include "support/tls_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view index_page = "<html>served beside slow clients</html>\n";

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: slow\r\n\r\n";
}

bool is_ok(const std::string& response) {
  return response.starts_with("HTTP/1.1 200 OK\r\n") && response.ends_with(index_page);
}

// How many of the connections the server still holds open: nothing to read
// on them and no end of stream.
std::size_t still_open(const std::vector<Socket>& connections) {
  std::vector<pollfd> entries;
  for (const Socket& connection : connections) entries.push_back({connection.get(), POLLIN, 0});
  ::poll(entries.data(), entries.size(), 0);
  std::size_t open = 0;
  for (const pollfd& entry : entries) open += entry.revents == 0 ? 1 : 0;
  return open;
}

class SlowClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("www/index.html", index_page);
    dir_.write("www/big.bin", std::string(16 * 1024 * 1024, 'b'));
  }

  // One plain port, and a TLS port when `tls` is set.
  void start(bool tls = false) {
    port_ = test::free_port();
    std::vector<test::HostEntry> hosts = {
        {"slow:" + std::to_string(port_), dir_.path() / "www", {}}};
    std::vector<test::TlsPortEntry> ssl;
    if (tls) {
      tls_port_ = test::free_port();
      hosts.push_back({"slow:" + std::to_string(tls_port_), dir_.path() / "www", {}});
      const test::TlsFiles files = test::write_tls_files(dir_);
      ssl.push_back({tls_port_, files.key, files.cert});
    }
    const auto config = dir_.write("tolvar.yaml", test::yaml_tls_config(hosts, ssl, "info"));
    server_ = test::start_server(config, dir_.path());
    ASSERT_TRUE(test::wait_until_listening(port_)) << server_->errors();
    if (tls) {
      ASSERT_TRUE(test::wait_until_tls_serves(tls_port_)) << server_->errors();
    }
  }

  test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::unique_ptr<test::ServerProcess> server_;
};

// A thousand connections that send nothing cost the others nothing: a
// normal request is answered while all of them are still held open, well
// inside their head deadline.
TEST_F(SlowClientsTest, IdleConnectionsDoNotDelayANormalRequest) {
  constexpr std::size_t idle = 1000;
  const std::string why = test::raise_own_descriptor_limit(idle + 256);
  if (!why.empty()) GTEST_SKIP() << why;
  start();
  std::vector<Socket> connections;
  for (std::size_t i = 0; i < idle; ++i) connections.push_back(test::connect_loopback(port_));
  const test::Received answer = test::exchange(port_, get("/index.html"), 5s);
  EXPECT_TRUE(is_ok(answer.bytes)) << answer.bytes.substr(0, 200);
  EXPECT_EQ(still_open(connections), idle);
  // A reset leaves no TIME_WAIT behind to crowd the ports of other tests.
  for (Socket& connection : connections) test::reset_connection(connection);
}

// Clients that stop reading a large answer and TLS clients that never finish
// their handshake hold nothing another client needs.
TEST_F(SlowClientsTest, StalledReadersAndHandshakesDoNotDelayANormalRequest) {
  start(true);
  std::vector<Socket> readers;
  for (int i = 0; i < 16; ++i) {
    readers.push_back(test::connect_with_small_window(port_));
    ASSERT_TRUE(test::send_all(readers.back(), get("/big.bin")));
  }
  std::vector<Socket> handshakes;
  for (int i = 0; i < 16; ++i) {
    handshakes.push_back(test::connect_loopback(tls_port_));
    // The first bytes of a TLS record, then nothing.
    ASSERT_TRUE(test::send_all(handshakes.back(), std::string("\x16\x03\x01", 3)));
  }
  std::this_thread::sleep_for(200ms);  // the server has taken them all in

  const test::Received plain = test::exchange(port_, get("/index.html"), 5s);
  EXPECT_TRUE(is_ok(plain.bytes)) << plain.bytes.substr(0, 200);
  const test::TlsExchange tls = test::tls_exchange(tls_port_, get("/index.html"));
  EXPECT_TRUE(tls.handshake_ok);
  EXPECT_TRUE(is_ok(tls.response)) << tls.response.substr(0, 200);
  EXPECT_EQ(still_open(handshakes), handshakes.size());
}

// Accepting fails for want of descriptors while connections wait: the
// listener pauses (the kernel holds them) and serves them once descriptors
// are free again.
TEST_F(SlowClientsTest, AcceptingRecoversWhenDescriptorsAreFreeAgain) {
  start();
  // The port listens a moment before its loop has made its own descriptors:
  // the limit must come once the loop serves.
  ASSERT_TRUE(is_ok(test::exchange(port_, get("/index.html"), 5s).bytes)) << server_->errors();
  std::vector<Socket> waiting;
  {
    const test::DescriptorLimit limit(server_->pid(), test::limit_leaving(server_->pid(), 0));
    ASSERT_TRUE(limit.ok()) << "prlimit on the server failed";
    for (int i = 0; i < 3; ++i) {
      waiting.push_back(test::connect_loopback(port_));
      ASSERT_TRUE(test::send_all(waiting.back(), get("/index.html")));
    }
    // Not accepted: nothing comes back while the limit holds.
    pollfd entry{waiting.front().get(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 500), 0);
  }
  for (const Socket& connection : waiting) {
    const test::Received answer = test::read_until_close(connection, 5s);
    EXPECT_TRUE(is_ok(answer.bytes)) << answer.bytes.substr(0, 200);
  }
  EXPECT_TRUE(is_ok(test::exchange(port_, get("/index.html"), 5s).bytes));
  EXPECT_EQ(server_->errors(), "");
}

}  // namespace
}  // namespace tolvar
