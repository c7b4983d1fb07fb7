/*
 * Exercises the access log through real files in a temporary directory: many writers at once, a
 * rename followed by a reopen, and a path that cannot be opened. Where content matters, the test
 * waits for flush to succeed before it reads the file back.
 */
#include "lib/access_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// Strips the line ends. A file that cannot be opened yields an empty list rather than an error, so
// callers compare the content or count.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lines from many threads at once arrive whole, each thread's in its order.
TEST(AccessLog, LinesFromManyThreadsNeverMix) {
  const test::TempDir dir;
  const auto path = dir.path() / "access.log";
  constexpr int threads = 4;
  constexpr int per_thread = 2000;
  {
    AccessLog log(path.string());
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      // Takes t by value because the loop changes it while the threads run; log may be a reference
      // since the threads are joined before it is destroyed.
      writers.emplace_back([&log, t] {
        for (int i = 0; i < per_thread; ++i) {
          // Long enough that a mixed write would show.
          log.write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                    std::string(200, static_cast<char>('a' + t)) + "\n");
        }
      });
    }
    // Joining first means that the flush comes after the last write.
    for (std::thread& writer : writers) writer.join();
    ASSERT_TRUE(log.flush(10s));
  }
  const std::vector<std::string> lines = lines_of(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
  // Holds the line number due from each thread; a missing key starts at 0, the first number each
  // thread writes.
  std::map<int, int> next;
  for (const std::string& line : lines) {
    int t = -1;
    int i = -1;
    // 255 characters and the terminating NUL fit, so a run longer than the proper 200 still shows.
    char tail[256] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d %255s", &t, &i, tail), 3) << line;
    EXPECT_EQ(std::string(tail), std::string(200, static_cast<char>('a' + t))) << line;
    EXPECT_EQ(i, next[t]++) << line;
  }
}

// Rotation: lines before the reopen stay in the renamed file, later ones go
// to a new file at the path.
TEST(AccessLog, ReopenStartsANewFileAtThePath) {
  const test::TempDir dir;
  const auto path = dir.path() / "access.log";
  const auto rotated = dir.path() / "access.log.1";
  AccessLog log(path.string());
  log.write("first\n");
  ASSERT_TRUE(log.flush(5s));
  // Only the name changes: the log keeps writing to the file it has open, so "second" lands in
  // access.log.1 until reopen.
  std::filesystem::rename(path, rotated);
  log.write("second\n");
  ASSERT_TRUE(log.flush(5s));
  log.reopen();
  log.write("third\n");
  ASSERT_TRUE(log.flush(5s));
  EXPECT_EQ(lines_of(rotated), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(lines_of(path), (std::vector<std::string>{"third"}));
}

TEST(AccessLog, APathThatCannotBeOpenedThrows) {
  const test::TempDir dir;
  const std::string path = (dir.path() / "missing" / "access.log").string();
  EXPECT_THROW(AccessLog log(path), std::system_error);
  // The non-throwing probe reports the same failure as a nonzero value, and success as 0.
  EXPECT_NE(try_open_access_log(path), 0);
  EXPECT_EQ(try_open_access_log((dir.path() / "access.log").string()), 0);
}

}  // namespace
}  // namespace tolvar
