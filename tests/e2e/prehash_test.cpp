#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "support/loopback_client.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// Lines of the log at `level` whose message is `message`.
std::size_t logged(const std::string& output, const std::string& level,
                   const std::string& message) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    std::string_view line(output.data() + start, end - start);
    // Warnings come in colour.
    if (line.starts_with("\x1b[33m") && line.ends_with("\x1b[0m")) {
      line = line.substr(5, line.size() - 9);
    }
    if (line.starts_with("[" + level + "] ") && line.ends_with("]: " + message)) ++count;
    start = end + 1;
  }
  return count;
}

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

// A host with prehash: true on a root of two settled files, with a tag
// store; tests start and restart it.
class TagStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    large_path_ = dir_.write("www/large.bin", large_);
    small_path_ = dir_.write("www/small.txt", "small");
    test::set_mtime(large_path_, 1'700'000'000);
    test::set_mtime(small_path_, 1'700'000'000);
    port_ = test::free_port();
    key_ = "kept:" + std::to_string(port_);
    store_ = (dir_.path() / "state" / "tags").string();
    std::filesystem::create_directory(dir_.path() / "state");
    config_ = dir_.write(
        "tolvar.yaml", "hosts:\n  \"" + key_ + "\":\n    root: " + (dir_.path() / "www").string() +
                           "\n    prehash: true\nssl: {}\ntag_store: " + store_ + "\n");
    // Let the change times settle, so the tags are kept.
    std::this_thread::sleep_for(1100ms);
  }

  std::unique_ptr<test::ServerProcess> start() {
    auto server = test::start_server(config_, dir_.path());
    EXPECT_TRUE(test::wait_until_listening(port_)) << server->errors();
    return server;
  }

  std::string head_etag() {
    const test::Received answer =
        test::exchange(port_, "HEAD /large.bin HTTP/1.1\r\nHost: " + key_ + "\r\n\r\n", 5s);
    const std::size_t start = answer.bytes.find("\r\nETag: ");
    if (start == std::string::npos) return answer.bytes;
    return answer.bytes.substr(start + 8, answer.bytes.find("\r\n", start + 2) - start - 8);
  }

  std::string done() const { return key_ + ": Prehash done: "; }

  test::TempDir dir_;
  const std::string large_ = std::string(200'000, 'L');
  std::filesystem::path large_path_;
  std::filesystem::path small_path_;
  std::uint16_t port_ = 0;
  std::string key_;
  std::string store_;
  std::filesystem::path config_;
};

// A node that restarts hashes only what changed: the tags of the walk are
// written when it ends and when the server stops, and read at start-up.
TEST_F(TagStoreTest, TagsOfAStoppedServerServeItsNextStart) {
  {
    const auto server = start();
    ASSERT_TRUE(server->wait_for_output(done() + "2 files, 200005 bytes hashed in "))
        << server->output();
    ASSERT_TRUE(server->wait_for_output("Tag store: 2 tags written to " + store_))
        << server->output();
    EXPECT_EQ(test::read_file(store_).substr(0, 14), "tolvar-tags 1\n");
    EXPECT_EQ(logged(server->output(), "info",
                     "Tag store: " + store_ + " does not exist yet, no tags read"),
              1U)
        << server->output();
    ASSERT_EQ(::kill(server->pid(), SIGTERM), 0);
    ASSERT_EQ(server->wait_for_exit(10s), 0);
    // Once at the walk's end, once at the stop.
    EXPECT_EQ(logged(server->output(), "info", "Tag store: 2 tags written to " + store_), 2U);
  }
  const auto server = start();
  ASSERT_TRUE(server->wait_for_output(done())) << server->output();
  EXPECT_EQ(logged(server->output(), "info", "Tag store: 2 tags read from " + store_), 1U)
      << server->output();
  EXPECT_TRUE(server->wait_for_output(done() + "0 files, 0 bytes hashed in ")) << server->output();
  EXPECT_EQ(head_etag(), "\"" + test::sha256_hex(large_) + "\"");
}

// A store that cannot be used is not fatal: the server starts without its
// tags and says why; a tag whose file has changed since is not used.
TEST_F(TagStoreTest, AStoreThatCannotBeUsedLeavesTheServerHashingAnew) {
  struct stat status {};
  ASSERT_EQ(::stat(large_path_.c_str(), &status), 0);
  // The large file's identity, but another change time: a stale version.
  const std::string stale_key =
      std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + " " +
      std::to_string(status.st_size) + " " +
      std::to_string(status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec) + " " +
      std::to_string(status.st_ctim.tv_sec * 1'000'000'000LL + status.st_ctim.tv_nsec - 1);
  const std::string wrong_hash(64, 'f');
  const struct {
    std::string name;
    std::string content;
    std::string level;  // of what start-up says about the store
    std::string message;
  } cases[] = {
      {"another version", "tolvar-tags 9\n", "warning",
       "Tag store ignored: " + store_ + ": line 1: not \"tolvar-tags 1\""},
      {"a malformed tag", "tolvar-tags 1\n" + stale_key + " " + wrong_hash.substr(1) + "\n",
       "warning",
       "Tag store ignored: " + store_ +
           ": line 2: the hash is not 64 lower-case hexadecimal digits"},
      {"a tag of an older version", "tolvar-tags 1\n" + stale_key + " " + wrong_hash + "\n", "info",
       "Tag store: 1 tags read from " + store_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("state/tags", c.content);
    const auto server = start();
    ASSERT_TRUE(server->wait_for_output(done() + "2 files, 200005 bytes hashed in "))
        << server->output();
    EXPECT_EQ(logged(server->output(), c.level, c.message), 1U) << server->output();
    EXPECT_EQ(head_etag(), "\"" + test::sha256_hex(large_) + "\"");
    EXPECT_EQ(server->errors(), "");
    server->kill();
  }
}

}  // namespace
}  // namespace tolvar
