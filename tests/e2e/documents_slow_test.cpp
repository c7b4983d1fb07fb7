#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "lib/sha256.hpp"
#include "support/loopback_client.hpp"
#include "support/one_host_fixture.hpp"
#include "support/server_fixture.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t gib = 1024ULL * 1024 * 1024;

// A sparse file of `size` bytes with a few marks written into it, so that
// its hash depends on every part being sent from the right place.
void make_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const std::uint64_t at : {std::uint64_t{0}, size / 3, size / 2 + 7, size - 5}) {
    const std::string mark = "mark@" + std::to_string(at);
    const std::size_t length = std::min<std::uint64_t>(mark.size(), size - at);
    ASSERT_EQ(::pwrite(fd, mark.data(), length, static_cast<off_t>(at)),
              static_cast<ssize_t>(length));
  }
  ::close(fd);
}

// SHA-256 of a file, read here in large pieces.
std::string hash_of_file(const std::filesystem::path& path) {
  Sha256 digest;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count <= 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  }
  ::close(fd);
  return digest.finish_hex();
}

// One download, read as it arrives: the head, the body's size and hash.
struct Download {
  std::string head;
  std::uint64_t body_bytes = 0;
  std::string body_hash;
  bool closed = false;
};

Download download(std::uint16_t port, const std::string& target, std::chrono::seconds limit) {
  Download result;
  const Socket connection = test::connect_loopback(port);
  timeval wait{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  if (!test::send_all(connection, "GET " + target + " HTTP/1.1\r\nHost: big\r\n\r\n"))
    return result;
  Sha256 digest;
  std::vector<char> buffer(256 * 1024);
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    const ssize_t count = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
    if (count == 0) {
      result.closed = true;
      break;
    }
    if (count < 0) break;
    std::string_view piece(buffer.data(), static_cast<std::size_t>(count));
    if (result.head.find("\r\n\r\n") == std::string::npos) {
      result.head.append(piece);
      const std::size_t end = result.head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      piece = std::string_view(result.head).substr(end + 4);
      digest.update(piece);
      result.body_bytes += piece.size();
      result.head.resize(end + 4);
      continue;
    }
    digest.update(piece);
    result.body_bytes += piece.size();
  }
  result.body_hash = digest.finish_hex();
  return result;
}

class DocumentsSlowTest : public test::OneHostTest {
 protected:
  void start() { OneHostTest::start("big"); }
};

// Beyond what one sendfile call moves, and beyond 32-bit sizes.
TEST_F(DocumentsSlowTest, ATwoGibibyteFileIsServedWholeUnderItsTag) {
  const std::uint64_t size = 2 * gib + 4096 + 3;
  std::filesystem::create_directories(dir_.path() / "www");
  make_sparse_file(dir_.path() / "www/sparse.bin", size);
  start();
  const Download got = download(port_, "/sparse.bin", 120s);
  const std::string expected = hash_of_file(dir_.path() / "www/sparse.bin");
  EXPECT_EQ(got.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(got.head.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"),
            std::string::npos);
  EXPECT_NE(got.head.find("\r\nETag: \"" + expected + "\"\r\n"), std::string::npos) << got.head;
  EXPECT_EQ(got.body_bytes, size);
  EXPECT_EQ(got.body_hash, expected);
  EXPECT_TRUE(got.closed);
}

// Memory does not grow with the file: four clients downloading a 1 GiB file
// at once leave the server's resident memory far below the file's size.
TEST_F(DocumentsSlowTest, FourDownloadsOfAGibibyteFileKeepMemorySmall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory of a sanitizer build says nothing about the server";
#endif
  std::filesystem::create_directories(dir_.path() / "www");
  make_sparse_file(dir_.path() / "www/gib.bin", gib);
  start();
  std::atomic<bool> done{false};
  long peak_kib = 0;
  std::thread sampler([&] {
    while (!done) {
      peak_kib = std::max(peak_kib, test::resident_kib(server_->pid()).value_or(0));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<Download> downloads(4);
  std::vector<std::thread> clients;
  for (Download& slot : downloads) {
    clients.emplace_back([&] { slot = download(port_, "/gib.bin", 120s); });
  }
  for (std::thread& client : clients) client.join();
  done = true;
  sampler.join();
  for (const Download& got : downloads) {
    EXPECT_EQ(got.body_bytes, gib);
    EXPECT_TRUE(got.closed);
  }
  EXPECT_LT(peak_kib, 64 * 1024) << "peak resident memory in KiB";
  std::cout << "peak resident memory of the server: " << peak_kib << " KiB\n";
}

// Whether an answer has begun to arrive on the connection, without waiting.
bool answer_begun(const Socket& connection) {
  pollfd entry{connection.get(), POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

// Hashing never holds a worker: with four large documents waiting for their
// tags (as many as the port has workers), a small document is still answered
// while most of them wait.
TEST_F(DocumentsSlowTest, ASmallDocumentIsAnsweredWhileLargeOnesAreHashed) {
  std::filesystem::create_directories(dir_.path() / "www");
  for (int i = 0; i < 4; ++i) {
    make_sparse_file(dir_.path() / ("www/large" + std::to_string(i) + ".bin"), gib + i);
  }
  dir_.write("www/small.txt", "small");
  start();
  std::vector<Socket> heads;
  for (int i = 0; i < 4; ++i) {
    heads.push_back(test::connect_loopback(port_));
    ASSERT_TRUE(test::send_all(
        heads.back(), "HEAD /large" + std::to_string(i) + ".bin HTTP/1.1\r\nHost: big\r\n\r\n"));
  }
  const test::Received small =
      test::exchange(port_, "GET /small.txt HTTP/1.1\r\nHost: big\r\n\r\n", 30s);
  int still_hashing = 0;
  for (const Socket& head : heads) still_hashing += answer_begun(head) ? 0 : 1;
  EXPECT_EQ(test::split_response(small.bytes).body, "small");
  // One large file is read at a time: at least three were still waiting.
  EXPECT_GE(still_hashing, 3);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const test::Received answer = test::read_until_close(heads[static_cast<std::size_t>(i)], 120s);
    const std::string tag = hash_of_file(dir_.path() / ("www/large" + std::to_string(i) + ".bin"));
    EXPECT_EQ(answer.bytes.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(answer.bytes.find("\r\nETag: \"" + tag + "\"\r\n"), std::string::npos)
        << answer.bytes;
  }
}

}  // namespace
}  // namespace tolvar
