#include "log/log_writer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// A sink that records what it was given and from which threads, and that
// can be held shut: while closed, a call waits inside the sink (as a write
// into a full pipe does) until it is opened.
class RecordingSink {
 public:
  LogSink sink() {
    return [this](std::string_view bytes) { take(bytes); };
  }

  void close() {
    const std::lock_guard<std::mutex> guard(mutex_);
    open_ = false;
  }
  void open() {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits until a call waits in the closed sink.
  bool wait_until_held(std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_; });
  }

  std::string text() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return text_;
  }
  std::vector<std::string> calls() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return calls_;
  }
  std::size_t thread_count() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return threads_.size();
  }

 private:
  void take(std::string_view bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    if (!open_) {
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      held_ = false;
    }
    text_.append(bytes);
    calls_.emplace_back(bytes);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool held_ = false;
  std::string text_;
  std::vector<std::string> calls_;
  std::set<std::thread::id> threads_;
};

std::string notice(std::uint64_t dropped) {
  return std::to_string(dropped) + " log lines dropped\n";
}

// A line of exactly ten bytes: "line NNNN\n".
std::string line(int number) {
  std::string text = std::to_string(number);
  text.insert(0, 4 - text.size(), '0');
  return "line " + text + "\n";
}

TEST(LogWriter, WritesLinesInTheirOrder) {
  RecordingSink recorded;
  std::string expected;
  {
    LogWriter writer(1 << 20, recorded.sink(), notice);
    for (int i = 0; i < 2000; ++i) {
      EXPECT_TRUE(writer.push(line(i)));
      expected += line(i);
    }
    ASSERT_TRUE(writer.flush(5s));
    EXPECT_EQ(recorded.text(), expected);
  }
  EXPECT_EQ(recorded.thread_count(), 1u) << "only the writer thread writes";
}

TEST(LogWriter, LinesOfManyThreadsStayWholeAndInTheOrderOfEachThread) {
  RecordingSink recorded;
  constexpr int threads = 4;
  constexpr int lines_per_thread = 1000;
  {
    LogWriter writer(1 << 20, recorded.sink(), notice);
    std::vector<std::thread> producers;
    for (int t = 0; t < threads; ++t) {
      producers.emplace_back([&writer, t] {
        const std::string padding(100, static_cast<char>('a' + t));
        for (int i = 0; i < lines_per_thread; ++i) {
          writer.push(std::to_string(t) + " " + std::to_string(i) + " " + padding + "\n");
        }
      });
    }
    for (std::thread& producer : producers) producer.join();
    ASSERT_TRUE(writer.flush(5s));
  }
  for (const std::string& call : recorded.calls()) {
    ASSERT_FALSE(call.empty());
    EXPECT_EQ(call.back(), '\n') << "a write ends inside a line";
  }
  std::vector<int> next(threads, 0);
  std::istringstream lines(recorded.text());
  std::string text;
  int count = 0;
  while (std::getline(lines, text)) {
    ++count;
    std::istringstream fields(text);
    int t = -1;
    int i = -1;
    std::string padding;
    fields >> t >> i >> padding;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads);
    EXPECT_EQ(i, next[t]) << "line out of order: " << text;
    next[t] = i + 1;
    EXPECT_EQ(padding, std::string(100, static_cast<char>('a' + t))) << "torn line: " << text;
  }
  EXPECT_EQ(count, threads * lines_per_thread);
}

// While the output takes nothing, the queue fills up to its bound; further
// lines are dropped and counted. Once the writer has written everything
// queued, it writes the count where the lost lines would have been.
TEST(LogWriter, DropsLinesBeyondTheBoundAndReportsTheirCountOnceCaughtUp) {
  RecordingSink recorded;
  LogWriter writer(100, recorded.sink(), notice);
  recorded.close();
  ASSERT_TRUE(writer.push(line(0)));
  ASSERT_TRUE(recorded.wait_until_held());
  // The line being written counts: nine more fit in 100 bytes.
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(writer.push(line(i))) << i;
  for (int i = 10; i < 15; ++i) EXPECT_FALSE(writer.push(line(i))) << i;
  EXPECT_FALSE(writer.flush(50ms)) << "nothing can be written yet";
  recorded.open();
  ASSERT_TRUE(writer.flush(5s));
  std::string first_round;
  for (int i = 0; i < 10; ++i) first_round += line(i);
  first_round += "5 log lines dropped\n";
  EXPECT_EQ(recorded.text(), first_round);

  // The count starts anew after each notice.
  recorded.close();
  ASSERT_TRUE(writer.push(line(20)));
  ASSERT_TRUE(recorded.wait_until_held());
  for (int i = 21; i < 30; ++i) EXPECT_TRUE(writer.push(line(i))) << i;
  for (int i = 30; i < 33; ++i) EXPECT_FALSE(writer.push(line(i))) << i;
  recorded.open();
  ASSERT_TRUE(writer.flush(5s));
  std::string second_round;
  for (int i = 20; i < 30; ++i) second_round += line(i);
  second_round += "3 log lines dropped\n";
  EXPECT_EQ(recorded.text(), first_round + second_round);
}

