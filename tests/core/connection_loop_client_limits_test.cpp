// A loop with client limits: whichever way a connection ends, it leaves its
// client's count exactly once, so the count is back at zero once the
// connections are gone and the client may connect again.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/drain.hpp"
#include "core/connection_loop.hpp"
#include "net/client_limits.hpp"
#include "net/plain_transport.hpp"
#include "support/loopback_client.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const ClientKey loopback = *client_key(std::string_view("127.0.0.1"));

// Built apart from the loop's constructor: GCC 12 reads the strings of a
// settings value filled and moved in one function as maybe uninitialised.
PortSettings plain_settings() {
  PortSettings settings;
  settings.port_text = "8080";
  settings.default_port = "80";
  settings.make_transport = [](Socket socket) -> std::unique_ptr<Transport> {
    return std::make_unique<PlainTransport>(std::move(socket));
  };
  return settings;
}

// A loop whose port allows two connections per client and keeps connections
// idle for a second; every request is answered with `body`.
class LimitedLoop {
 public:
  explicit LimitedLoop(std::string body = "ok") : body_(std::move(body)) {
    PortSettings settings = plain_settings();
    settings.handler = [this](const Request&, std::string_view, std::string_view,
                              DocumentTags&) -> HandlerOutcome {
      return Response{200, {{"Content-Length", std::to_string(body_.size())}}, body_};
    };
    settings.keep_alive.idle_timeout = 1s;
    ClientLimitSettings limits;
    limits.port_text = "8080";
    limits.connections = 2;
    table = std::make_shared<ClientTable>(limits);
    settings.client_limits = table;
    Socket listener = test::listen_loopback(0, 16);
    port = test::local_port(listener);
    loop_ = std::make_unique<ConnectionLoop>(std::move(listener), std::move(settings), budget_);
    thread_ = std::thread([this] { loop_->run(); });
  }
  ~LimitedLoop() { stop(); }
  LimitedLoop(const LimitedLoop&) = delete;
  LimitedLoop& operator=(const LimitedLoop&) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    loop_->stop();
    thread_.join();
  }
  void drain(std::chrono::milliseconds limit) {
    loop_->drain(SteadyClock::now() + limit, std::make_shared<DrainTally>(1));
    thread_.join();
  }

  // The client's count once it has settled at `expected`, or what it was
  // when a few seconds have passed.
  std::uint64_t count_settled_at(std::uint64_t expected) const {
    for (int round = 0; round < 500 && table->connections_of(loopback) != expected; ++round) {
      std::this_thread::sleep_for(10ms);
    }
    return table->connections_of(loopback);
  }

  std::shared_ptr<ClientTable> table;
  std::uint16_t port = 0;

 private:
  const std::string body_;
  DescriptorBudget budget_{64};
  std::unique_ptr<ConnectionLoop> loop_;
  std::thread thread_;
};

std::string get(bool last = false) {
  return std::string("GET / HTTP/1.1\r\nHost: a\r\n") + (last ? "Connection: close\r\n" : "") +
         "\r\n";
}

// An answered request, so that the loop surely holds the connection.
void answered(const Socket& connection) {
  ASSERT_TRUE(test::send_all(connection, get()));
  const test::Received answer = test::read_bytes(connection, 1, 5s);
  ASSERT_EQ(answer.bytes, "H");
}

