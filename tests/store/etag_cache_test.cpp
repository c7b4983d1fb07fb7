/*
 * Exercises a bounded cache that maps a file's key to its tag. The single-threaded tests fill it
 * through find_or_compute or remember, then look at it with find, size and entries to see what was
 * kept, dropped or never stored. The computation is a lambda that gives a tag, gives nothing or
 * throws. The last two tests send several threads after one key, and use waiting() to hold the
 * computation back until the other threads have queued up.
 */
#include "store/etag_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// Only the inode varies, so two of these keys are equal exactly when their inodes are.
FileKey key(std::uint64_t inode) {
  return FileKey{1, inode, 3, 1'000, 2'000};
}

// Gives the lambdas the same return type as a computation that may give nothing.
std::optional<std::string> tag(const std::string& text) {
  return text;
}

TEST(EtagCache, EveryPartOfTheKeyTellsVersionsApart) {
  // Room for all six entries, so a miss below cannot come from an entry having been pushed out.
  EtagCache cache(16);
  const FileKey base{1, 2, 3, 4, 5};
  ASSERT_EQ(cache.find_or_compute(base, [] { return tag("base"); }), "base");
  // Each key differs from base in a single field, set to 9, a value base does not use.
  const struct {
    std::string name;
    FileKey key;
  } cases[] = {
      {"device", {9, 2, 3, 4, 5}},   {"inode", {1, 9, 3, 4, 5}},   {"size", {1, 2, 9, 4, 5}},
      {"modified", {1, 2, 3, 9, 5}}, {"changed", {1, 2, 3, 4, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Looked up before it is stored: a comparison that ignored this field would find the tag of
    // base here.
    EXPECT_EQ(cache.find(c.key), std::nullopt);
    EXPECT_EQ(cache.find_or_compute(c.key, [&] { return tag(c.name); }), c.name);
  }
  // The five other versions were stored beside base, not over it.
  EXPECT_EQ(cache.find(base), "base");
}

TEST(EtagCache, AHitDoesNotCompute) {
  EtagCache cache(4);
  int computed = 0;
  const auto compute = [&] {
    ++computed;
    return tag("t");
  };
  EXPECT_EQ(cache.find_or_compute(key(1), compute), "t");
  EXPECT_EQ(cache.find_or_compute(key(1), compute), "t");
  EXPECT_EQ(computed, 1);
}

TEST(EtagCache, TheLeastRecentlyUsedIsForgottenAtTheBound) {
  EtagCache cache(3);
  for (std::uint64_t inode = 1; inode <= 3; ++inode) {
    cache.find_or_compute(key(inode), [&] { return tag(std::to_string(inode)); });
  }
  EXPECT_EQ(cache.find(key(1)), "1");  // now the most recently used
  // The order of use is now 2, 3, 1, so the fourth entry pushes out 2. Without the lookup above it
  // would have been 1.
  cache.find_or_compute(key(4), [] { return tag("4"); });
  EXPECT_EQ(cache.size(), 3U);
  EXPECT_EQ(cache.find(key(2)), std::nullopt);
  EXPECT_EQ(cache.find(key(1)), "1");
  EXPECT_EQ(cache.find(key(3)), "3");
  EXPECT_EQ(cache.find(key(4)), "4");
}

// What a reload hands over: stored again in the order given, a copy keeps
// both the tags and their order of use, so the same tag goes first.
TEST(EtagCache, EntriesComeLeastRecentlyUsedFirstAndRebuildTheSameCache) {
  EtagCache cache(3);
  for (std::uint64_t inode = 1; inode <= 3; ++inode)
    cache.remember(key(inode), "t" + std::to_string(inode));
  // The lookup moves 1 behind 2 and 3, so the order of use differs from the order of storing.
  ASSERT_EQ(cache.find(key(1)), "t1");
  using Entries = std::vector<std::pair<FileKey, std::string>>;
  const Entries expected{{key(2), "t2"}, {key(3), "t3"}, {key(1), "t1"}};
  EXPECT_EQ(cache.entries(), expected);
  EtagCache copy(3);
  for (const auto& [stored, hash] : cache.entries()) copy.remember(stored, hash);
  EXPECT_EQ(copy.entries(), expected);
  // The copy is full, so this drops its first entry, key 2, just as it would in the original.
  copy.remember(key(4), "t4");
  EXPECT_EQ(copy.find(key(2)), std::nullopt);
  EXPECT_EQ(EtagCache(2).entries(), Entries{});
}

TEST(EtagCache, NothingIsStoredWhenTheComputationGivesNothing) {
  EtagCache cache(4);
  EXPECT_EQ(cache.find_or_compute(key(1), [] { return std::optional<std::string>(); }),
            std::nullopt);
  EXPECT_EQ(cache.size(), 0U);
  // The same key is computed afresh: an empty result is not remembered as an answer.
  EXPECT_EQ(cache.find_or_compute(key(1), [] { return tag("later"); }), "later");
}

TEST(EtagCache, AnExceptionReachesItsCallerAndStoresNothing) {
  EtagCache cache(4);
  EXPECT_THROW(
      cache.find_or_compute(
          key(1), []() -> std::optional<std::string> { throw std::runtime_error("read failed"); }),
      std::runtime_error);
  EXPECT_EQ(cache.size(), 0U);
  // The key must be free again after the exception, not left marked as being computed.
  EXPECT_EQ(cache.find_or_compute(key(1), [] { return tag("t"); }), "t");
}

// Many requests miss on the same file at once: one of them hashes, the
// others wait for its result. The computing thread holds on until all the
// others are waiting (bounded, so a broken cache fails instead of hanging).
TEST(EtagCache, ConcurrentMissesComputeOnce) {
  constexpr int threads = 16;
  EtagCache cache(4);
  std::atomic<int> computed{0};
  const auto compute = [&] {
    ++computed;
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // The computing thread is not itself a waiter, so 15 of the 16 can wait. If a second thread
    // computed too, that number would not be reached and the loop would end after ten seconds.
    while (cache.waiting() < threads - 1 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    return tag("shared");
  };
  // Sized before the threads start: each writes only its own element, so no lock is needed.
  std::vector<std::optional<std::string>> results(threads);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    // The index is copied because the loop goes on changing it; the rest is shared by reference
    // and outlives the threads, which are joined below.
    workers.emplace_back([&, i] { results[i] = cache.find_or_compute(key(7), compute); });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(computed.load(), 1);
  for (const auto& result : results) EXPECT_EQ(result, "shared");
}

TEST(EtagCache, WaitersOfAFailedComputationGetNothing) {
  constexpr int threads = 4;
  EtagCache cache(4);
  // Holds the result back until the other three wait, so that they receive the outcome of a
  // computation already under way.
  const auto compute = [&] {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (cache.waiting() < threads - 1 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    return std::optional<std::string>();
  };
  std::atomic<int> nothing{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      if (!cache.find_or_compute(key(8), compute)) ++nothing;
    });
  }
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(nothing.load(), threads);
}

}  // namespace
}  // namespace tolvar
