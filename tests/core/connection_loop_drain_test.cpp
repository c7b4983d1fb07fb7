#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "connection/drain.hpp"
#include "core/connection_loop.hpp"
#include "net/plain_transport.hpp"
#include "support/loopback_client.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

PortSettings plain_settings() {
  PortSettings settings;
  settings.port_text = "8080";
  settings.default_port = "80";
  settings.make_transport = [](Socket socket) -> std::unique_ptr<Transport> {
    return std::make_unique<PlainTransport>(std::move(socket));
  };
  return settings;
}

// A loop whose handler answers `body` to every request, with the keep-alive
// policy given, on its own thread; drained by the test, stopped at the end
// if it still runs.
class DrainingLoop {
 public:
  DrainingLoop(std::string body, KeepAlivePolicy policy = {}) : body_(std::move(body)) {
    PortSettings settings = plain_settings();
    settings.handler = [this](const Request&, std::string_view, std::string_view,
                              DocumentTags&) -> HandlerOutcome {
      std::unique_lock lock(mutex_);
      ++handling_;
      changed_.notify_all();
      changed_.wait_for(lock, 10s, [&] { return !held_; });
      return Response{200, {{"Content-Length", std::to_string(body_.size())}}, body_};
    };
    settings.keep_alive = policy;
    Socket listener = test::listen_loopback(0, 16);
    port = test::local_port(listener);
    loop_ = std::make_unique<ConnectionLoop>(std::move(listener), std::move(settings), budget);
    thread_ = std::thread([this] {
      loop_->run();
      const std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~DrainingLoop() {
    release();
    loop_->stop();
    thread_.join();
  }
  DrainingLoop(const DrainingLoop&) = delete;
  DrainingLoop& operator=(const DrainingLoop&) = delete;

  void drain(std::chrono::milliseconds limit) { loop_->drain(SteadyClock::now() + limit, tally); }

  // Answers wait until release() (the handler is busy meanwhile).
  void hold() {
    const std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  bool wait_until_handling(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return handling_ >= count; });
  }
  // Whether run() has returned, waiting at most `limit` for it.
  bool ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }
  // The loop's report of what it has left to finish, waiting for it.
  std::optional<std::size_t> in_progress() {
    for (int round = 0; round < 500 && !tally->total(); ++round) {
      std::this_thread::sleep_for(10ms);
    }
    return tally->total();
  }

  DescriptorBudget budget{64};
  std::shared_ptr<DrainTally> tally = std::make_shared<DrainTally>(1);
  std::uint16_t port = 0;

 private:
  const std::string body_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int handling_ = 0;
  bool ended_ = false;
  std::unique_ptr<ConnectionLoop> loop_;
  std::thread thread_;
};

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n";
}

// An answer larger than the sockets hold is still being written when the
// drain starts: the client gets all of it, the loop ends once it is out,
// and the port takes no new connection meanwhile.
TEST(DrainingConnectionLoop, AnAnswerInProgressIsFinished) {
  // Far more than the sockets take from a client that reads slowly.
  const std::string body(32 * 1024 * 1024, 'b');
  DrainingLoop loop(body);
  const Socket client = test::connect_with_small_window(loop.port);
  ASSERT_TRUE(test::send_all(client, get("/large")));
  const test::Received first = test::read_bytes(client, 1000, 5s);
  ASSERT_EQ(first.bytes.size(), 1000U);
  loop.drain(30s);
  EXPECT_EQ(loop.in_progress(), std::optional<std::size_t>(1));
  EXPECT_FALSE(test::port_accepts(loop.port)) << "the listening socket is still open";
  const test::Received rest = test::read_until_close(client, 30s);
  EXPECT_TRUE(rest.closed);
  const std::string whole = first.bytes + rest.bytes;
  ASSERT_GT(whole.size(), body.size());
  EXPECT_EQ(whole.substr(whole.size() - body.size()), body);
  EXPECT_TRUE(loop.ended(10s));
  EXPECT_EQ(loop.tally->cut(), 0U);
  EXPECT_EQ(loop.budget.in_use(), 0U);
}

