/*
 * Checks the limits kept per client in three layers: an address, from text or from a socket,
 * becomes a key; a token bucket decides whether a request may pass; and a table ties connection
 * counts and buckets to keys. Opening a connection yields a place that counts it until the place
 * is destroyed or assigned over, and requests are weighed through a place or directly by key.
 * Refusals gather in the table until they are reported. Times are passed in as offsets from one
 * fixed moment, so no test has to sleep.
 */
#include "net/client_limits.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tolvar {
namespace {

using namespace std::chrono_literals;

// A fixed moment far from the clock's epoch, so that "a while ago" exists.
const LimitTime start = LimitTime{} + 1000h;

// Throws on text that has no key, so a mistyped address fails the test instead of comparing two
// empty results as equal.
ClientKey key_of(const std::string& text) {
  const std::optional<ClientKey> key = client_key(text);
  if (!key) throw std::invalid_argument("not an address: " + text);
  return *key;
}

// Builds a peer address in the form a socket reports it, with the length covering the whole
// sockaddr_in. The text must be a valid IPv4 literal, as the result of inet_pton is not looked at.
SocketAddress ipv4_peer(const char* text) {
  SocketAddress address;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  v4->sin_family = AF_INET;
  // The port must stay out of the key: these peers are compared with keys made from text that has
  // none.
  v4->sin_port = htons(5555);
  ::inet_pton(AF_INET, text, &v4->sin_addr);
  address.length = sizeof(sockaddr_in);
  return address;
}

SocketAddress ipv6_peer(const char* text) {
  SocketAddress address;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(5555);
  ::inet_pton(AF_INET6, text, &v6->sin6_addr);
  address.length = sizeof(sockaddr_in6);
  return address;
}

TEST(ClientKey, ClientsAreIPv4AddressesAndIPv6Prefixes) {
  const struct {
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"192.0.2.7", "::ffff:192.0.2.8", false},
      // One /64: any interface identifier is the same client.
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"2001:db8:1:2::1", "2001:db9:1:2::1", false},
      // The prefix's last bit still tells clients apart.
      {"2001:db8:0:fffe::1", "2001:db8:0:ffff::1", false},
      // An IPv4 address is never an IPv6 prefix that happens to share bits.
      {"0.0.0.0", "::", false},
      {"0.0.0.1", "::1", false},
      {"192.0.2.7", "::c000:207", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(key_of(c.a) == key_of(c.b), c.same);
    // Equal keys must hash alike, or a hashed lookup would miss them. Different keys may collide,
    // so nothing is asked of their hashes.
    if (c.same) {
      EXPECT_EQ(ClientKeyHash{}(key_of(c.a)), ClientKeyHash{}(key_of(c.b)));
    }
  }
}