TEST(ClientLimitedLoop, EveryWayAConnectionEndsLeavesTheCount) {
  const struct {
    std::string name;
    std::function<void(std::uint16_t port)> run;
  } cases[] = {
      {"the client closes a kept connection",
       [](std::uint16_t port) {
         const Socket connection = test::connect_loopback(port);
         answered(connection);
       }},
      {"the answer is the connection's last",
       [](std::uint16_t port) {
         const Socket connection = test::connect_loopback(port);
         ASSERT_TRUE(test::send_all(connection, get(true)));
         EXPECT_TRUE(test::read_until_close(connection).closed);
       }},
      {"the client resets while the loop waits for its head",
       [](std::uint16_t port) {
         Socket connection = test::connect_loopback(port);
         ASSERT_TRUE(test::send_all(connection, "GET / HT"));
         test::reset_connection(connection);
       }},
      {"a head cut short by the client's close",
       [](std::uint16_t port) {
         const Socket connection = test::connect_loopback(port);
         ASSERT_TRUE(test::send_all(connection, "GET / HTTP/1.1\r\nHo"));
         ::shutdown(connection.get(), SHUT_WR);
         test::read_until_close(connection);
       }},
      {"a kept connection idle beyond its time",
       [](std::uint16_t port) {
         const Socket connection = test::connect_loopback(port);
         answered(connection);
         EXPECT_TRUE(test::read_until_close(connection).closed);
       }},
  };
  LimitedLoop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case's two connections are closed by now, but the loop may
    // not have seen it yet: a case starts once their places are free.
    ASSERT_EQ(loop.count_settled_at(0), 0U);
    c.run(loop.port);
    EXPECT_EQ(loop.count_settled_at(0), 0U);
    // The two places are free again.
    const Socket first = test::connect_loopback(loop.port);
    const Socket second = test::connect_loopback(loop.port);
    answered(first);
    answered(second);
    EXPECT_EQ(loop.table->connections_of(loopback), 2U);
  }
  EXPECT_EQ(loop.count_settled_at(0), 0U);
}

TEST(ClientLimitedLoop, AConnectionBeyondTheLimitIsNotCounted) {
  LimitedLoop loop;
  const Socket first = test::connect_loopback(loop.port);
  const Socket second = test::connect_loopback(loop.port);
  answered(first);
  answered(second);
  for (int i = 0; i < 3; ++i) {
    const Socket refused = test::connect_loopback(loop.port);
    const test::Received nothing = test::read_until_close(refused);
    EXPECT_TRUE(nothing.closed || nothing.reset);
    EXPECT_EQ(nothing.bytes, "");
  }
  EXPECT_EQ(loop.table->connections_of(loopback), 2U);
  // The first refusal was reported at once (a warning); the other two wait
  // for the next report.
  EXPECT_EQ(loop.table->refusals_to_report(SteadyClock::now()), std::nullopt);
  EXPECT_EQ(loop.table->refusals_to_report(SteadyClock::now() + client_limit_report_interval),
            (ClientRefusals{2, 0}));
}

TEST(ClientLimitedLoop, ADrainLeavesNoCountBehind) {
  // One connection waits idle, the other's answer stalls on a client that
  // does not read: the drain closes the first and cuts the second.
  auto loop = std::make_unique<LimitedLoop>(std::string(16 * 1024 * 1024, 'b'));
  const std::shared_ptr<ClientTable> table = loop->table;
  const Socket idle = test::connect_loopback(loop->port);
  answered(idle);
  const Socket stalled = test::connect_with_small_window(loop->port);
  ASSERT_TRUE(test::send_all(stalled, get()));
  EXPECT_EQ(loop->count_settled_at(2), 2U);
  loop->drain(300ms);
  // The idle connection is the loop's own and closes with the drain; the
  // stalled one may be on a worker when the drain ends, and is let go with
  // the loop's workers (a drained process exits).
  EXPECT_LE(loop->count_settled_at(0), 1U);
  loop.reset();
  EXPECT_EQ(table->connections_of(loopback), 0U);
}

TEST(ClientLimitedLoop, AStoppedLoopLeavesNoCountBehind) {
  auto loop = std::make_unique<LimitedLoop>();
  const std::shared_ptr<ClientTable> table = loop->table;
  const Socket first = test::connect_loopback(loop->port);
  answered(first);
  EXPECT_EQ(table->connections_of(loopback), 1U);
  loop.reset();
  EXPECT_EQ(table->connections_of(loopback), 0U);
}

}  // namespace
}  // namespace tolvar
