// Limits per client through the real binary: connections beyond
// client_connections are closed unanswered at accept (behind a balancer,
// once the PROXY header has named the client), and requests beyond
// client_rate and client_burst are answered 429 with Retry-After on kept
// connections, which stay open.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// One answer from a kept connection: its head, read up to its end, then as
// many body bytes as its Content-Length says; what was read when the
// connection ends first.
std::string read_answer(const Socket& connection) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const test::Received byte = test::read_bytes(connection, 1, 5s);
    if (byte.bytes.empty()) return head;
    head += byte.bytes;
  }
  const std::optional<std::string> length = test::header_value(head, "Content-Length");
  if (!length) return head;
  return head + test::read_bytes(connection, std::stoul(*length), 5s).bytes;
}

std::string status_of(const std::string& answer) {
  return std::string(test::status_line_of(answer));
}

class ClientLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("www/index.html", "limited\n");
    connections_ = test::free_port();
    rate_ = test::free_port();
    proxied_ = test::free_port();
    plain_ = test::free_port();
    const std::string root = (dir_.path() / "www").string();
    std::string hosts;
    for (const std::uint16_t port : {connections_, rate_, proxied_, plain_}) {
      hosts += "  \"a.test:" + std::to_string(port) + "\": {root: " + root + "}\n";
    }
    const auto config = dir_.write(
        "tolvar.yaml",
        "hosts:\n" + hosts + "ssl: {}\nloglevel: debug\nkeepalive_timeout: 15\nports:\n  " +
            std::to_string(connections_) + ": {client_connections: 2}\n  " + std::to_string(rate_) +
            ": {client_rate: 1, client_burst: 2}\n  " + std::to_string(proxied_) +
            ": {proxy_protocol: true, client_connections: 1, client_rate: 1, client_burst: 1}\n");
    server_ = test::start_server(config, dir_.path());
    for (const std::uint16_t port : {connections_, rate_, proxied_, plain_}) {
      ASSERT_TRUE(test::wait_until_listening(port)) << server_->errors();
    }
  }

  static std::string request(std::uint16_t port, bool last = false) {
    return "GET /index.html HTTP/1.1\r\nHost: a.test:" + std::to_string(port) + "\r\n" +
           (last ? "Connection: close\r\n" : "") + "\r\n";
  }

  // Asks once on the kept connection and returns the answer.
  static std::string ask(const Socket& connection, std::uint16_t port) {
    if (!test::send_all(connection, request(port))) return "(send failed)";
    return read_answer(connection);
  }

  test::TempDir dir_;
  std::uint16_t connections_ = 0;
  std::uint16_t rate_ = 0;
  std::uint16_t proxied_ = 0;
  std::uint16_t plain_ = 0;
  std::unique_ptr<test::ServerProcess> server_;
};