// Connections that wait for a head close without an answer: an idle kept
// one at once (its close lingers after its last answer), a new one once its
// short grace has passed without a complete head, so a request on its way
// at the stop is not failed; with nothing else open the loop ends.
TEST(DrainingConnectionLoop, ConnectionsWaitingForAHeadClose) {
  DrainingLoop loop("ok", {30s, 100});
  const struct {
    std::string name;
    std::string sent;
    std::string answered;  // what comes before the close
  } cases[] = {
      {"nothing sent yet", "", ""},
      {"part of a head", "GET /a HT", ""},
      {"idle after an answer", get("/a"),
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"},
  };
  std::vector<Socket> clients;
  for (const auto& c : cases) {
    clients.push_back(test::connect_loopback(loop.port));
    if (!c.sent.empty()) {
      ASSERT_TRUE(test::send_all(clients.back(), c.sent));
    }
  }
  // The kept connection has its answer and waits for its next head.
  const std::string& idle_answer = cases[2].answered;
  ASSERT_EQ(test::read_bytes(clients[2], idle_answer.size(), 5s).bytes, idle_answer);
  loop.drain(30s);
  EXPECT_EQ(loop.in_progress(), std::optional<std::size_t>(3));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const test::Received rest = test::read_until_close(clients[i], 5s);
    EXPECT_TRUE(rest.closed || rest.reset);
    EXPECT_EQ(rest.bytes, "");
  }
  EXPECT_TRUE(loop.ended(10s));
  EXPECT_EQ(loop.tally->cut(), 0U);
}

// A new connection whose head arrives within its grace is answered, as
// the connection's last answer.
TEST(DrainingConnectionLoop, ANewConnectionsHeadArrivingJustAfterTheStopIsAnswered) {
  DrainingLoop loop("ok", {30s, 100});
  const Socket client = test::connect_loopback(loop.port);
  // Accepted before the drain: another connection's answer proves it.
  const test::Received other =
      test::exchange(loop.port, "GET /other HTTP/1.1\r\nConnection: close\r\n\r\n", 5s);
  ASSERT_TRUE(other.closed);
  loop.drain(30s);
  EXPECT_EQ(loop.in_progress(), std::optional<std::size_t>(1));
  ASSERT_TRUE(test::send_all(client, get("/late")));
  const test::Received answer = test::read_until_close(client, 5s);
  EXPECT_TRUE(answer.closed);
  EXPECT_EQ(answer.bytes, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(loop.ended(10s));
}

// An answer made once the loop drains is the connection's last: it says
// so, and the connection closes after it instead of waiting for another.
TEST(DrainingConnectionLoop, AnswersMadeWhileDrainingCloseTheirConnections) {
  DrainingLoop loop("ok", {30s, 100});
  loop.hold();
  const Socket client = test::connect_loopback(loop.port);
  ASSERT_TRUE(test::send_all(client, get("/a")));
  ASSERT_TRUE(loop.wait_until_handling(1));
  loop.drain(30s);
  EXPECT_EQ(loop.in_progress(), std::optional<std::size_t>(1));
  loop.release();
  const test::Received answer = test::read_until_close(client, 5s);
  EXPECT_TRUE(answer.closed);
  EXPECT_EQ(answer.bytes, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(loop.ended(10s));
  EXPECT_EQ(loop.tally->cut(), 0U);
}

// A client that stops reading holds its answer past the drain limit: the
// loop then cuts it, counts it, and ends.
TEST(DrainingConnectionLoop, TheDrainLimitCutsAndCountsWhatIsLeft) {
  const std::string body(16 * 1024 * 1024, 'b');
  DrainingLoop loop(body);
  const Socket stalled = test::connect_with_small_window(loop.port);
  const Socket stalled_too = test::connect_with_small_window(loop.port);
  ASSERT_TRUE(test::send_all(stalled, get("/large")));
  ASSERT_TRUE(test::send_all(stalled_too, get("/large")));
  ASSERT_TRUE(loop.wait_until_handling(2));
  loop.drain(300ms);
  EXPECT_EQ(loop.in_progress(), std::optional<std::size_t>(2));
  ASSERT_TRUE(loop.ended(10s));
  EXPECT_EQ(loop.tally->cut(), 2U);
  const test::Received received = test::read_until_close(stalled, 10s);
  EXPECT_TRUE(received.closed || received.reset);
  EXPECT_LT(received.bytes.size(), body.size());
}

}  // namespace
}  // namespace tolvar
