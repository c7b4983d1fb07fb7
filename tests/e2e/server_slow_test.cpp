#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "net/socket.hpp"
#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// A client that sends nothing, and one that trickles its head a byte at a
// time, are both cut off when the head deadline passes, without an answer
// and without a warning; meanwhile another client is served.
TEST(ServerSlowTest, ClientsThatDoNotDeliverAHeadAreClosedAtTheDeadline) {
  test::TempDir dir;
  const auto page = dir.write("www/index.html", "served\n");
  const std::uint16_t port = test::free_port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto config =
      dir.write("tolvar.yaml", test::yaml_config({{host, dir.path() / "www", {}}}, "debug"));
  const auto server = test::start_server(config, dir.path());
  ASSERT_TRUE(test::wait_until_listening(port)) << server->errors();

  const Socket silent = test::connect_loopback(port);
  const Socket trickling = test::connect_loopback(port);
  const auto start = std::chrono::steady_clock::now();
  test::Received silent_result;
  std::chrono::steady_clock::duration silent_held{};
  std::thread silent_reader([&] {
    silent_result = test::read_until_close(silent, 20s);
    silent_held = std::chrono::steady_clock::now() - start;
  });
  test::Received trickle_result;
  std::thread trickler([&] {
    const std::string head = "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    // One byte every 500 ms would need far longer than the deadline.
    for (std::size_t i = 0; i + 1 < head.size() && i < 40; ++i) {
      if (!test::send_all(trickling, head.substr(i, 1))) break;
      pollfd entry{trickling.get(), POLLIN, 0};
      if (::poll(&entry, 1, 500) > 0) break;  // the server closed (or answered)
    }
    trickle_result = test::read_until_close(trickling, 20s);
  });

  // While both are held, another client is answered.
  std::this_thread::sleep_for(1s);
  const test::Received served =
      test::exchange(port, "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_EQ(test::split_response(served.bytes).body, "served\n");

  silent_reader.join();
  trickler.join();
  std::cout << "silent client held for "
            << std::chrono::duration_cast<std::chrono::milliseconds>(silent_held).count()
            << " ms\n";
  EXPECT_TRUE(silent_result.closed || silent_result.reset);
  EXPECT_FALSE(silent_result.timed_out);
  EXPECT_EQ(silent_result.bytes, "");
  EXPECT_TRUE(trickle_result.closed || trickle_result.reset);
  EXPECT_FALSE(trickle_result.timed_out);
  EXPECT_EQ(trickle_result.bytes, "");

  EXPECT_TRUE(server->wait_for_output("Request head not complete in time")) << server->output();
  const std::string output = server->output();
  EXPECT_EQ(output.find("[warning]"), std::string::npos) << output;
  EXPECT_EQ(server->errors(), "");
}

}  // namespace
}  // namespace tolvar