TEST_F(ClientLimitsTest, AThirdConnectionIsClosedUnansweredWhileTwoAreServed) {
  // Each of the two is answered once, so the server holds both before the
  // third arrives.
  Socket first = test::connect_loopback(connections_);
  const Socket second = test::connect_loopback(connections_);
  ASSERT_EQ(status_of(ask(first, connections_)), "HTTP/1.1 200 OK");
  ASSERT_EQ(status_of(ask(second, connections_)), "HTTP/1.1 200 OK");

  const Socket third = test::connect_loopback(connections_);
  static_cast<void>(test::send_all(third, request(connections_)));
  const test::Received refused = test::read_until_close(third);
  EXPECT_TRUE(refused.closed || refused.reset);
  EXPECT_FALSE(refused.timed_out);
  EXPECT_EQ(refused.bytes, "");

  // The two go on being served, and a port without limits is not touched.
  EXPECT_EQ(status_of(ask(first, connections_)), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_of(ask(second, connections_)), "HTTP/1.1 200 OK");
  std::vector<Socket> unlimited;
  for (int i = 0; i < 4; ++i) unlimited.push_back(test::connect_loopback(plain_));
  for (const Socket& connection : unlimited) {
    EXPECT_EQ(status_of(ask(connection, plain_)), "HTTP/1.1 200 OK");
  }

  // The refusal is a debug line, and one warning sums it up.
  EXPECT_TRUE(server_->wait_for_output("holds client_connections already, connection closed"))
      << server_->output();
  EXPECT_TRUE(server_->wait_for_output(
      "Port " + std::to_string(connections_) +
      ": client limits: 1 connections closed (client_connections), 0 requests answered 429"))
      << server_->output();

  // Once one of the two has gone, a new connection takes its place (the
  // server sees the close a moment later: a few tries, each bounded).
  first.reset();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    const Socket next = test::connect_loopback(connections_);
    served = status_of(ask(next, connections_)) == "HTTP/1.1 200 OK";
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(ClientLimitsTest, RequestsBeyondTheBurstAre429OnKeptConnections) {
  // Three requests at once on one connection: the burst of two is
  // answered, the third is refused, and the connection stays open.
  const Socket connection = test::connect_loopback(rate_);
  ASSERT_TRUE(test::send_all(connection, request(rate_) + request(rate_) + request(rate_)));
  const std::string answers[] = {read_answer(connection), read_answer(connection),
                                 read_answer(connection)};
  EXPECT_EQ(status_of(answers[0]), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_of(answers[1]), "HTTP/1.1 200 OK");
  const std::string& refused = answers[2];
  EXPECT_EQ(status_of(refused), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(test::header_value(refused, "Retry-After"), "1");
  EXPECT_EQ(test::header_value(refused, "Connection"), "keep-alive");
  EXPECT_EQ(test::split_response(refused).body, "429 Too Many Requests - Tolvar 2");

  // Another connection of the same client shares its bucket; a HEAD gets
  // the head alone.
  const Socket other = test::connect_loopback(rate_);
  ASSERT_TRUE(test::send_all(
      other, "HEAD /index.html HTTP/1.1\r\nHost: a.test:" + std::to_string(rate_) + "\r\n\r\n"));
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const test::Received byte = test::read_bytes(other, 1, 5s);
    if (byte.bytes.empty()) break;
    head += byte.bytes;
  }
  EXPECT_EQ(status_of(head), "HTTP/1.1 429 Too Many Requests");
  EXPECT_EQ(test::header_value(head, "Retry-After"), "1");

  // A token comes back within a second.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(status_of(ask(connection, rate_)), "HTTP/1.1 200 OK");
  EXPECT_TRUE(server_->wait_for_output("Too many requests from the client, Retry-After: 1"));
}

TEST_F(ClientLimitsTest, BehindABalancerTheHeaderNamesTheClient) {
  // Every connection comes from 127.0.0.1; the PROXY header says whose it
  // is. One connection and one request a second per client.
  const struct {
    std::string name;
    std::string header;
    bool served;
    bool limited = true;
  } cases[] = {
      {"a first IPv4 client", "PROXY TCP4 192.0.2.7 10.0.0.1 5555 80\r\n", true},
      {"the same client again", "PROXY TCP4 192.0.2.7 10.0.0.1 5556 80\r\n", false},
      {"another IPv4 client", "PROXY TCP4 192.0.2.8 10.0.0.1 5555 80\r\n", true},
      {"an IPv6 client", "PROXY TCP6 2001:db8:1:2::1 2001:db8::1 5555 80\r\n", true},
      {"its /64 neighbour", "PROXY TCP6 2001:db8:1:2::9 2001:db8::1 5555 80\r\n", false},
      {"the next /64", "PROXY TCP6 2001:db8:1:3::1 2001:db8::1 5555 80\r\n", true},
      // The balancer's own connections (health checks) are no client's.
      {"a header naming no client is not limited", "PROXY UNKNOWN\r\n", true, false},
      {"nor is a second one beside it", "PROXY UNKNOWN\r\n", true, false},
  };
  std::vector<Socket> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socket connection = test::connect_loopback(proxied_);
    // Two requests at once: a burst of one lets the first through.
    ASSERT_TRUE(test::send_all(connection, c.header + request(proxied_) + request(proxied_)));
    if (c.served) {
      EXPECT_EQ(status_of(read_answer(connection)), "HTTP/1.1 200 OK");
      const std::string second = read_answer(connection);
      if (c.limited) {
        EXPECT_EQ(status_of(second), "HTTP/1.1 429 Too Many Requests");
        EXPECT_EQ(test::header_value(second, "Retry-After"), "1");
      } else {
        EXPECT_EQ(status_of(second), "HTTP/1.1 200 OK");
      }
      held.push_back(std::move(connection));
    } else {
      const test::Received refused = test::read_until_close(connection);
      EXPECT_TRUE(refused.closed || refused.reset);
      EXPECT_EQ(refused.bytes, "");
    }
  }
  EXPECT_TRUE(server_->wait_for_output("Client 192.0.2.7 holds client_connections already"))
      << server_->output();
}

}  // namespace
}  // namespace tolvar
