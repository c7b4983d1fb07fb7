#include "log/access_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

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
      writers.emplace_back([&log, t] {
        for (int i = 0; i < per_thread; ++i) {
          // Long enough that a mixed write would show.
          log.write("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                    std::string(200, static_cast<char>('a' + t)) + "\n");
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    ASSERT_TRUE(log.flush(10s));
  }
  const std::vector<std::string> lines = lines_of(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * per_thread));
  std::map<int, int> next;
  for (const std::string& line : lines) {
    int t = -1;
    int i = -1;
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
  std::filesystem::rename(path, rotated);
  log.write("second\n");
  ASSERT_TRUE(log.flush(5s));
  log.reopen();
  log.write("third\n");
  ASSERT_TRUE(log.flush(5s));
  EXPECT_EQ(lines_of(rotated), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(lines_of(path), (std::vector<std::string>{"third"}));
}

// A file on a disk with `room` bytes left, which takes at most three bytes
// a write (so every line needs several) and fails a write `interruptions`
// times with EINTR before it takes anything.
struct TightFile {
  std::string content;
  std::size_t room = 0;
  int interruptions = 0;

  long write(std::string_view bytes) {
    if (interruptions > 0) {
      --interruptions;
      errno = EINTR;
      return -1;
    }
    if (room == 0) {
      errno = ENOSPC;
      return -1;
    }
    const std::size_t taken = std::min({bytes.size(), room, std::size_t{3}});
    content.append(bytes.substr(0, taken));
    room -= taken;
    return static_cast<long>(taken);
  }
};

// Each line the file shows starts at a line's beginning, whatever was cut
// before it; a cut line counts as lost once.
TEST(AccessLog, AfterAShortWriteTheNextLineStartsClean) {
  struct Batch {
    std::string bytes;
    std::size_t room;  // what the disk takes during this batch
    std::uint64_t lost;
    int interruptions = 0;
  };
  const struct {
    std::string name;
    std::vector<Batch> batches;
    std::string content;
  } cases[] = {
      {"everything fits", {{"aaaa\nbb\n", 100, 0}, {"c\n", 100, 0}}, "aaaa\nbb\nc\n"},
      {"interrupted writes resume", {{"aaaa\nbb\n", 100, 0, 2}}, "aaaa\nbb\n"},
      {"a line cut in its middle is ended before the next",
       {{"aaaa\nbbbb\n", 7, 1}, {"cc\n", 100, 0}},
       "aaaa\nbb\ncc\n"},
      {"a line without its line end", {{"aaaa\n", 4, 1}, {"b\n", 100, 0}}, "aaaa\nb\n"},
      {"a cut between lines needs no end", {{"aa\nbb\ncc\n", 3, 2}, {"d\n", 100, 0}}, "aa\nd\n"},
      {"a full disk loses whole batches until there is room",
       {{"aaaa\n", 2, 1}, {"b\nc\n", 0, 2}, {"d\n", 100, 0}},
       "aa\nd\n"},
      {"room for the line end alone",
       {{"aaaa\n", 2, 1}, {"bb\n", 1, 1}, {"c\n", 100, 0}},
       "aa\nc\n"},
      {"a cut line ended, the next cut again",
       {{"aaaa\n", 2, 1}, {"bbbb\n", 3, 1}, {"c\n", 100, 0}},
       "aa\nbb\nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TightFile file;
    bool mid_line = false;
    for (std::size_t i = 0; i < c.batches.size(); ++i) {
      SCOPED_TRACE(i);
      const Batch& batch = c.batches[i];
      file.room = batch.room;
      file.interruptions = batch.interruptions;
      EXPECT_EQ(write_lines([&file](std::string_view bytes) { return file.write(bytes); },
                            batch.bytes, mid_line),
                batch.lost);
    }
    EXPECT_EQ(file.content, c.content);
    EXPECT_FALSE(mid_line);
  }
}

// The counts of the warnings "Access log: N lines dropped (...)" in `output`.
std::vector<std::uint64_t> dropped_counts(const std::string& output) {
  std::vector<std::uint64_t> counts;
  for (const std::string& message : test::log_messages(output)) {
    constexpr std::string_view prefix = "Access log: ";
    if (!message.starts_with(prefix)) continue;
    EXPECT_TRUE(message.ends_with(" lines dropped (the file cannot be written)")) << message;
    counts.push_back(std::stoull(message.substr(prefix.size())));
  }
  return counts;
}

std::uint64_t sum(const std::vector<std::uint64_t>& counts) {
  std::uint64_t total = 0;
  for (const std::uint64_t count : counts) total += count;
  return total;
}

// Every write to /dev/full fails as on a full disk. Every lost line is
// told, once the interval has passed without a new loss, and at the end.
TEST(AccessLog, EveryLostLineIsReportedOnce) {
  constexpr auto interval = 1s;
  test::StdoutCapture capture;
  std::string after_interval;
  {
    AccessLog log("/dev/full", max_queued_access_log_bytes, interval);
    log.write("first\n");
    ASSERT_TRUE(log.flush(5s));
    for (int i = 0; i < 5; ++i) log.write("line " + std::to_string(i) + "\n");
    ASSERT_TRUE(log.flush(5s));
    // No loss since: the flush after the interval still tells the five.
    std::this_thread::sleep_for(interval + 200ms);
    ASSERT_TRUE(log.flush(5s));
    after_interval = capture.text();
    log.write("last one\n");
    log.write("last two\n");
  }
  const std::string output = capture.stop();
  EXPECT_EQ(sum(dropped_counts(after_interval)), 6U) << after_interval;
  // The end tells the two lost since.
  const std::vector<std::uint64_t> counts = dropped_counts(output);
  EXPECT_EQ(sum(counts), 8U) << output;
  EXPECT_LE(counts.size(), 3U) << output;
}

TEST(AccessLog, APathThatCannotBeOpenedThrows) {
  const test::TempDir dir;
  const std::string path = (dir.path() / "missing" / "access.log").string();
  EXPECT_THROW(AccessLog log(path), std::system_error);
}

}  // namespace
}  // namespace tolvar
