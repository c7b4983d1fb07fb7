// Listen addresses of the "ports" mapping through the real binary: IPv4 and
// IPv6 literals, dual-stack "::", an address that cannot be bound, and a
// port that no host uses.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/listen_address.hpp"
#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// Whether ::1 can be bound here (a machine or container may lack IPv6).
bool has_ipv6_loopback() {
  // Port 0 lets the kernel choose a free port, so a port already in use cannot pass for missing
  // IPv6.
  const Socket probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  const std::optional<SocketAddress> address = listen_address("::1", 0);
  // The socket alone proves too little: a kernel can know IPv6 while no interface has ::1, and
  // then only bind fails.
  return ::bind(probe.get(), address->get(), address->length) == 0;
}

// Sends a GET to `address` (a literal) at `port` and reads until the server
// closes, retrying the connection for at most five seconds while the port
// is not open yet. Empty when no connection was made.
std::string get_from(const std::string& address, std::uint16_t port, const std::string& host) {
  const std::optional<SocketAddress> target = listen_address(address, port);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Each attempt takes a new socket, as the state of a socket after a failed connect is
    // unspecified.
    Socket connection(::socket(target->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(connection.get(), target->get(), target->length) != 0) {
      std::this_thread::sleep_for(50ms);
      continue;
    }
    // This bounds each single receive, so a server that accepts but stays silent cannot hang the
    // test.
    timeval limit{5, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The Host field carries the configured key whichever address is dialled, so the host is found
    // by name. No "Connection: close" is sent: the end of the answer relies on the configuration
    // leaving out keepalive_timeout.
    if (!test::send_all(connection, "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) {
      return {};
    }
    return test::read_until_close(connection).bytes;
  }
  return {};
}

class ListenAddressTest : public ::testing::Test {
 protected:
  // Starts the server with these lines under "ports", PORT standing for
  // the served port.
  void start(std::string ports_lines) {
    dir_.write("www/index.html", "here\n");
    port_ = test::free_port();
    // Searching from the beginning each time still ends, because the digits put in never contain
    // "PORT".
    for (std::size_t at = ports_lines.find("PORT"); at != std::string::npos;
         at = ports_lines.find("PORT")) {
      ports_lines.replace(at, 4, std::to_string(port_));
    }
    host_ = "a.test:" + std::to_string(port_);
    const auto config = dir_.write(
        "tolvar.yaml", "hosts:\n  \"" + host_ + "\": {root: " + (dir_.path() / "www").string() +
                           "}\nssl: {}\nports:\n" + ports_lines);
    // Returns without waiting for the port, so a test can also start a server that is meant to
    // fail. Others wait themselves or rely on the retries in get_from.
    server_ = test::start_server(config, dir_.path());
  }
  std::string port_text() const { return std::to_string(port_); }
  std::string body_from(const std::string& address) {
    return test::split_response(get_from(address, port_, host_)).body;
  }

  test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::string host_;
  std::unique_ptr<test::ServerProcess> server_;
};

TEST_F(ListenAddressTest, LoopbackAddressesOfBothFamilies) {
  const bool ipv6 = has_ipv6_loopback();
  const struct {
    std::string address;
    std::string reachable;
    std::string unreachable;  // empty: none to try
    bool needs_ipv6;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "::1", false},
      {"::1", "::1", "127.0.0.1", true},
      {"::", "::1", "", true},
      {"::", "127.0.0.1", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " reached at " + c.reachable);
    if (c.needs_ipv6 && !ipv6) continue;
    dir_.write("www/index.html", "here\n");
    port_ = test::free_port();
    host_ = "a.test:" + port_text();
    const auto config = dir_.write(
        "tolvar.yaml", "hosts:\n  \"" + host_ + "\": {root: " + (dir_.path() / "www").string() +
                           "}\nssl: {}\nports:\n  " + port_text() + ": {address: \"" + c.address +
                           "\"}\n");
    server_ = test::start_server(config, dir_.path());
    ASSERT_TRUE(server_->wait_for_output("Listening on normal port: " + port_text()));
    EXPECT_EQ(body_from(c.reachable), "here\n");
    // Without IPv6 a connect to ::1 fails whatever the server does and would prove nothing, so
    // that half of the first row is left out.
    if (!c.unreachable.empty() && (ipv6 || c.unreachable != "::1")) {
      const std::optional<SocketAddress> other = listen_address(c.unreachable, port_);
      const Socket connection(::socket(other->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
      EXPECT_NE(::connect(connection.get(), other->get(), other->length), 0);
    }
    server_.reset();
  }
  if (!ipv6) GTEST_SKIP() << "::1 cannot be bound here: the IPv6 cases were skipped";
}

// The address is a valid literal, so the configuration is accepted and the failure comes from
// bind.
TEST_F(ListenAddressTest, AnAddressThatCannotBeBoundFailsLikeABusyPort) {
  // 192.0.2.1 is reserved for documentation: no interface has it.
  start("  PORT: {address: 192.0.2.1}\n");
  // The newline marks the message as complete; comparing earlier could see half a line.
  ASSERT_TRUE(server_->wait_for_errors("\n"));
  EXPECT_EQ(server_->errors(), "tolvar: cannot listen on port " + port_text() +
                                   ": bind 192.0.2.1:" + port_text() +
                                   ": Cannot assign requested address\n");
  EXPECT_EQ(server_->wait_for_exit(5s), 1);
  EXPECT_EQ(server_->output().find("Listening on normal port: "), std::string::npos)
      << server_->output();
}

TEST_F(ListenAddressTest, APortThatNoHostUsesOpensNothing) {
  const std::uint16_t unused = test::free_port();
  // The unused port asks for proxy_protocol, yet the plain GET below is answered: its settings do
  // not reach the served port.
  start("  " + std::to_string(unused) + ": {address: 127.0.0.1, proxy_protocol: true}\n");
  ASSERT_TRUE(test::wait_until_listening(port_)) << server_->errors();
  EXPECT_EQ(body_from("127.0.0.1"), "here\n");
  // Asks about this process's own sockets, so another program taking the port meanwhile does not
  // matter.
  EXPECT_FALSE(test::process_listens_on(server_->pid(), unused));
  EXPECT_EQ(test::occurrences(server_->output(), "port: " + std::to_string(unused)), 0U);
}

TEST(ListenAddressConfig, ANameInsteadOfAnAddressStopsTheStart) {
  const test::TempDir dir;
  const auto config =
      dir.write("tolvar.yaml", "hosts: {}\nssl: {}\nports:\n  8080: {address: localhost}\n");
  const auto server = test::start_server(config, dir.path());
  EXPECT_EQ(server->wait_for_exit(10s), 1);
  EXPECT_EQ(server->errors(), config.string() +
                                  ": ports: key 8080: \"address\" must be a literal IPv4 or IPv6 "
                                  "address (such as 0.0.0.0 or ::), found \"localhost\"\n");
  // Empty output shows that the configuration is refused before anything is logged.
  EXPECT_EQ(server->output(), "");
}

}  // namespace
}  // namespace tolvar
