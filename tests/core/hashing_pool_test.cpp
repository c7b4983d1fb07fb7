#include "core/hashing_pool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "lib/limits.hpp"
#include "support/counting_file_system.hpp"
#include "support/server_fixture.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_support.hpp"

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// Holds every reading at its first read until opened; each wait is bounded.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return open_; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `count` reads have reached the gate, at most `limit`.
  bool wait_arrivals(int count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

struct Delivery {
  std::string label;
  std::string path;
  std::string hash;
  int error = 0;
  bool descriptor_open = false;
};

// Collects what the pool tells its waiters, in order.
class Deliveries {
 public:
  class Waiter final : public TagWaiter {
   public:
    Waiter(Deliveries& to, std::string label) : to_(to), label_(std::move(label)) {}
    void tag_ready(HashedDocument document) override {
      to_.add({label_, document.path, document.hash, document.error, bool(document.file)});
    }

   private:
    Deliveries& to_;
    std::string label_;
  };

  void add(Delivery delivery) {
    const std::lock_guard lock(mutex_);
    got_.push_back(std::move(delivery));
    changed_.notify_all();
  }
  std::vector<Delivery> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return got_.size() >= count; });
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Delivery> got_;
};

class HashingPoolTest : public testing::Test {
 protected:
  HashingPoolTest() {
    // Changed a day ago by the files' clock: every version is settled.
    files.set_changed(std::chrono::system_clock::now() - 24h);
  }

  // A job for the file at `path` as a request would hand it over: opened,
  // with its status; `label` names the waiter.
  TagJob job(const std::filesystem::path& path, const std::string& label) {
    TagJob made;
    int error = 0;
    made.request.path = path.string();
    made.request.file = files.open(path.string(), error);
    EXPECT_TRUE(made.request.file) << path;
    EXPECT_TRUE(files.status(made.request.file.get(), made.request.status, error));
    made.waiter = std::make_unique<Deliveries::Waiter>(delivered, label);
    return made;
  }

  void hold_readings() {
    files.on_read([this] { gate.pass(); });
  }

  test::TempDir dir;
  test::CountingFileSystem files;
  EtagCache cache{64};
  Gate gate;
  Deliveries delivered;
};

