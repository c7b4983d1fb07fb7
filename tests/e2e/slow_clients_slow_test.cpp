#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "lib/limits.hpp"
#include "support/descriptor_limits.hpp"
#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// Ten thousand idle connections are held while normal requests go on being
// answered, every one of them.
TEST(SlowClientsSlowTest, TenThousandIdleConnectionsAreHeldWithoutAFailedRequest) {
  constexpr std::size_t idle = 10'000;
  const std::string why = test::raise_own_descriptor_limit(idle + 256);
  if (!why.empty()) GTEST_SKIP() << why;
  test::TempDir dir;
  const std::string page = "<html>ten thousand</html>\n";
  dir.write("www/index.html", page);
  const std::uint16_t port = test::free_port();
  const auto config = dir.write(
      "tolvar.yaml",
      test::yaml_config({{"idle:" + std::to_string(port), dir.path() / "www", {}}}, "info"));
  const auto server = test::start_server(config, dir.path());
  ASSERT_TRUE(test::wait_until_listening(port)) << server->errors();

  std::vector<Socket> connections;
  std::vector<std::chrono::steady_clock::time_point> opened;
  connections.reserve(idle);
  opened.reserve(idle);
  int failed = 0;
  for (std::size_t i = 0; i < idle; ++i) {
    connections.push_back(test::connect_loopback(port));
    opened.push_back(std::chrono::steady_clock::now());
    // A normal request every thousand idle connections.
    if (i % 1000 == 999) {
      const test::Received answer =
          test::exchange(port, "GET /index.html HTTP/1.1\r\nHost: idle\r\n\r\n", 5s);
      if (!answer.bytes.starts_with("HTTP/1.1 200 OK\r\n") || !answer.bytes.ends_with(page)) {
        ++failed;
      }
    }
  }
  EXPECT_EQ(failed, 0);
  // Every connection is still held, or was held for its whole head deadline
  // (a slow build may take longer than that to open ten thousand).
  std::vector<pollfd> entries;
  for (const Socket& connection : connections) entries.push_back({connection.get(), POLLIN, 0});
  ::poll(entries.data(), entries.size(), 0);
  const auto now = std::chrono::steady_clock::now();
  std::size_t open = 0;
  std::size_t closed_early = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].revents == 0) {
      ++open;
    } else if (now - opened[i] < head_deadline) {
      ++closed_early;
    }
  }
  EXPECT_EQ(closed_early, 0U);
  std::cout << open << " of " << idle << " idle connections still open\n";
  EXPECT_EQ(server->errors(), "");
  // A reset leaves no TIME_WAIT behind to crowd the ports of other tests.
  for (Socket& connection : connections) test::reset_connection(connection);
}

}  // namespace
}  // namespace tolvar
