/*
 * Drives connection loops over real loopback sockets to check which requests are answered on the
 * loop's own thread and which pass to a worker. Both handlers sit in one recorder that notes,
 * under a mutex, each target, the thread and the log lines already present. The word "loop" or
 * "worker" in front of the target in the body lets the client's bytes show the path a request
 * took. Tests create the recorder before the loops, because the handlers keep a pointer to it and
 * the loops must end first.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/connection_loop.hpp"
#include "net/plain_transport.hpp"
#include "support/loopback_client.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// The target of a request head.
std::string target_of(std::string_view bytes) {
  // For "GET /a HTTP/1.1" the first space is at 3, so the target starts at 4; the next space is at
  // 6, which leaves two characters, "/a".
  const std::size_t start = bytes.find(' ') + 1;
  return std::string(bytes.substr(start, bytes.find(' ', start) - start));
}

// The explicit length marks where the body ends, so a client can find the end of an answer on a
// connection that stays open.
Response answer_with(std::string body) {
  return Response{200, {{"Content-Length", std::to_string(body.size())}}, body};
}

// The Connection line stands ahead of the handler's own header. Tests also use the size of this
// string as the number of bytes to read, so it has to match the answer byte for byte.
std::string expected_answer(std::string_view body, std::string_view connection) {
  return "HTTP/1.1 200 OK\r\nConnection: " + std::string(connection) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n";
}

// Who answered what: the loop's own handler, which must not wait and gives
// up on targets beginning with "/wait" (after making two log statements),
// and the workers' handler, which answers anything. Each answer's body
// tells who made it.
struct Answerers {
  struct Call {
    std::string target;
    std::thread::id thread;
    // Number of log lines already in the request's tags when the handler was entered.
    std::size_t logged;
  };
  // Guards both lists: handlers append from the loops' and the workers' threads while the test's
  // thread reads.
  std::mutex mutex;
  std::vector<Call> quick;
  std::vector<Call> worker;

  // Both handlers capture this object's address, so it must stay in place until the loops using
  // the settings have ended.
  PortSettings settings(KeepAlivePolicy policy) {
    PortSettings port;
    port.port_text = "8080";
    port.default_port = "80";
    port.make_transport = [](Socket socket) -> std::unique_ptr<Transport> {
      return std::make_unique<PlainTransport>(std::move(socket));
    };
    port.keep_alive = policy;
    port.quick_handler = [this](const Request& request, std::string_view, std::string_view,
                                DocumentTags& tags) -> HandlerOutcome {
      const std::string target = target_of(request.text);
      {
        const std::lock_guard lock(mutex);
        // Recorded before the lines below are added, so the count covers only what the request
        // arrived with.
        quick.push_back({target, std::this_thread::get_id(), tags.log.size()});
      }
      if (target.starts_with("/wait")) {
        // The lines the loop's pass kept go on with the request.
        tags.log.assign(2, KeptLine{"loop.cpp", 1, "kept", ""});
        // Declines to answer here; the same request then reaches the worker's handler, which makes
        // the answer.
        return MustWait{};
      }
      return answer_with("loop" + target);
    };
    port.handler = [this](const Request& request, std::string_view, std::string_view,
                          DocumentTags& tags) -> HandlerOutcome {
      const std::string target = target_of(request.text);
      {
        const std::lock_guard lock(mutex);
        worker.push_back({target, std::this_thread::get_id(), tags.log.size()});
      }
      return answer_with("worker" + target);
    };
    return port;
  }

  // The member pointer picks the list, as in targets(&Answerers::quick). The result is a copy made
  // under the lock, so it can be compared while the loops still run.
  std::vector<std::string> targets(const std::vector<Call> Answerers::*calls) {
    const std::lock_guard lock(mutex);
    std::vector<std::string> seen;
    for (const Call& call : this->*calls) seen.push_back(call.target);
    return seen;
  }
};

// Loops serving one listening socket, each on its own thread, stopped and
// joined when the object goes away.
class RunningLoops {
 public:
  // Port 0 lets the system pick a free port, which is read back before the listener is moved into
  // the first loop. The settings are taken by value because the sharing flag is set here, from the
  // number of loops.
  RunningLoops(PortSettings settings, std::size_t count) {
    Socket listener = test::listen_loopback(0, 64);
    port = test::local_port(listener);
    settings.shared_listener = count > 1;
    // The number is kept because the listener itself is moved away on the next line, and the
    // copies are made from it.
    const int fd = listener.get();
    loops.push_back(std::make_unique<ConnectionLoop>(std::move(listener), settings, budget));
    for (std::size_t i = 1; i < count; ++i) {
      // A duplicate refers to the same listening socket and its one queue of connections, but it
      // is a descriptor of its own, so each loop owns and closes its own.
      Socket copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      loops.push_back(std::make_unique<ConnectionLoop>(std::move(copy), settings, budget));
    }
    // Threads start only once every loop exists. Each one captures the plain pointer by value,
    // since the loop variable does not outlast its turn.
    for (auto& loop : loops) threads.emplace_back([raw = loop.get()] { raw->run(); });
  }
  ~RunningLoops() {
    // Every loop is told to stop before the first join, so they wind down together. Each entry in
    // the thread list must still be joinable here.
    for (auto& loop : loops) loop->stop();
    for (auto& thread : threads) thread.join();
  }
  RunningLoops(const RunningLoops&) = delete;
  RunningLoops& operator=(const RunningLoops&) = delete;

  // Declared before the loops, hence destroyed after them: they all draw on this one budget.
  DescriptorBudget budget{256};
  std::uint16_t port = 0;
  std::vector<std::unique_ptr<ConnectionLoop>> loops;
  std::vector<std::thread> threads;
};

TEST(LoopAnswers, KeptRequestsAreAnsweredOnTheLoopsThreadWithoutAWorker) {
  Answerers answerers;
  RunningLoops running(answerers.settings({5s, 100}), 1);
  const Socket client = test::connect_loopback(running.port);
  for (const std::string target : {"/a", "/bb", "/ccc"}) {
    SCOPED_TRACE(target);
    // The next request is sent only after the previous answer was read whole, so no head is
    // waiting behind another.
    ASSERT_TRUE(test::send_all(client, get(target)));
    const std::string expected = expected_answer("loop" + target, "keep-alive");
    EXPECT_EQ(test::read_bytes(client, expected.size(), 5s).bytes, expected);
  }
  EXPECT_EQ(answerers.targets(&Answerers::quick), (std::vector<std::string>{"/a", "/bb", "/ccc"}));
  EXPECT_TRUE(answerers.targets(&Answerers::worker).empty());
  const std::thread::id loop_thread = running.threads.front().get_id();
  for (const Answerers::Call& call : answerers.quick) EXPECT_EQ(call.thread, loop_thread);
}

TEST(LoopAnswers, WhatMustWaitIsAnsweredByAWorkerInItsTurnWithTheLogSoFar) {
  Answerers answerers;
  RunningLoops running(answerers.settings({5s, 100}), 1);
  const Socket client = test::connect_loopback(running.port);
  // Quick and waiting targets alternate, so "/b" also shows that a connection goes back to the
  // loop after a worker has answered on it.
  const std::vector<std::pair<std::string, std::string>> turns = {
      {"/a", "loop/a"}, {"/wait", "worker/wait"}, {"/b", "loop/b"}, {"/wait2", "worker/wait2"}};
  for (const auto& [target, body] : turns) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(test::send_all(client, get(target)));
    const std::string expected = expected_answer(body, "keep-alive");
    EXPECT_EQ(test::read_bytes(client, expected.size(), 5s).bytes, expected);
  }
  // All four appear here, because the loop's handler is tried first even for the two it gives up.
  EXPECT_EQ(answerers.targets(&Answerers::quick),
            (std::vector<std::string>{"/a", "/wait", "/b", "/wait2"}));
  EXPECT_EQ(answerers.targets(&Answerers::worker), (std::vector<std::string>{"/wait", "/wait2"}));
  // Taken only after the calls to targets(), which lock the same non-recursive mutex.
  const std::lock_guard lock(answerers.mutex);
  for (const Answerers::Call& call : answerers.worker) {
    // The worker's pass gets the lines the loop's pass kept, and every
    // request starts afresh in the loop.
    EXPECT_EQ(call.logged, 2U);
    EXPECT_NE(call.thread, running.threads.front().get_id());
  }
  for (const Answerers::Call& call : answerers.quick) EXPECT_EQ(call.logged, 0U);
}

TEST(LoopAnswers, HeadsPipelinedBehindALoopAnswerGoToWorkersInOrder) {
  Answerers answerers;
  RunningLoops running(answerers.settings({5s, 100}), 1);
  const Socket client = test::connect_loopback(running.port);
  // One send carries three heads, so the second and third are already waiting when the first is
  // answered.
  ASSERT_TRUE(test::send_all(client, get("/1") + get("/2") + get("/3")));
  const std::string expected = expected_answer("loop/1", "keep-alive") +
                               expected_answer("worker/2", "keep-alive") +
                               expected_answer("worker/3", "keep-alive");
  EXPECT_EQ(test::read_bytes(client, expected.size(), 5s).bytes, expected);
  // One answer per readiness in the loop: a client that pipelines cannot
  // keep the loop from its other connections.
  EXPECT_EQ(answerers.targets(&Answerers::quick), std::vector<std::string>{"/1"});
  EXPECT_EQ(answerers.targets(&Answerers::worker), (std::vector<std::string>{"/2", "/3"}));
}

TEST(LoopAnswers, LoopsSharingOneSocketServeEveryClient) {
  Answerers answerers;
  RunningLoops running(answerers.settings({5s, 100}), 3);
  constexpr int clients = 24;
  std::vector<Socket> sockets;
  for (int i = 0; i < clients; ++i) sockets.push_back(test::connect_loopback(running.port));
  for (int round = 0; round < 2; ++round) {
    // All clients send before any answer is read, which leaves 24 requests open at once. The
    // second round reuses the same connections.
    for (int i = 0; i < clients; ++i) {
      ASSERT_TRUE(test::send_all(sockets[static_cast<std::size_t>(i)],
                                 get("/" + std::to_string(i) + "-" + std::to_string(round))));
    }
    for (int i = 0; i < clients; ++i) {
      const std::string expected =
          expected_answer("loop/" + std::to_string(i) + "-" + std::to_string(round), "keep-alive");
      EXPECT_EQ(test::read_bytes(sockets[static_cast<std::size_t>(i)], expected.size(), 5s).bytes,
                expected);
    }
  }
  // 24 clients in two rounds make 48 requests, each handled once.
  EXPECT_EQ(answerers.targets(&Answerers::quick).size(), 2U * clients);
  // Every answer was made on one of the loops' threads.
  const std::lock_guard lock(answerers.mutex);
  // How the clients are spread over the three loops is left open; only the thread's membership is
  // checked.
  for (const Answerers::Call& call : answerers.quick) {
    EXPECT_TRUE(
        std::any_of(running.threads.begin(), running.threads.end(),
                    [&](const std::thread& thread) { return thread.get_id() == call.thread; }));
  }
}

TEST(LoopAnswers, AStoppedLoopLeavesTheSocketToItsSiblings) {
  Answerers answerers;
  RunningLoops running(answerers.settings({5s, 100}), 2);
  running.loops.front()->stop();
  // After this join the first loop's run() has returned, so whatever is answered below comes from
  // the second loop.
  running.threads.front().join();
  // The destructor joins every entry, and joining a thread twice throws; an empty thread takes the
  // place of the joined one.
  running.threads.front() = std::thread([] {});
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const Socket client = test::connect_loopback(running.port);
    ASSERT_TRUE(test::send_all(client, get("/x")));
    const std::string expected = expected_answer("loop/x", "keep-alive");
    EXPECT_EQ(test::read_bytes(client, expected.size(), 5s).bytes, expected);
  }
}

}  // namespace
}  // namespace tolvar