TEST(ClientKey, SocketPeersKeyAsTheirText) {
  const struct {
    std::string name;
    SocketAddress peer;
    std::string text;
  } cases[] = {
      {"IPv4", ipv4_peer("198.51.100.4"), "198.51.100.4"},
      {"IPv4 through a dual-stack socket", ipv6_peer("::ffff:198.51.100.4"), "198.51.100.4"},
      {"IPv6", ipv6_peer("2001:db8:5:6:7::9"), "2001:db8:5:6::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ClientKey> key = client_key(c.peer);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, key_of(c.text));
  }
  SocketAddress local;
  local.storage.ss_family = AF_UNIX;
  local.length = sizeof(sockaddr_un);
  EXPECT_FALSE(client_key(local).has_value());
  SocketAddress short_v4 = ipv4_peer("198.51.100.4");
  // Family and address are intact here; the length alone, shorter than a sockaddr_in, has to rule
  // the key out.
  short_v4.length = 4;
  EXPECT_FALSE(client_key(short_v4).has_value());
}

// The texts are near misses: brackets, a port, an octet above 255, a zone, a leading space, and
// one longer than an address can be.
TEST(ClientKey, OnlyLiteralAddressesHaveKeys) {
  for (const std::string& text :
       std::vector<std::string>{"", "localhost", "[::1]", "192.0.2.7:80", "192.0.2.256",
                                "fe80::1%eth0", " 192.0.2.7", std::string(100, '1')}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(client_key(text).has_value());
  }
}

// The steps of a case share one bucket, so an expected value depends on the tokens taken before
// it. With rate 1 and burst 2, two requests pass at 0 s, the third is told 1, and at 1 s a single
// token is back. At rate 10 the wait is 100 ms, said as 1 because 0 means taken. At rate 3 a token
// needs a third of a second, rounded up to 333,333,334 ns, so one nanosecond earlier is still
// refused.
TEST(RequestBucket, TokensComeBackAtTheRateUpToTheBurst) {
  struct Step {
    std::chrono::nanoseconds at;  // after `start`
    std::uint64_t expected;       // 0: taken; else Retry-After seconds
  };
  const struct {
    std::string name;
    RequestRate rate;
    std::vector<Step> steps;
  } cases[] = {
      {"a burst of two, then one a second", {1, 2}, {{0s, 0}, {0s, 0}, {0s, 1}, {1s, 0}, {1s, 1}}},
      {"a burst of one", {1, 1}, {{0s, 0}, {0s, 1}, {999ms, 1}, {1s, 0}}},
      {"a wait of a nanosecond still says one second",
       {1, 1},
       {{0s, 0}, {999'999'999ns, 1}, {1s, 0}}},
      {"ten a second: the sixth of five waits a tenth, said as a second",
       {10, 5},
       {{0s, 0}, {0s, 0}, {0s, 0}, {0s, 0}, {0s, 0}, {0s, 1}, {100ms, 0}, {100ms, 1}}},
      {"a refused request takes nothing", {1, 1}, {{0s, 0}, {500ms, 1}, {600ms, 1}, {1s, 0}}},
      {"a long pause fills the bucket to its burst, no further",
       {1, 2},
       {{0s, 0}, {0s, 0}, {100s, 0}, {100s, 0}, {100s, 1}}},
      // A rate that does not divide a second is kept below, never above.
      {"three a second", {3, 1}, {{0s, 0}, {333'333'333ns, 1}, {333'333'334ns, 0}}},
      {"the largest rate and burst",
       {max_client_rate, max_client_burst},
       {{0s, 0}, {0s, 0}, {1000s, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBucket bucket;
    EXPECT_TRUE(bucket_is_full(bucket, start));
    std::size_t number = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++number));
      EXPECT_EQ(take_token(bucket, c.rate, start + step.at), step.expected);
    }
  }
}

// Four tokens at two a second take 2 s to return, so at 1999 ms the bucket still counts as in use.
TEST(RequestBucket, FullAgainAfterBurstOverRate) {
  RequestBucket bucket;
  const RequestRate rate{2, 4};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(take_token(bucket, rate, start), 0U);
  EXPECT_FALSE(bucket_is_full(bucket, start));
  EXPECT_FALSE(bucket_is_full(bucket, start + 1999ms));
  EXPECT_TRUE(bucket_is_full(bucket, start + 2s));
}

// Zero connections sets no connection limit. Tests that weigh no request against the table leave
// the rate empty.
ClientLimitSettings limits(std::uint64_t connections, std::optional<RequestRate> rate = {},
                           std::size_t capacity = max_client_entries) {
  return {"8080", connections, rate, capacity};
}

TEST(ClientTable, ConnectionsAreCountedPerClient) {
  const auto table = std::make_shared<ClientTable>(limits(2));
  const ClientKey a = key_of("192.0.2.7");
  const ClientKey b = key_of("192.0.2.8");
  std::optional<ClientPlace> first = table->open(a);
  // The mapped form is the same client as a, so this fills the second of its two places.
  std::optional<ClientPlace> second = table->open(key_of("::ffff:192.0.2.7"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(table->connections_of(a), 2U);
  EXPECT_FALSE(table->open(a).has_value()) << "a third connection of the same client";
  EXPECT_EQ(table->connections_of(a), 2U) << "a refused connection is not counted";
  const std::optional<ClientPlace> other = table->open(b);
  EXPECT_TRUE(other.has_value()) << "another client has its own count";
  first.reset();
  EXPECT_EQ(table->connections_of(a), 1U);
  // The temporary place lives to the end of this statement: the count goes from 1 to 2 and is back
  // at 1 on the next line.
  EXPECT_TRUE(table->open(a).has_value()) << "a closed connection makes room";
  EXPECT_EQ(table->connections_of(a), 1U) << "the temporary place has left again";
  // The first number counts refused connections, the second refused requests.
  EXPECT_EQ(table->refusals_to_report(start), (ClientRefusals{1, 0}));
}

TEST(ClientTable, APlaceLeavesExactlyOnce) {
  const auto table = std::make_shared<ClientTable>(limits(3));
  const ClientKey a = key_of("2001:db8::1");
  {
    // The place is moved out of the temporary optional, whose destruction must then not count the
    // connection out.
    ClientPlace moved = std::move(*table->open(a));
    EXPECT_EQ(table->connections_of(a), 1U);
    ClientPlace taken(std::move(moved));
    // Moved from: leaving it must not count the connection out.
    moved = ClientPlace();
    EXPECT_EQ(table->connections_of(a), 1U);
    // This address shares its /64 with the first, so both places count for one client.
    ClientPlace second = std::move(*table->open(key_of("2001:db8::2")));
    EXPECT_EQ(table->connections_of(a), 2U);
    // Assigned over: the place held before leaves, once.
    second = std::move(taken);
    EXPECT_EQ(table->connections_of(a), 1U);
  }
  EXPECT_EQ(table->connections_of(a), 0U);
  // An empty place counts nothing and admits every request.
  ClientPlace empty;
  EXPECT_EQ(empty.take_request(start), 0U);
}

TEST(ClientTable, WithoutAConnectionLimitConnectionsAreStillCounted) {
  // Counting keeps a client with open connections in the table, so its
  // bucket is never forgotten while it is connected.
  const auto table = std::make_shared<ClientTable>(limits(0, RequestRate{1, 1}, 1));
  const ClientKey a = key_of("192.0.2.7");
  std::vector<ClientPlace> places;
  for (int i = 0; i < 5; ++i) places.push_back(std::move(*table->open(a)));
  EXPECT_EQ(table->connections_of(a), 5U);
  EXPECT_EQ(places.front().take_request(start), 0U);
  EXPECT_EQ(places.back().take_request(start), 1U);
  // Another client beyond the capacity does not push out one that is connected.
  EXPECT_EQ(table->take_request(key_of("192.0.2.8"), start), 0U);
  // Had the client been forgotten, it would return with a full bucket and get 0; the 1 shows its
  // emptied bucket was kept, although the capacity is 1.
  EXPECT_EQ(places.front().take_request(start), 1U);
  places.clear();
  EXPECT_EQ(table->connections_of(a), 0U);
}

// The IPv4 client spends its burst of two and is refused at the third and fourth steps, the latter
// in mapped form; the first IPv6 prefix is refused once. That makes the three refusals reported at
// the end. After 1000 ms one token is back.
TEST(ClientTable, RequestsAreWeighedPerClient) {
  const auto table = std::make_shared<ClientTable>(limits(0, RequestRate{1, 2}));
  const struct {
    std::string client;
    std::chrono::milliseconds at;
    std::uint64_t expected;
  } steps[] = {
      {"192.0.2.7", 0ms, 0},        {"192.0.2.7", 0ms, 0},       {"192.0.2.7", 0ms, 1},
      {"::ffff:192.0.2.7", 0ms, 1}, {"192.0.2.8", 0ms, 0},       {"2001:db8:0:1::1", 0ms, 0},
      {"2001:db8:0:1::2", 0ms, 0},  {"2001:db8:0:1::3", 0ms, 1}, {"2001:db8:0:2::1", 0ms, 0},
      {"192.0.2.7", 1000ms, 0},
  };
  std::size_t number = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE("step " + std::to_string(++number) + ": " + step.client);
    EXPECT_EQ(table->take_request(key_of(step.client), start + step.at), step.expected);
  }
  EXPECT_EQ(table->refusals_to_report(start), (ClientRefusals{0, 3}));
}

TEST(ClientTable, TheClientUnseenLongestIsForgottenFirst) {
  // Two clients fit; a forgotten client comes back with a full bucket.
  const auto table = std::make_shared<ClientTable>(limits(0, RequestRate{1, 1}, 2));
  const struct {
    std::string client;
    std::uint64_t expected;
    std::string why;
  } steps[] = {
      {"192.0.2.1", 0, "first"},
      {"192.0.2.2", 0, "second"},
      {"192.0.2.1", 1, "known: its bucket is empty"},
      {"192.0.2.3", 0, "third: 192.0.2.2, unseen longest, is forgotten"},
      {"192.0.2.1", 1, "still known"},
      {"192.0.2.2", 0, "forgotten, so a full bucket; 192.0.2.3 goes"},
      {"192.0.2.1", 1, "still known"},
      {"192.0.2.3", 0, "forgotten"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    EXPECT_EQ(table->take_request(key_of(step.client), start), step.expected);
    EXPECT_LE(table->size(), 2U);
  }
}

TEST(ClientTable, ClientsHoldingConnectionsOutgrowTheCapacityThenShrinkBack) {
  const auto table = std::make_shared<ClientTable>(limits(1, std::nullopt, 2));
  std::vector<ClientPlace> places;
  for (const char* client : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}) {
    std::optional<ClientPlace> place = table->open(key_of(client));
    ASSERT_TRUE(place.has_value()) << client;
    places.push_back(std::move(*place));
  }
  EXPECT_EQ(table->size(), 4U);
  // Every one of them is still counted: none was forgotten.
  for (const char* client : {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}) {
    // With a limit of one connection, a forgotten client would be let in again; the refusal proves
    // its entry survived.
    EXPECT_FALSE(table->open(key_of(client)).has_value()) << client;
  }
  places.clear();
  // Nothing holds the four old entries once their places are gone, so by the time this opening is
  // done the table must be back within its capacity of 2.
  EXPECT_TRUE(table->open(key_of("192.0.2.5")).has_value());
  EXPECT_LE(table->size(), 2U);
}

TEST(ClientTable, RefusalsAreReportedAtMostOncePerInterval) {
  const auto table = std::make_shared<ClientTable>(limits(1, RequestRate{1, 1}));
  const ClientKey a = key_of("192.0.2.7");
  EXPECT_EQ(table->refusals_to_report(start), std::nullopt) << "nothing refused yet";
  const std::optional<ClientPlace> held = table->open(a);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(table->open(a).has_value());
  // The earlier call at this same moment had nothing to report and so did not start the interval;
  // this report does, and it sets the counts back to zero.
  EXPECT_EQ(table->refusals_to_report(start), (ClientRefusals{1, 0}));
  EXPECT_EQ(table->take_request(a, start), 0U);
  EXPECT_EQ(table->take_request(a, start), 1U);
  EXPECT_FALSE(table->open(a).has_value());
  EXPECT_EQ(table->refusals_to_report(start + 1s), std::nullopt) << "too soon";
  EXPECT_EQ(table->refusals_to_report(start + client_limit_report_interval - 1ns), std::nullopt);
  // The refusals held back since the last report come out together: one connection and one
  // request.
  EXPECT_EQ(table->refusals_to_report(start + client_limit_report_interval),
            (ClientRefusals{1, 1}));
  EXPECT_EQ(table->refusals_to_report(start + 10 * client_limit_report_interval), std::nullopt)
      << "counted from zero again";
}

// Sixteen addresses over a capacity of 8 keep entries coming and going while the threads open and
// leave places. A thread holds one place at a time, so at most four clients are connected at once,
// and the limit of 1000 connections is never reached.
TEST(ClientTable, CountsStayRightWithManyThreads) {
  const auto table = std::make_shared<ClientTable>(limits(1000, RequestRate{1000, 1000}, 8));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&table, t] {
      for (int i = 0; i < 2000; ++i) {
        const ClientKey key = key_of("192.0.2." + std::to_string((i + t) % 16));
        std::optional<ClientPlace> place = table->open(key);
        if (place) place->take_request(start);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < 16; ++i) {
    // The places are gone once the threads have joined, so a count above zero would be a leave
    // that was lost. A client already forgotten reads as 0 too.
    EXPECT_EQ(table->connections_of(key_of("192.0.2." + std::to_string(i))), 0U);
  }
  EXPECT_LE(table->size(), 8U);
}

}  // namespace
}  // namespace tolvar
