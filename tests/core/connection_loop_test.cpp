/*
 * Runs a connection loop against real loopback clients and compares the bytes they receive, first
 * for connections closed after one answer, then for requests that stop for a file's tag, then for
 * connections that are kept. A small wrapper runs the loop on its own thread and ends it on
 * destruction; the keep-alive tests put a recording handler on top of it. Handlers run while the
 * test's thread waits, so what they share is guarded by a mutex. The descriptor budget is passed
 * by reference and must outlive the loop; several tests check that it drops back to zero.
 */
#include "core/connection_loop.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "net/plain_transport.hpp"
#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// Sets only what a loop needs to answer in plain text. Keep-alive and hashing stay at their
// defaults, under which the tests below expect "Connection: close"; tests that want either set it
// on the result.
PortSettings plain_settings(RequestHandler handler) {
  PortSettings settings;
  // Text handed to the handler, not the port listened on, which the system picks in each test.
  settings.port_text = "8080";
  settings.default_port = "80";
  settings.make_transport = [](Socket socket) -> std::unique_ptr<Transport> {
    return std::make_unique<PlainTransport>(std::move(socket));
  };
  settings.handler = std::move(handler);
  return settings;
}

// A loop on its own thread, stopped and joined when the object goes away.
class RunningLoop {
 public:
  // The port is read before the listener is moved into the loop, and the thread starts last
  // because it uses the loop member at once.
  RunningLoop(PortSettings settings, DescriptorBudget& budget) {
    Socket listener = test::listen_loopback(0, 16);
    port = test::local_port(listener);
    loop = std::make_unique<ConnectionLoop>(std::move(listener), std::move(settings), budget);
    thread = std::thread([this] { loop->run(); });
  }
  // run() returns only after stop(), so the order matters: joining first would block. The loop
  // object is destroyed after its thread has ended.
  ~RunningLoop() {
    loop->stop();
    thread.join();
  }
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;

  std::uint16_t port = 0;
  std::unique_ptr<ConnectionLoop> loop;
  std::thread thread;
};

TEST(ConnectionLoop, AnswersWithTheBytesReceivedAndThePortsOfTheListener) {
  DescriptorBudget budget(64);
  std::mutex mutex;
  std::string seen;
  {
    RunningLoop running(
        plain_settings([&](const Request& request, std::string_view default_port,
                           std::string_view listener_port, DocumentTags&) -> HandlerOutcome {
          const std::lock_guard lock(mutex);
          // Copied into one owned string, because the views do not own the bytes they point to.
          seen = std::string(request.text) + "|" + std::string(default_port) + "|" +
                 std::string(listener_port);
          return Response{200, {}, "hello"};
        }),
        budget);
    const test::Received answer =
        test::exchange(running.port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 5s);
    EXPECT_TRUE(answer.closed);
    // The answer has no Content-Length, so the closing of the connection is what marks the end of
    // "hello".
    EXPECT_EQ(answer.bytes, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello");
  }
  // The inner block has destroyed the loop, so no handler can still write here, and every
  // descriptor must have been given back.
  EXPECT_EQ(seen, "GET / HTTP/1.1\r\nHost: a\r\n\r\n|80|8080");
  EXPECT_EQ(budget.in_use(), 0U);
}

// A worker that finishes after its loop has ended does not hand the
// connection back to nobody: it closes it, and the pool's shutdown does not
// wait for the client.
TEST(ConnectionLoop, AWorkerClosesWhatItWouldHandBackToAnEndedLoop) {
  DescriptorBudget budget(64);
  std::mutex mutex;
  std::condition_variable changed;
  bool handling = false;
  bool released = false;
  Socket listener = test::listen_loopback(0, 16);
  const std::uint16_t port = test::local_port(listener);
  // Held directly instead of in the wrapper, because the test has to end run() and destroy the
  // loop as two separate steps, with the worker still busy between them.
  auto loop = std::make_unique<ConnectionLoop>(
      std::move(listener),
      plain_settings(
          [&](const Request&, std::string_view, std::string_view, DocumentTags&) -> HandlerOutcome {
            std::unique_lock lock(mutex);
            handling = true;
            changed.notify_all();
            // Waiting gives up the mutex, so the test can see that handling has begun. The 10
            // second bound lets the worker go on even if the test fails early.
            changed.wait_for(lock, 10s, [&] { return released; });
            // Far more than the socket takes from a client that does not read.
            return Response{200, {}, std::string(32 * 1024 * 1024, 'x')};
          }),
      budget);
  std::thread runner([&] { loop->run(); });
  // A small receive window and a client that does not read keep the 32 MiB answer from draining
  // into socket buffers.
  const Socket client = test::connect_with_small_window(port);
  ASSERT_TRUE(test::send_all(client, "GET / HTTP/1.1\r\n\r\n"));
  {
    std::unique_lock lock(mutex);
    // Without this wait the loop could be stopped before it had passed the request to a worker,
    // and the case would not arise.
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return handling; }));
  }
  loop->stop();
  // From here run() has returned while the handler is still waiting, so there is no loop to take
  // the connection back.
  runner.join();
  // Needs a thread of its own, since the reset below blocks this one until the worker is done. The
  // pause gives the reset time to begin waiting first.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  });
  loop.reset();  // waits for the worker, which closes the connection
  release.join();
  const test::Received rest = test::read_until_close(client, 10s);
  // Either ending will do: a connection closed in mid-answer may reach the client as an orderly
  // close or as a reset.
  EXPECT_TRUE(rest.closed || rest.reset);
  // Fewer than 33,554,432 bytes, head included, shows that the answer was cut off and not sent to
  // the end.
  EXPECT_LT(rest.bytes.size(), 32U * 1024 * 1024);
  EXPECT_EQ(budget.in_use(), 0U);
}

