#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/limits.hpp"
#include "net/socket.hpp"
#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long to_ms(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

std::string get(const std::string& target, const std::string& host) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// Whether the server closed (or reset) the connection within `wait`,
// without having sent anything.
enum class PeerState { open, closed, sent_data };
PeerState wait_for_peer(const Socket& connection, std::chrono::milliseconds wait) {
  pollfd entry{connection.get(), POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(wait.count())) <= 0) return PeerState::open;
  char byte = 0;
  const ssize_t count = ::recv(connection.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (count > 0) return PeerState::sent_data;
  return PeerState::closed;
}

// The three ways to hold a connection without being a proper client, each on
// a port of its own, run at the same time: four idle connections beside a
// normal request, a client trickling one byte a second, and four clients that
// stop reading a 16 MiB response beside a normal request. The normal
// requests are answered at once; the others are cut at the time limits,
// counted from connect (idle, trickling) and from the last progress of the
// write (stalled).
TEST(ResilienceSlowTest, AbusiveClientsAreCutAtTheTimeLimitsWhileOthersAreServed) {
  test::TempDir dir;
  const std::string index = "<html>resilient</html>\n";
  dir.write("www/index.html", index);
  {
    std::ofstream big(dir.path() / "www" / "big.bin", std::ios::binary);
    const std::string block(1024 * 1024, 'x');
    for (int i = 0; i < 16; ++i) big << block;
  }
  const std::uint16_t idle_port = test::free_port();
  const std::uint16_t trickle_port = test::free_port();
  const std::uint16_t stall_port = test::free_port();
  const auto key = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
  const auto www = dir.path() / "www";
  const auto config = dir.write("tolvar.yaml", test::yaml_config({{key(idle_port), www, {}},
                                                                  {key(trickle_port), www, {}},
                                                                  {key(stall_port), www, {}}},
                                                                 "info"));
  const auto server = test::start_server(config, dir.path());
  for (const std::uint16_t port : {idle_port, trickle_port, stall_port}) {
    ASSERT_TRUE(test::wait_until_listening(port)) << server->errors();
  }
  const std::string expected_body = index;

  // 1. Four idle connections; a normal request beside them; the idle ones
  // are closed at the head deadline after connect.
  test::Received idle_normal;
  Clock::duration idle_held{};
  std::vector<test::Received> idle_results(4);
  std::thread idle([&] {
    std::vector<Socket> silent;
    const auto connected = Clock::now();
    for (int i = 0; i < 4; ++i) silent.push_back(test::connect_loopback(idle_port));
    const Socket normal = test::connect_loopback(idle_port);
    test::send_all(normal, get("/index.html", key(idle_port)));
    idle_normal = test::read_until_close(normal, 5s);
    for (std::size_t i = 0; i < silent.size(); ++i) {
      idle_results[i] = test::read_until_close(silent[i], head_deadline + 10s);
    }
    idle_held = Clock::now() - connected;
  });

  // 2. One byte a second: the head would take far longer than the deadline.
  const std::string trickled_request = get("/index.html", key(trickle_port));
  std::size_t trickled_bytes = 0;
  PeerState trickle_end = PeerState::open;
  Clock::duration trickle_held{};
  std::thread trickle([&] {
    const Socket connection = test::connect_loopback(trickle_port);
    const auto start = Clock::now();
    while (trickled_bytes < trickled_request.size() && Clock::now() - start < head_deadline + 10s) {
      if (!test::send_all(connection, trickled_request.substr(trickled_bytes, 1))) {
        trickle_end = PeerState::closed;
        break;
      }
      ++trickled_bytes;
      trickle_end = wait_for_peer(connection, 1s);
      if (trickle_end != PeerState::open) break;
    }
    trickle_held = Clock::now() - start;
  });

  // 3. Four clients ask for 16 MiB and read nothing; a normal request beside
  // them; the server gives up on the four at the write stall limit.
  test::Received stall_normal;
  Clock::duration stall_held{};
  std::thread stall([&] {
    std::vector<Socket> stalled;
    const auto connected = Clock::now();
    for (int i = 0; i < 4; ++i) {
      stalled.push_back(test::connect_with_small_window(stall_port));
      test::send_all(stalled.back(), get("/big.bin", key(stall_port)));
    }
    const Socket normal = test::connect_loopback(stall_port);
    test::send_all(normal, get("/index.html", key(stall_port)));
    stall_normal = test::read_until_close(normal, 5s);
    // Keep the stalled clients connected until the server gave up on all.
    const auto give_up = connected + write_stall_limit + 20s;
    while (test::occurrences(server->output(), "Could not write buffer!") < 4 &&
           Clock::now() < give_up) {
      std::this_thread::sleep_for(100ms);
    }
    stall_held = Clock::now() - connected;
  });

  idle.join();
  trickle.join();
  stall.join();

  std::cout << "4 idle connections closed " << to_ms(idle_held)
            << " ms after connect (head deadline " << head_deadline.count() << " s)\n"
            << "client trickling one byte a second cut off after " << to_ms(trickle_held) << " ms, "
            << trickled_bytes << " of " << trickled_request.size() << " bytes sent\n"
            << "4 stalled readers given up " << to_ms(stall_held)
            << " ms after connect (write stall limit " << write_stall_limit.count() << " s)\n";

  EXPECT_FALSE(idle_normal.timed_out);
  EXPECT_EQ(test::split_response(idle_normal.bytes).body, expected_body);
  EXPECT_NE(idle_normal.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), std::string::npos);
  for (const test::Received& result : idle_results) {
    EXPECT_FALSE(result.timed_out) << "an idle connection is still open";
    EXPECT_TRUE(result.closed || result.reset) << "an idle connection is still open";
    EXPECT_EQ(result.bytes, "") << "an idle connection got an answer";
  }

  EXPECT_EQ(trickle_end, PeerState::closed) << "the trickling client was not cut off";
  EXPECT_LT(trickled_bytes, trickled_request.size());

  EXPECT_FALSE(stall_normal.timed_out);
  EXPECT_EQ(test::split_response(stall_normal.bytes).body, expected_body);
  const std::string output = server->output();
  EXPECT_EQ(test::occurrences(output, "Could not write buffer!"), 4u) << output;

  EXPECT_FALSE(server->wait_for_exit(0ms).has_value()) << "the server ended";
  EXPECT_EQ(server->errors(), "");
}

