#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// A host with prehash: true has its root's tags read at start-up, says so,
// and answers with the same tags the documents' bytes give.
TEST(Prehash, TheRootIsHashedAtStartUpAndItsTagsServe) {
  test::TempDir dir;
  const std::string large(200'000, 'L');
  const auto large_path = dir.write("www/large.bin", large);
  dir.write("www/sub/small.txt", "small");
  // Older than a second: settled versions, whose tags may be remembered.
  test::set_mtime(large_path, 1'700'000'000);
  const std::uint16_t port = test::free_port();
  const std::string key = "walked:" + std::to_string(port);
  const auto config = dir.write(
      "tolvar.yaml", "hosts:\n  \"" + key + "\":\n    root: " + (dir.path() / "www").string() +
                         "\n    prehash: true\nssl: {}\n");
  // Let the change times settle too.
  std::this_thread::sleep_for(1100ms);
  const auto server = test::start_server(config, dir.path());
  ASSERT_TRUE(test::wait_until_listening(port)) << server->errors();
  ASSERT_TRUE(server->wait_for_output(key + ": Prehash done: 2 files, 200005 bytes hashed in "))
      << server->output();
  const test::Received answer =
      test::exchange(port, "HEAD /large.bin HTTP/1.1\r\nHost: " + key + "\r\n\r\n", 5s);
  EXPECT_NE(answer.bytes.find("\r\nETag: \"" + test::sha256_hex(large) + "\"\r\n"),
            std::string::npos)
      << answer.bytes;
}

}  // namespace
}  // namespace tolvar