// At the budget the loop stops accepting; a connection that closes makes
// room, and the waiting one is served.
TEST(ConnectionLoop, AtTheBudgetNewConnectionsWaitInTheBacklog) {
  // Room for two connections, which the first two clients fill without sending anything.
  DescriptorBudget budget(2);
  RunningLoop running(plain_settings([](const Request&, std::string_view, std::string_view,
                                        DocumentTags&) -> HandlerOutcome {
                        return Response{200, {}, "ok"};
                      }),
                      budget);
  Socket first = test::connect_loopback(running.port);
  const Socket second = test::connect_loopback(running.port);
  const Socket waiting = test::connect_loopback(running.port);
  // Connecting and sending succeed before the loop accepts, because the system completes the
  // connection and buffers the bytes.
  ASSERT_TRUE(test::send_all(waiting, "GET / HTTP/1.1\r\n\r\n"));
  pollfd entry{waiting.get(), POLLIN, 0};
  // poll returns 0 on a timeout: nothing arrived in 300 ms, neither an answer nor a close.
  EXPECT_EQ(::poll(&entry, 1, 300), 0) << "answered beyond the budget";
  EXPECT_EQ(budget.in_use(), 2U);

  first.reset();  // the server answers the empty request and closes
  const test::Received answer = test::read_until_close(waiting, 5s);
  EXPECT_EQ(answer.bytes, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nok");
}

}  // namespace
}  // namespace tolvar