TEST_F(HashingPoolTest, OneReadingServesEveryRequestForTheFileAndIsRemembered) {
  const auto page = dir.write("page.bin", std::string(100'000, 'p'));
  hold_readings();
  HashingPool pool(2, {8}, cache, files);
  TagJob first = job(page, "first");
  const FileKey key = first.request.status.key;
  ASSERT_TRUE(pool.try_submit(first));
  ASSERT_TRUE(gate.wait_arrivals(1));
  // The reading runs: requests for the very version it reads join it.
  for (const std::string label : {"second", "third"}) {
    TagJob more = job(page, label);
    ASSERT_TRUE(pool.try_submit(more));
  }
  gate.open();
  const std::vector<Delivery> got = delivered.wait_for(3);
  ASSERT_EQ(got.size(), 3U);
  const std::string expected = test::sha256_hex(std::string(100'000, 'p'));
  for (const Delivery& d : got) {
    SCOPED_TRACE(d.label);
    EXPECT_EQ(d.hash, expected);
    EXPECT_EQ(d.error, 0);
    EXPECT_EQ(d.path, page.string());
    // Each request is answered from the descriptor it opened.
    EXPECT_TRUE(d.descriptor_open);
  }
  pool.wait_idle();
  EXPECT_EQ(pool.counts().readings, 1U);
  EXPECT_EQ(cache.find(key), expected);

  // Known now: a late request gets the tag at once, without a reading.
  TagJob late = job(page, "late");
  ASSERT_TRUE(pool.try_submit(late));
  EXPECT_EQ(delivered.wait_for(4).back().label, "late");
  pool.wait_idle();
  EXPECT_EQ(pool.counts().readings, 1U);
}

// Requests for a file whose reading has not started share it, whatever
// version each saw: the reading starts from the file as it is then.
TEST_F(HashingPoolTest, RequestsForAWaitingFileShareItsReading) {
  const auto blocker = dir.write("blocker.bin", std::string(70'000, 'b'));
  const auto page = dir.write("page.bin", std::string(70'000, 'o'));
  hold_readings();
  HashingPool pool(1, {8}, cache, files);
  TagJob hold = job(blocker, "blocker");
  ASSERT_TRUE(pool.try_submit(hold));
  ASSERT_TRUE(gate.wait_arrivals(1));
  TagJob before = job(page, "before the change");
  ASSERT_TRUE(pool.try_submit(before));
  // Written in place: same file, another version.
  const std::string now_content(70'000, 'n');
  dir.write("page.bin", now_content);
  TagJob after = job(page, "after the change");
  ASSERT_TRUE(pool.try_submit(after));
  gate.open();
  const std::vector<Delivery> got = delivered.wait_for(3);
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[1].hash, test::sha256_hex(now_content));
  EXPECT_EQ(got[2].hash, test::sha256_hex(now_content));
  pool.wait_idle();
  EXPECT_EQ(pool.counts().readings, 2U);
}

TEST_F(HashingPoolTest, AFullQueueRefusesNewFilesButNotRequestsForAWaitingOne) {
  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 4; ++i) {
    paths.push_back(dir.write("f" + std::to_string(i), std::string(70'000 + i, 'x')));
  }
  hold_readings();
  HashingPool pool(1, {2}, cache, files);
  TagJob running = job(paths[0], "running");
  ASSERT_TRUE(pool.try_submit(running));
  ASSERT_TRUE(gate.wait_arrivals(1));
  TagJob one = job(paths[1], "queued one");
  TagJob two = job(paths[2], "queued two");
  ASSERT_TRUE(pool.try_submit(one));
  ASSERT_TRUE(pool.try_submit(two));
  EXPECT_EQ(pool.counts().queued, 2U);

  TagJob refused = job(paths[3], "refused");
  EXPECT_FALSE(pool.try_submit(refused));
  // A refused job is left whole with its caller.
  EXPECT_TRUE(refused.request.file);
  EXPECT_NE(refused.waiter, nullptr);

  TagJob joins = job(paths[1], "joins queued one");
  EXPECT_TRUE(pool.try_submit(joins));

  gate.open();
  const std::vector<Delivery> got = delivered.wait_for(4);
  ASSERT_EQ(got.size(), 4U);
  for (const Delivery& d : got) EXPECT_NE(d.label, "refused");
  pool.wait_idle();
  EXPECT_EQ(pool.counts().readings, 3U);
}

// A waiter that says it is no longer wanted (its client has gone) is let
// go when its reading would start; a reading nobody else waits for is not
// started at all.
TEST_F(HashingPoolTest, WaitersNobodyWantsAnyMoreCostNoReading) {
  class Abandoned final : public TagWaiter {
   public:
    explicit Abandoned(bool& destroyed) : destroyed_(destroyed) {}
    ~Abandoned() override { destroyed_ = true; }
    void tag_ready(HashedDocument) override { ADD_FAILURE() << "told a waiter nobody wants"; }
    bool wanted() const override { return false; }

   private:
    bool& destroyed_;
  };
  const auto blocker = dir.write("blocker", std::string(70'000, 'b'));
  const auto lonely = dir.write("lonely", std::string(70'000, 'l'));
  const auto shared = dir.write("shared", std::string(70'000, 's'));
  hold_readings();
  HashingPool pool(1, {8}, cache, files);
  TagJob running = job(blocker, "running");
  ASSERT_TRUE(pool.try_submit(running));
  ASSERT_TRUE(gate.wait_arrivals(1));
  bool lonely_gone = false;
  bool shared_gone = false;
  TagJob alone = job(lonely, "nobody");
  alone.waiter = std::make_unique<Abandoned>(lonely_gone);
  ASSERT_TRUE(pool.try_submit(alone));
  TagJob gone = job(shared, "gone");
  gone.waiter = std::make_unique<Abandoned>(shared_gone);
  ASSERT_TRUE(pool.try_submit(gone));
  TagJob waiting = job(shared, "still waiting");
  ASSERT_TRUE(pool.try_submit(waiting));
  gate.open();
  const std::vector<Delivery> got = delivered.wait_for(2);
  pool.wait_idle();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[1].label, "still waiting");
  EXPECT_EQ(got[1].hash, test::sha256_hex(std::string(70'000, 's')));
  EXPECT_TRUE(lonely_gone);
  EXPECT_TRUE(shared_gone);
  EXPECT_EQ(pool.counts().readings, 2U);
  EXPECT_EQ(pool.counts().abandoned, 1U);
}

// The bytes waiting decide how long the last request waits: a file that
// does not fit is refused, except into an empty queue.
TEST_F(HashingPoolTest, TheQueueIsBoundedByItsBytes) {
  const auto blocker = dir.write("blocker", std::string(70'000, 'b'));
  const auto first = dir.write("first", std::string(70'000, '1'));
  const auto second = dir.write("second", std::string(70'000, '2'));
  hold_readings();
  HashingPool pool(1, {8, 100'000}, cache, files);
  TagJob running = job(blocker, "running");
  ASSERT_TRUE(pool.try_submit(running));
  ASSERT_TRUE(gate.wait_arrivals(1));
  TagJob fits = job(first, "into the empty queue");
  EXPECT_TRUE(pool.try_submit(fits));
  TagJob too_much = job(second, "beyond the bytes");
  EXPECT_FALSE(pool.try_submit(too_much));
  gate.open();
  EXPECT_EQ(delivered.wait_for(2).size(), 2U);
}

TEST_F(HashingPoolTest, TheSmallestWaitingFileIsReadFirst) {
  const auto blocker = dir.write("blocker", std::string(70'000, 'b'));
  const auto large = dir.write("large", std::string(900'000, 'l'));
  const auto middle = dir.write("middle", std::string(300'000, 'm'));
  const auto small = dir.write("small", std::string(80'000, 's'));
  hold_readings();
  HashingPool pool(1, {8}, cache, files);
  TagJob first = job(blocker, "blocker");
  ASSERT_TRUE(pool.try_submit(first));
  ASSERT_TRUE(gate.wait_arrivals(1));
  for (const auto& [path, label] :
       {std::pair{large, "large"}, std::pair{middle, "middle"}, std::pair{small, "small"}}) {
    TagJob queued = job(path, label);
    ASSERT_TRUE(pool.try_submit(queued));
  }
  gate.open();
  const std::vector<Delivery> got = delivered.wait_for(4);
  ASSERT_EQ(got.size(), 4U);
  EXPECT_EQ(got[1].label, "small");
  EXPECT_EQ(got[2].label, "middle");
  EXPECT_EQ(got[3].label, "large");
}

TEST_F(HashingPoolTest, AFileRemovedWhileWaitingIsReadFromItsDescriptor) {
  const std::string content(90'000, 'r');
  const auto page = dir.write("gone.bin", content);
  hold_readings();
  HashingPool pool(1, {8}, cache, files);
  TagJob waiting = job(page, "waiting");
  ASSERT_TRUE(pool.try_submit(waiting));
  ASSERT_TRUE(gate.wait_arrivals(1));
  std::filesystem::remove(page);
  gate.open();
  const std::vector<Delivery> got = delivered.wait_for(1);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].hash, test::sha256_hex(content));
  EXPECT_TRUE(got[0].descriptor_open);
}

// Rewritten during every reading: the requests get the last reading's tag,
// which is never remembered.
TEST_F(HashingPoolTest, AFileThatNeverHoldsStillIsServedUnderItsLastReadingNotRemembered) {
  const auto page = dir.write("moving.bin", std::string(hash_chunk_bytes + 10, '0'));
  int reads = 0;
  char next = '1';
  files.on_read([&] {
    // Between the chunks of every reading.
    if (++reads % 2 == 0) {
      dir.write("moving.bin", std::string(hash_chunk_bytes + 10, next++));
    }
  });
  HashingPool pool(1, {8}, cache, files);
  TagJob waiting = job(page, "waiting");
  ASSERT_TRUE(pool.try_submit(waiting));
  const std::vector<Delivery> got = delivered.wait_for(1);
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].hash.size(), 64U);
  EXPECT_EQ(got[0].error, 0);
  pool.wait_idle();
  EXPECT_EQ(reads, 2 * hash_attempts);
  EXPECT_EQ(cache.size(), 0U);
}

TEST_F(HashingPoolTest, PrehashFillsTheCacheWithTheRootsFilesAndSaysSo) {
  dir.write("site/index.html", "abc");
  dir.write("site/a/b/deep.css", "deep");
  dir.write("site/a/image.png", std::string(5000, 'i'));
  dir.write("elsewhere/outside.txt", "not below the root");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "site/link");
  HashingPool pool(2, {8}, cache, files);
  test::StdoutCapture capture;
  pool.prehash("site:80", (dir.path() / "site").string());
  // The same root asked for twice (two hosts) is walked once.
  pool.prehash("again:80", (dir.path() / "site").string());
  pool.wait_idle();
  const std::vector<std::string> messages = test::log_messages(capture.stop());
  EXPECT_EQ(cache.size(), 3U);
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_TRUE(messages[0].starts_with("site:80: Prehash done: 3 files, 5007 bytes hashed in "))
      << messages[0];
  EXPECT_TRUE(messages[0].ends_with(" s")) << messages[0];
}

// A request for a file the walk is reading joins that reading.
TEST_F(HashingPoolTest, ARequestJoinsTheWalksReadingOfItsFile) {
  const auto page = dir.write("site/page.bin", std::string(90'000, 'w'));
  hold_readings();
  HashingPool pool(2, {8}, cache, files);
  test::StdoutCapture capture;
  pool.prehash("site:80", (dir.path() / "site").string());
  ASSERT_TRUE(gate.wait_arrivals(1));
  TagJob request = job(page, "request");
  ASSERT_TRUE(pool.try_submit(request));
  gate.open();
  const std::vector<Delivery> got = delivered.wait_for(1);
  pool.wait_idle();
  const std::vector<std::string> messages = test::log_messages(capture.stop());
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].hash, test::sha256_hex(std::string(90'000, 'w')));
  EXPECT_EQ(pool.counts().readings, 1U);
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_TRUE(messages[0].starts_with("site:80: Prehash done: 1 files, 90000 bytes"))
      << messages[0];
}

// The walk's reading of a large file is the one large reading: a request for
// another large file waits for it, while the second thread stays free.
TEST_F(HashingPoolTest, AWalksLargeReadingLeavesTheOtherThreadToSmallerFiles) {
  const std::uint64_t large = large_hash_bytes + 1;
  for (const std::string name : {"site/walked.bin", "other/requested.bin"}) {
    const auto path = dir.write(name, "");
    std::filesystem::resize_file(path, large);
  }
  const auto small = dir.write("other/small.bin", std::string(70'000, 's'));
  hold_readings();
  HashingPool pool(2, {8}, cache, files);
  test::StdoutCapture capture;
  pool.prehash("site:80", (dir.path() / "site").string());
  ASSERT_TRUE(gate.wait_arrivals(1));
  TagJob requested = job(dir.path() / "other/requested.bin", "large request");
  ASSERT_TRUE(pool.try_submit(requested));
  TagJob smaller = job(small, "small request");
  ASSERT_TRUE(pool.try_submit(smaller));
  // The small file's reading starts on the free thread; the large one does
  // not start beside the walk's.
  EXPECT_TRUE(gate.wait_arrivals(2));
  EXPECT_FALSE(gate.wait_arrivals(3, 300ms));
  gate.open();
  const std::vector<Delivery> got = delivered.wait_for(2);
  pool.wait_idle();
  capture.stop();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].label, "small request");
  EXPECT_EQ(got[1].label, "large request");
  EXPECT_EQ(pool.counts().readings, 3U);
}

}  // namespace
}  // namespace tolvar