// Lines queued after the drops, while the writer was busy, come before the
// notice: it follows only once the queue is empty.
TEST(LogWriter, TheNoticeWaitsUntilTheQueueIsEmpty) {
  RecordingSink recorded;
  LogWriter writer(30, recorded.sink(), notice);
  recorded.close();
  ASSERT_TRUE(writer.push(line(0)));
  ASSERT_TRUE(recorded.wait_until_held());
  EXPECT_TRUE(writer.push(line(1)));
  EXPECT_TRUE(writer.push(line(2)));
  EXPECT_FALSE(writer.push(line(3)));
  recorded.open();
  ASSERT_TRUE(writer.flush(5s));
  EXPECT_EQ(recorded.text(), line(0) + line(1) + line(2) + "1 log lines dropped\n");
}

TEST(LogWriter, AnEmptyNoticeWritesNothingAndTheCountStartsAnew) {
  RecordingSink recorded;
  std::vector<std::uint64_t> counts;
  LogWriter writer(10, recorded.sink(), [&](std::uint64_t dropped) {
    counts.push_back(dropped);
    return std::string();
  });
  recorded.close();
  ASSERT_TRUE(writer.push(line(0)));
  ASSERT_TRUE(recorded.wait_until_held());
  EXPECT_FALSE(writer.push(line(1)));
  EXPECT_FALSE(writer.push(line(2)));
  recorded.open();
  ASSERT_TRUE(writer.flush(5s));
  EXPECT_EQ(recorded.text(), line(0));
  EXPECT_EQ(counts, std::vector<std::uint64_t>{2});
}

TEST(LogWriter, ALineLargerThanTheBoundIsWrittenWhenTheQueueIsEmpty) {
  RecordingSink recorded;
  LogWriter writer(10, recorded.sink(), notice);
  const std::string big(1000, 'x');
  EXPECT_TRUE(writer.push(big + "\n"));
  ASSERT_TRUE(writer.flush(5s));
  EXPECT_EQ(recorded.text(), big + "\n");
}

// The threads that log never wait for the output: with the sink held shut
// for good, a great many lines are queued or dropped at once.
TEST(LogWriter, PushNeverWaitsForTheOutput) {
  RecordingSink recorded;
  LogWriter writer(64 * 1024, recorded.sink(), notice);
  recorded.close();
  ASSERT_TRUE(writer.push(line(0)));
  ASSERT_TRUE(recorded.wait_until_held());
  const auto start = std::chrono::steady_clock::now();
  int accepted = 0;
  for (int i = 0; i < 100000; ++i) accepted += writer.push(line(i % 10000)) ? 1 : 0;
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);
  EXPECT_EQ(accepted, 64 * 1024 / 10 - 1);
  EXPECT_FALSE(writer.flush(10ms));
  recorded.open();
  ASSERT_TRUE(writer.flush(5s));
  const std::string text = recorded.text();
  EXPECT_TRUE(text.ends_with("\n" + std::to_string(100000 - accepted) + " log lines dropped\n"))
      << text.substr(text.size() > 100 ? text.size() - 100 : 0);
}

TEST(LogWriter, EndingTheWriterWritesWhatIsQueued) {
  RecordingSink recorded;
  std::string expected;
  {
    LogWriter writer(1 << 20, recorded.sink(), notice);
    recorded.close();
    writer.push(line(0));
    ASSERT_TRUE(recorded.wait_until_held());
    for (int i = 1; i < 100; ++i) {
      writer.push(line(i));
    }
    for (int i = 0; i < 100; ++i) expected += line(i);
    recorded.open();
  }
  EXPECT_EQ(recorded.text(), expected);
}

TEST(LogWriter, FlushWithNothingQueuedReturnsAtOnce) {
  RecordingSink recorded;
  LogWriter writer(100, recorded.sink(), notice);
  EXPECT_TRUE(writer.flush(0ms));
  EXPECT_EQ(recorded.text(), "");
}

}  // namespace
}  // namespace tolvar
