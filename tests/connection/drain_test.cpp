/*
 * Checks the bookkeeping of a drain: counting live connections, adding up the reports of several
 * loops, and turning a map of ports to descriptors into text and back. A ConnectionCount hands out
 * members that count for as long as they live, and leaving wakes the loop only once draining has
 * started. A DrainTally gathers two separate sums, what the loops had in progress and what they
 * cut.
 */
#include "connection/drain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process/inherited_sockets.hpp"

namespace tolvar {
namespace {

TEST(ConnectionCount, MembersCountWhileTheyLiveAndMovesCountOnce) {
  std::atomic<int> wakes{0};
  auto count = std::make_shared<ConnectionCount>([&] { ++wakes; });
  {
    ConnectionCount::Member first = count->join();
    ConnectionCount::Member second = count->join();
    EXPECT_EQ(count->count(), 2U);
    // A move hands over the place in the count and leaves the source empty, so destroying first
    // and moved later takes nothing off. Only second still counts at the closing brace, which
    // brings 1 down to 0.
    ConnectionCount::Member moved = std::move(first);
    EXPECT_EQ(count->count(), 2U);
    second = std::move(moved);  // the member it replaces leaves
    EXPECT_EQ(count->count(), 1U);
  }
  EXPECT_EQ(count->count(), 0U);
  EXPECT_EQ(wakes.load(), 0) << "woke a loop that does not drain";
}

TEST(ConnectionCount, WhileDrainingEveryLeaveWakesTheLoop) {
  std::atomic<int> wakes{0};
  auto count = std::make_shared<ConnectionCount>([&] { ++wakes; });
  std::vector<ConnectionCount::Member> members;
  for (int i = 0; i < 3; ++i) members.push_back(count->join());
  EXPECT_FALSE(members.front().draining());
  count->start_draining();
  EXPECT_TRUE(members.front().draining());
  // A default-made member belongs to no count, so it reports false even though this count is
  // draining.
  EXPECT_FALSE(ConnectionCount::Member().draining());
  // Connections end on other threads (workers).
  std::thread worker([&] { members.pop_back(); });
  worker.join();
  EXPECT_EQ(wakes.load(), 1);
  members.clear();
  // One wake for each leave, not just for the last: 1 from the worker and 2 from clear().
  EXPECT_EQ(wakes.load(), 3);
  EXPECT_EQ(count->count(), 0U);
}

TEST(DrainTally, TheTotalComesOnceWhenTheLastLoopHasReported) {
  DrainTally tally(3);
  EXPECT_EQ(tally.started(2), std::nullopt);
  EXPECT_EQ(tally.started(0), std::nullopt);
  EXPECT_EQ(tally.total(), std::nullopt);
  // Only the report that completes the set returns the sum, 2 + 0 + 5 = 7, so a single caller
  // learns that it was last. A loop with nothing in progress still has to report.
  EXPECT_EQ(tally.started(5), std::optional<std::size_t>(7));
  EXPECT_EQ(tally.total(), std::optional<std::size_t>(7));
  // A report beyond the loops it waits for changes no line.
  EXPECT_EQ(tally.started(1), std::nullopt);
  tally.ended(0);
  tally.ended(2);
  tally.ended(1);
  EXPECT_EQ(tally.cut(), 3U);
}

TEST(DrainTally, NoLoopsMeansNoTotalToWaitFor) {
  DrainTally tally(0);
  EXPECT_EQ(tally.started(0), std::nullopt);
  EXPECT_EQ(tally.cut(), 0U);
}

TEST(InheritedSockets, ReadsPortAndDescriptorPairs) {
  using Map = std::map<std::uint64_t, int>;
  const struct {
    std::string text;
    // An empty map means that no sockets were listed; nullopt means that the text was refused as a
    // whole, even if some of its pairs were good. Descriptors start at 3, after the three standard
    // streams, ports end at 65535, and a repeated port is refused rather than overwritten.
    std::optional<Map> expected;
  } cases[] = {
      {"", Map{}},
      {"8080:3", Map{{8080, 3}}},
      {"8080:5,8443:6", Map{{8080, 5}, {8443, 6}}},
      {"65535:7", Map{{65535, 7}}},
      {"0080:12", Map{{80, 12}}},
      {"8080", std::nullopt},
      {"8080:", std::nullopt},
      {":5", std::nullopt},
      {"8080:5,", std::nullopt},
      {",8080:5", std::nullopt},
      {"8080:5,8080:6", std::nullopt},
      {"65536:5", std::nullopt},
      {"8080:2", std::nullopt},
      {"8080:-5", std::nullopt},
      {"8080:5x", std::nullopt},
      {"+8080:5", std::nullopt},
      {"8080:99999999999", std::nullopt},
      {"8080:5:6", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_inherited_sockets(c.text), c.expected);
  }
}

TEST(InheritedSockets, WhatIsFormattedReadsBack) {
  const std::map<std::uint64_t, int> sockets = {{80, 4}, {443, 5}, {8080, 17}};
  // The map keeps its keys sorted, so the order of the pairs in the text is fixed.
  EXPECT_EQ(format_inherited_sockets(sockets), "80:4,443:5,8080:17");
  EXPECT_EQ(parse_inherited_sockets(format_inherited_sockets(sockets)), sockets);
}

}  // namespace
}  // namespace tolvar