struct Document {
  std::string target;
  std::string content;
};

struct LoadResult {
  int answered = 0;  // well-behaved requests with a complete, correct answer
  int reset = 0;     // requests whose connection the client reset
  std::vector<std::string> failures;
};

// One round of `total` requests from `clients` concurrent clients; every
// `reset_every`-th request closes its connection with a reset right after
// sending. The failures are those of well-behaved requests.
LoadResult run_load(std::uint16_t port, const std::string& host,
                    const std::vector<Document>& documents, int total, int clients, int reset_every,
                    std::chrono::seconds limit) {
  std::atomic<int> next{0};
  std::atomic<int> answered{0};
  std::atomic<int> reset{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  const auto end = Clock::now() + limit;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      for (int n = next++; n < total && Clock::now() < end; n = next++) {
        const Document& document = documents[static_cast<std::size_t>(n) % documents.size()];
        const std::string request = get(document.target, host);
        if (n % reset_every == reset_every - 1) {
          Socket connection = test::connect_loopback(port);
          test::send_all(connection, request);
          test::reset_connection(connection);
          ++reset;
          continue;
        }
        const test::Received received = test::exchange(port, request, 20s);
        const test::SplitResponse response = test::split_response(received.bytes);
        std::string problem;
        if (received.timed_out) problem = "timed out";
        if (response.head.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) problem += " status";
        if (response.head.find("\r\nContent-Length: " + std::to_string(document.content.size()) +
                               "\r\n") == std::string::npos) {
          problem += " length";
        }
        if (response.body != document.content) problem += " body";
        if (problem.empty()) {
          ++answered;
        } else {
          const std::lock_guard lock(mutex);
          failures.push_back(document.target + " #" + std::to_string(n) + ":" + problem);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (next.load() < total) failures.push_back("time limit reached before all requests were made");
  return {answered.load(), reset.load(), failures};
}

// 2000 requests from 32 clients, some resetting their connection before
// reading: the rest get complete answers, the server lives, and its memory
// after the run stays within 16 MiB of that after a warm-up round.
TEST(ResilienceSlowTest, ManyClientsSomeResettingGetCorrectAnswersAndMemoryStaysFlat) {
  test::TempDir dir;
  std::mt19937 random(20240229);
  std::vector<Document> documents;
  for (const auto& [name, size] : std::vector<std::pair<std::string, std::size_t>>{
           {"small.html", 1024}, {"medium.css", 64 * 1024}, {"large.png", 512 * 1024}}) {
    std::string content(size, '\0');
    for (char& byte : content) byte = static_cast<char>(random() & 0xff);
    dir.write("www/" + name, content);
    documents.push_back({"/" + name, content});
  }
  const std::uint16_t port = test::free_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto config =
      dir.write("tolvar.yaml", test::yaml_config({{host, dir.path() / "www", {}}}, "info"));
  const auto server = test::start_server(config, dir.path());
  ASSERT_TRUE(test::wait_until_listening(port)) << server->errors();

  constexpr int requests = 2000;
  constexpr int clients = 32;
  constexpr int reset_every = 8;
  const auto settle = [] { std::this_thread::sleep_for(1s); };  // reset connections finish

  const std::optional<long> at_start = test::resident_kib(server->pid());
  const auto warm_up_start = Clock::now();
  const LoadResult warm_up = run_load(port, host, documents, requests, clients, reset_every, 120s);
  const auto warm_up_time = Clock::now() - warm_up_start;
  settle();
  const std::optional<long> after_warm_up = test::resident_kib(server->pid());

  const auto run_start = Clock::now();
  const LoadResult run = run_load(port, host, documents, requests, clients, reset_every, 120s);
  const auto run_time = Clock::now() - run_start;
  settle();
  const std::optional<long> after_run = test::resident_kib(server->pid());

  ASSERT_TRUE(at_start && after_warm_up && after_run) << "VmRSS unreadable";
  std::cout << "load: " << requests << " requests from " << clients << " clients, every "
            << reset_every << "th reset before reading; warm-up " << warm_up.answered
            << " answered, " << warm_up.reset << " reset, " << to_ms(warm_up_time) << " ms; run "
            << run.answered << " answered, " << run.reset << " reset, " << to_ms(run_time)
            << " ms\n"
            << "VmRSS: at start " << *at_start << " KiB, after warm-up " << *after_warm_up
            << " KiB, after the run " << *after_run << " KiB (growth "
            << *after_run - *after_warm_up << " KiB)\n";

  for (const LoadResult* round : {&warm_up, &run}) {
    EXPECT_TRUE(round->failures.empty())
        << round->failures.size() << " failures, first: " << round->failures.front();
    EXPECT_EQ(round->answered + round->reset, requests);
    EXPECT_EQ(round->reset, requests / reset_every);
  }
  EXPECT_LE(*after_run - *after_warm_up, 16L * 1024);

  EXPECT_FALSE(server->wait_for_exit(0ms).has_value()) << "the server ended";
  const test::Received last = test::exchange(port, get("/small.html", host));
  EXPECT_EQ(test::split_response(last.bytes).body, documents.front().content);
  EXPECT_EQ(server->errors(), "");
}

}  // namespace
}  // namespace tolvar
