/*
 * Runs real thread pools and checks them mostly through the debug lines they print. Typically a
 * test starts a StdoutCapture, lets a pool live and die in an inner block, then stops the capture
 * and compares counts and positions of messages. That order matters: the shutdown lines come from
 * the pool's destructor, and values the jobs write to locals are read only once the destructor has
 * waited for the workers. One test holds a job at a Gate instead, to look at a shutdown halfway
 * through.
 */
#include "core/thread_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "log/log.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

// The pool's lines are debug lines: this test program runs at level debug.
// The level is settled by the first log statement, so the command line is
// given before main.
const bool debug_level_requested = test::use_debug_log_level();

using test::log_messages;
using test::StdoutCapture;

// A gate a job waits at until the test opens it.
class Gate {
 public:
  // Opening is one-way: nothing resets the flag, so a waiter that arrives later passes at once.
  // The flag changes under the mutex, so a waiter between its check and its sleep cannot miss the
  // notification.
  void open() {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  // Waits at most `limit`; true when the gate opened.
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a predicate the result is the flag's value at the end, so a gate opened right at the
    // limit still counts as open.
    return changed_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Gives the index of the first match, or -1 when the message is absent. Since -1 is below every
// index, an order check means something only together with a check that the message exists.
std::ptrdiff_t position_of(const std::vector<std::string>& messages, const std::string& message) {
  const auto found = std::find(messages.begin(), messages.end(), message);
  return found == messages.end() ? -1 : found - messages.begin();
}

std::size_t count_of(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

// Polls `output` until it holds `text`, at most 5 seconds.
bool wait_for_text(const StdoutCapture& capture, const std::string& text) {
  // 500 rounds of 10 ms make up the limit; the capture goes on while its text is read.
  for (int round = 0; round < 500; ++round) {
    if (capture.text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(ThreadPoolTest, RunsAtDebugLevel) {
  ASSERT_TRUE(log_enabled(Severity::debug));
  EXPECT_TRUE(log_enabled(Severity::debug)) << "the pool's log lines are checked at level debug";
}

TEST(ThreadPoolTest, SizeZeroIsRefused) {
  // FAIL() leaves the test at once. An exception of another type is not caught here, and
  // GoogleTest reports it as a failure.
  try {
    ThreadPool pool(0);
    FAIL() << "a pool of size 0 was made";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "assertion failed: size > 0");
  }
}

TEST(ThreadPoolTest, JobsRunInQueueOrderBeforeTerminate) {
  constexpr int job_count = 20;
  // Needs no lock: the single worker is the only writer, and the test reads it after the pool is
  // gone.
  std::vector<int> order;
  StdoutCapture capture;
  {
    ThreadPool pool(1);
    for (int i = 0; i < job_count; ++i) {
      // Each job owns a move-only value.
      pool.execute([&order, value = std::make_unique<int>(i)] { order.push_back(*value); });
    }
  }
  const std::vector<std::string> messages = log_messages(capture.stop());

  std::vector<int> expected(job_count);
  for (int i = 0; i < job_count; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, expected);

  EXPECT_EQ(count_of(messages, "Worker got a new job, id: 0"), static_cast<std::size_t>(job_count));
  // Searches from the back, because every job logs the same text and the last one is wanted.
  const auto last_job =
      std::find(messages.rbegin(), messages.rend(), "Worker got a new job, id: 0");
  const auto terminate = position_of(messages, "Worker was told to terminate, id: 0");
  // Without a match the index computed below would be -1 and pass as smaller.
  ASSERT_NE(last_job, messages.rend());
  ASSERT_GE(terminate, 0);
  // Turns the reverse iterator into a forward index: with 25 messages and the match at index 19,
  // rend() - last_job is 20, less 1 is 19.
  EXPECT_LT(messages.rend() - last_job - 1, terminate);
}

TEST(ThreadPoolTest, EveryQueuedJobRunsBeforeTheWorkersEnd) {
  constexpr int job_count = 200;
  std::atomic<int> runs{0};
  {
    ThreadPool pool(4);
    // Far more jobs than workers, so many are likely still queued when the block ends; the count
    // is full only if the destructor lets the queue drain.
    for (int i = 0; i < job_count; ++i) pool.execute([&runs] { runs.fetch_add(1); });
  }
  EXPECT_EQ(runs.load(), job_count);
}

TEST(ThreadPoolTest, ShutdownOfIdleWorkersLogsEveryLineInOrder) {
  StdoutCapture capture;
  { ThreadPool pool(3); }
  const std::vector<std::string> messages = log_messages(capture.stop());

  const auto sending = position_of(messages, "Sending terminate message to all workers.");
  const auto shutting_all = position_of(messages, "Shutting down all workers.");
  ASSERT_GE(sending, 0);
  EXPECT_GT(shutting_all, sending);
  // Starting from the general line makes worker 0 come after it, and each later worker after the
  // one before.
  std::ptrdiff_t previous = shutting_all;
  for (int id = 0; id < 3; ++id) {
    SCOPED_TRACE("worker " + std::to_string(id));
    const std::string shutting = "Shutting down worker: " + std::to_string(id);
    const std::string told = "Worker was told to terminate, id: " + std::to_string(id);
    EXPECT_EQ(count_of(messages, shutting), 1U);
    EXPECT_EQ(count_of(messages, told), 1U);
    const auto shutting_at = position_of(messages, shutting);
    EXPECT_GT(shutting_at, previous);
    previous = shutting_at;
    // Worker `id` was waited for, so it ended before the next one's turn.
    const std::string next = "Shutting down worker: " + std::to_string(id + 1);
    // The last worker has no successor to compare with. The "told" line is not compared with the
    // worker's own "Shutting down" line, as an idle worker may end before its turn.
    if (id < 2) {
      EXPECT_LT(position_of(messages, told), position_of(messages, next));
    }
  }
  // Two general lines plus two for each of the three workers, so an extra line fails the test too.
  EXPECT_EQ(messages.size(), 8U);
}

TEST(ThreadPoolTest, BlockedJobHoldsShutdownAtItsWorkersTurn) {
  // Both gates are declared before the pool, so they outlive the job that refers to them.
  Gate started;
  Gate release;
  std::atomic<bool> destroyed{false};
  StdoutCapture capture;
  auto pool = std::make_unique<ThreadPool>(3);
  pool->execute([&] {
    started.open();
    release.wait();
  });
  // Kept for later instead of asserted: an early return here would destroy the pool while its job
  // still waits at the closed gate.
  const bool job_started = started.wait_for(std::chrono::seconds(5));

  // Which worker took the job shows in the log.
  std::string blocked_id;
  for (const std::string& message : log_messages(capture.text())) {
    const std::string prefix = "Worker got a new job, id: ";
    if (message.starts_with(prefix)) blocked_id = message.substr(prefix.size());
  }
  // Destroying the pool blocks until the job is released, so it runs on a thread of its own while
  // the test watches.
  std::thread destroyer([&] {
    pool.reset();
    destroyed = true;
  });
  const bool reached_turn = wait_for_text(capture, "Shutting down worker: " + blocked_id);
  // The other workers end, but the shutdown waits at the blocked worker.
  const bool others_ended = [&] {
    for (int id = 0; id < 3; ++id) {
      if (std::to_string(id) == blocked_id) continue;
      if (!wait_for_text(capture, "Worker was told to terminate, id: " + std::to_string(id))) {
        return false;
      }
    }
    return true;
  }();
  // The snapshot must be taken before the gate opens; afterwards the remaining lines could appear
  // in it.
  const std::vector<std::string> held = log_messages(capture.text());
  const bool destroyed_while_held = destroyed.load();

  release.open();
  destroyer.join();
  const std::vector<std::string> messages = log_messages(capture.stop());

  ASSERT_TRUE(job_started);
  ASSERT_FALSE(blocked_id.empty());
  EXPECT_TRUE(reached_turn);
  EXPECT_TRUE(others_ended);
  EXPECT_FALSE(destroyed_while_held);
  // Only workers after the blocked one must be untouched: for id 0 that is 1 and 2, for id 2 there
  // is none to check.
  for (int id = std::stoi(blocked_id) + 1; id < 3; ++id) {
    SCOPED_TRACE("worker " + std::to_string(id));
    EXPECT_EQ(position_of(held, "Shutting down worker: " + std::to_string(id)), -1);
  }
  EXPECT_EQ(position_of(held, "Worker was told to terminate, id: " + blocked_id), -1);
  EXPECT_TRUE(destroyed.load());
  // Released, the worker ends and the shutdown goes on to the last worker.
  EXPECT_GT(position_of(messages, "Worker was told to terminate, id: " + blocked_id),
            position_of(messages, "Shutting down worker: " + blocked_id));
  EXPECT_GE(position_of(messages, "Shutting down worker: 2"), 0);
}

TEST(ThreadPoolTest, TwoPoolsBothNumberFromZero) {
  StdoutCapture capture;
  {
    ThreadPool first(1);
    ThreadPool second(1);
    first.execute([] {});
    second.execute([] {});
  }
  const std::vector<std::string> messages = log_messages(capture.stop());
  EXPECT_EQ(count_of(messages, "Worker got a new job, id: 0"), 2U);
  EXPECT_EQ(count_of(messages, "Worker was told to terminate, id: 0"), 2U);
  // Each pool has a worker 0, so each text appears once per pool.
  EXPECT_EQ(count_of(messages, "Shutting down worker: 0"), 2U);
}

TEST(ThreadPoolTest, JobThatThrowsLeavesItsWorkerServing) {
  std::atomic<bool> later_job_ran{false};
  {
    ThreadPool pool(1);
    // With one worker, the second job can run only if that same worker survives the exception.
    pool.execute([] { throw std::runtime_error("job failure"); });
    pool.execute([&later_job_ran] { later_job_ran = true; });
  }
  EXPECT_TRUE(later_job_ran.load());
}

TEST(ThreadPoolTest, WorkersHaveTheirStackSizeAndNoName) {
  std::size_t stack_size = 0;
  std::string name;
  {
    ThreadPool pool(1);
    pool.execute([&] {
      pthread_attr_t attributes;
      // On failure stack_size stays 0 and the check below fails. On success the attributes hold
      // resources that must be destroyed.
      if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, &stack_size);
        pthread_attr_destroy(&attributes);
      }
      // Linux thread names take at most 16 bytes with their terminator, so 32 are enough.
      char buffer[32] = {};
      pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
      name = buffer;
    });
  }
  EXPECT_EQ(stack_size, 2U * 1024 * 1024);
  // An unnamed thread carries the program's name.
  char own[32] = {};
  pthread_getname_np(pthread_self(), own, sizeof(own));
  EXPECT_EQ(name, own);
}

}  // namespace
}  // namespace tolvar