namespace tolvar {
namespace {

// The document opened as a pass that stops for its tag hands it over.
TagRequest open_for_tag(const std::filesystem::path& document) {
  TagRequest wanted;
  int error = 0;
  wanted.path = document.string();
  wanted.file = system_file_system().open(wanted.path, error);
  // The status is taken from the open descriptor and not from the path, so it describes the very
  // file that was opened.
  system_file_system().status(wanted.file.get(), wanted.status, error);
  return wanted;
}

// A handler whose first pass stops for the tag of `document`; the answer of
// the next pass shows the tag it was given.
PortSettings stopping_for_tag(const std::filesystem::path& document) {
  // The path is captured by value, so the handler can outlive the caller's variable.
  return plain_settings([document](const Request&, std::string_view, std::string_view,
                                   DocumentTags& tags) -> HandlerOutcome {
    // A filled list means a tag has been delivered, so this is the later pass. The round count
    // goes into the body because it tells the two ways of getting the tag apart.
    if (!tags.hashed.empty()) {
      return Response{200, {}, tags.hashed.front().hash + " after " + std::to_string(tags.rounds)};
    }
    return open_for_tag(document);
  });
}

TEST(ConnectionLoop, ARequestWaitingForATagComesBackThroughTheLoop) {
  test::TempDir dir;
  const auto document = dir.write("doc.bin", "tagged");
  const std::string expected = test::sha256_hex("tagged");
  const struct {
    std::string name;
    bool with_pool;
    std::string rounds;
  } cases[] = {
      {"parked in the hashing pool", true, "1"},
      {"read on the worker without a pool", false, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorBudget budget(64);
    EtagCache cache(8);
    // Built in both cases but connected only in the first, so the reading count further down can
    // show that the second case bypassed it. Cache and pool are declared outside the loop's block
    // and so outlive the loop.
    HashingPool pool(1, {4}, cache, system_file_system());
    PortSettings settings = stopping_for_tag(document);
    if (c.with_pool) settings.hashing = &pool;
    {
      RunningLoop running(std::move(settings), budget);
      const test::Received answer =
          test::exchange(running.port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 5s);
      EXPECT_TRUE(answer.closed);
      EXPECT_EQ(answer.bytes,
                "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + expected + " after " + c.rounds);
    }
    // One reading when the pool did the work, none when the worker read the file itself.
    EXPECT_EQ(pool.counts().readings, c.with_pool ? 1U : 0U);
    EXPECT_EQ(budget.in_use(), 0U);
  }
}

// The hashing queue is full: the request is handled again at once, told the
// tag was refused.
TEST(ConnectionLoop, ARefusedTagIsAnsweredAtOnce) {
  test::TempDir dir;
  const auto document = dir.write("doc.bin", "tagged");
  DescriptorBudget budget(64);
  EtagCache cache(8);
  // With a queue limit of 0 no file may wait, so the first request for a tag is already refused.
  HashingPool pool(1, {0}, cache, system_file_system());
  PortSettings settings = plain_settings([&](const Request&, std::string_view, std::string_view,
                                             DocumentTags& tags) -> HandlerOutcome {
    // Checked first: the second pass ends here, where asking for the tag again would only meet the
    // same full queue.
    if (tags.hashing_refused) return Response{503, {}, ""};
    return open_for_tag(document);
  });
  settings.hashing = &pool;
  RunningLoop running(std::move(settings), budget);
  const test::Received answer =
      test::exchange(running.port, "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 5s);
  EXPECT_EQ(answer.bytes, "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n\r\n");
}

}  // namespace
}  // namespace tolvar

namespace tolvar {
namespace {

// A port that keeps connections, whose handler answers with the target of
// each request it is given and records the bytes it was given.
class KeptLoop {
 public:
  // The settings are built inside the initializer because their handler captures this object. It
  // locks the mutex and appends to the list, so both must exist before the loop starts.
  explicit KeptLoop(KeepAlivePolicy policy, std::size_t descriptors = 64)
      : budget(descriptors),
        running(
            [&] {
              PortSettings settings = plain_settings([this](const Request& request,
                                                            std::string_view, std::string_view,
                                                            DocumentTags&) -> HandlerOutcome {
                {
                  const std::lock_guard lock(mutex);
                  handled.emplace_back(request.text);
                }
                // In "POST /p HTTP/1.1" the first space is at 4, so the target starts at 5 and
                // runs to the space at 7: "/p".
                const std::size_t start = request.text.find(' ') + 1;
                std::string body(request.text.substr(start, request.text.find(' ', start) - start));
                // Braced initializers are evaluated from left to right, so the length is read
                // before the body is moved out.
                return Response{
                    200, {{"Content-Length", std::to_string(body.size())}}, std::move(body)};
              });
              settings.keep_alive = policy;
              return settings;
            }(),
            budget) {}

  // Returns a copy made under the lock, so a test can compare it while the loop goes on.
  std::vector<std::string> seen() {
    const std::lock_guard lock(mutex);
    return handled;
  }

  // The answer the handler gives to a request for `target`.
  static std::string answer(std::string_view target, std::string_view connection) {
    return "HTTP/1.1 200 OK\r\nConnection: " + std::string(connection) +
           "\r\nContent-Length: " + std::to_string(target.size()) + "\r\n\r\n" +
           std::string(target);
  }

  // The order of these members matters: the loop comes last, so it starts after everything its
  // handler uses and is destroyed before any of it.
  DescriptorBudget budget;
  std::mutex mutex;
  std::vector<std::string> handled;
  RunningLoop running;
};

// Each line in the extra text must bring its own line ending; the final one added here is the
// empty line that closes the head.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n" + std::string(extra) + "\r\n";
}

TEST(KeptConnectionLoop, RequestsOneAfterAnotherOnOneConnection) {
  KeptLoop kept({5s, 100});
  const Socket client = test::connect_loopback(kept.running.port);
  for (const std::string target : {"/a", "/bb", "/ccc"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(test::send_all(client, get(target)));
    // The size of the expected answer says how much to read, since a kept connection has no close
    // to wait for.
    const std::string expected = KeptLoop::answer(target, "keep-alive");
    const test::Received answer = test::read_bytes(client, expected.size(), 5s);
    EXPECT_EQ(answer.bytes, expected);
  }
  // The client asks for the end here, so reading until the close returns this one answer, marked
  // "close".
  ASSERT_TRUE(test::send_all(client, get("/last", "Connection: close\r\n")));
  const test::Received last = test::read_until_close(client, 5s);
  EXPECT_TRUE(last.closed);
  EXPECT_EQ(last.bytes, KeptLoop::answer("/last", "close"));
  EXPECT_EQ(kept.seen(), (std::vector<std::string>{get("/a"), get("/bb"), get("/ccc"),
                                                   get("/last", "Connection: close\r\n")}));
}

TEST(KeptConnectionLoop, PipelinedAndSplitHeadsAreAnsweredInOrder) {
  KeptLoop kept({5s, 100});
  const Socket client = test::connect_loopback(kept.running.port);
  // Two heads and the start of a third in one segment, the rest later.
  const std::string third = get("/3", "Connection: close\r\n");
  // Nine characters of the third head are "GET /3 HT", which stops in the middle of the version.
  ASSERT_TRUE(test::send_all(client, get("/1") + get("/2") + third.substr(0, 9)));
  const std::string first_two =
      KeptLoop::answer("/1", "keep-alive") + KeptLoop::answer("/2", "keep-alive");
  EXPECT_EQ(test::read_bytes(client, first_two.size(), 5s).bytes, first_two);
  ASSERT_TRUE(test::send_all(client, third.substr(9)));
  const test::Received rest = test::read_until_close(client, 5s);
  EXPECT_TRUE(rest.closed);
  EXPECT_EQ(rest.bytes, KeptLoop::answer("/3", "close"));
  // The third head reaches the handler whole, although it came in two pieces and the first piece
  // shared a send with two other heads.
  EXPECT_EQ(kept.seen(), (std::vector<std::string>{get("/1"), get("/2"), third}));
}

TEST(KeptConnectionLoop, ABodyIsNeverReadAsTheNextRequest) {
  KeptLoop kept({5s, 100});
  const Socket client = test::connect_loopback(kept.running.port);
  // The 19 bytes announced as a body cover "GET /smuggled HTTP/", so the hidden request starts
  // inside the body and ends beyond it.
  const std::string post = "POST /p HTTP/1.1\r\nContent-Length: 19\r\n\r\n";
  ASSERT_TRUE(test::send_all(client, post + get("/smuggled")));
  const test::Received answer = test::read_until_close(client, 5s);
  EXPECT_TRUE(answer.closed);
  EXPECT_EQ(answer.bytes, KeptLoop::answer("/p", "close"));
  // Only the POST head reaches the handler, and its answer says "close", so nothing after it is
  // taken for a request.
  EXPECT_EQ(kept.seen(), std::vector<std::string>{post});
}

TEST(KeptConnectionLoop, TheRequestLimitClosesAfterItsLastAnswer) {
  // The second value is the number of requests a connection may make: the second answer already
  // says "close" and "/3" goes unanswered.
  KeptLoop kept({5s, 2});
  const Socket client = test::connect_loopback(kept.running.port);
  ASSERT_TRUE(test::send_all(client, get("/1") + get("/2") + get("/3")));
  const test::Received answers = test::read_until_close(client, 5s);
  // Closing a socket with unread bytes, here the third head, can make the system send a reset.
  EXPECT_TRUE(answers.closed || answers.reset);
  EXPECT_EQ(answers.bytes, KeptLoop::answer("/1", "keep-alive") + KeptLoop::answer("/2", "close"));
  EXPECT_EQ(kept.seen().size(), 2U);
}

TEST(KeptConnectionLoop, AnIdleConnectionIsClosedWithoutAnAnswer) {
  // One second of idleness ends the connection; the 10 seconds allowed below leave a wide margin
  // for it.
  KeptLoop kept({1s, 100});
  const Socket client = test::connect_loopback(kept.running.port);
  ASSERT_TRUE(test::send_all(client, get("/a")));
  const std::string expected = KeptLoop::answer("/a", "keep-alive");
  EXPECT_EQ(test::read_bytes(client, expected.size(), 5s).bytes, expected);
  const test::Received after = test::read_until_close(client, 10s);
  EXPECT_TRUE(after.closed);
  // Once the first answer has been read, the close must come with no further bytes.
  EXPECT_EQ(after.bytes, "");
  EXPECT_EQ(kept.budget.in_use(), 0U);
}

TEST(KeptConnectionLoop, AtTheBudgetTheLongestIdleConnectionMakesRoom) {
  // With an idle limit of 60 seconds, a connection closed during the 5 second waits below was
  // closed to make room and not because it expired. The budget of 2 is filled by the first two
  // clients.
  KeptLoop kept({60s, 100}, 2);
  const Socket older = test::connect_loopback(kept.running.port);
  ASSERT_TRUE(test::send_all(older, get("/old")));
  const std::string old_answer = KeptLoop::answer("/old", "keep-alive");
  EXPECT_EQ(test::read_bytes(older, old_answer.size(), 5s).bytes, old_answer);
  // The worker files the connection as idle just after its last write, which
  // the client may see first: a pause keeps the two idle periods apart.
  std::this_thread::sleep_for(200ms);
  const Socket newer = test::connect_loopback(kept.running.port);
  ASSERT_TRUE(test::send_all(newer, get("/new")));
  const std::string new_answer = KeptLoop::answer("/new", "keep-alive");
  EXPECT_EQ(test::read_bytes(newer, new_answer.size(), 5s).bytes, new_answer);
  // Both idle, the budget spent: a third client is served once the older
  // idle connection is closed for it.
  const Socket third = test::connect_loopback(kept.running.port);
  // Asking for the close lets the read below end with the answer instead of running to its time
  // limit.
  ASSERT_TRUE(test::send_all(third, get("/third", "Connection: close\r\n")));
  const test::Received answer = test::read_until_close(third, 5s);
  EXPECT_EQ(answer.bytes, KeptLoop::answer("/third", "close"));
  const test::Received closed_for_room = test::read_until_close(older, 5s);
  EXPECT_TRUE(closed_for_room.closed);
  EXPECT_EQ(closed_for_room.bytes, "");
  // The newer one is still kept.
  ASSERT_TRUE(test::send_all(newer, get("/again")));
  const std::string again = KeptLoop::answer("/again", "keep-alive");
  // An answer on the same socket shows that only the connection idle for longer was given up.
  EXPECT_EQ(test::read_bytes(newer, again.size(), 5s).bytes, again);
}

}  // namespace
}  // namespace tolvar
