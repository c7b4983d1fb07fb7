#include "server/host_selection.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvar {
namespace {

struct CompleteCase {
  std::string name;
  std::string host;
  std::string default_port;
  std::string expected;
};

TEST(HostSelection, CompletesTheHost) {
  const CompleteCase cases[] = {
      {"plain connection", "alpha", "80", "alpha:80"},
      {"TLS connection", "alpha", "443", "alpha:443"},
      {"port given", "alpha:8080", "80", "alpha:8080"},
      {"IPv6 literal kept", "[::1]:8080", "80", "[::1]:8080"},
      {"no Host", "", "80", ":80"},
      {"no Host on TLS", "", "443", ":443"},
      {"leading colon", ":8080", "80", ":8080:80"},
      {"trailing colon kept", "alpha:", "80", "alpha:"},
      {"case kept", "Alpha", "80", "Alpha:80"},
  };
  for (const CompleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(complete_host(c.host, c.default_port), c.expected);
  }
}

Config three_hosts() {
  Config config;
  HostConfig first;
  first.root = "first";
  config.put_host("zeta:80", first);
  HostConfig alpha;
  alpha.root = "alpha";
  config.put_host("alpha:8080", alpha);
  HostConfig bare;
  bare.root = "bare";
  config.put_host("bare", bare);
  return config;
}

struct ChooseCase {
  std::string name;
  std::string completed;
  std::string root;
  bool found;
};

TEST(HostSelection, ChoosesByExactKeyElseTheFirstHost) {
  const Config config = three_hosts();
  const ChooseCase cases[] = {
      {"exact key", "alpha:8080", "alpha", true},
      {"first host by key", "zeta:80", "first", true},
      {"case-sensitive", "Alpha:8080", "first", false},
      {"other port", "alpha:80", "first", false},
      {"no Host", ":80", "first", false},
      {"prefix of a key", "alpha:808", "first", false},
      {"key without port is only a fallback", "bare:80", "first", false},
  };
  for (const ChooseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HostChoice choice = choose_host(config, c.completed);
    ASSERT_NE(choice.host, nullptr);
    EXPECT_EQ(choice.host->root, c.root);
    EXPECT_EQ(choice.found, c.found);
  }
}

TEST(HostSelection, EmptyTableChoosesNothing) {
  const HostChoice choice = choose_host(Config{}, "alpha:80");
  EXPECT_EQ(choice.host, nullptr);
  EXPECT_FALSE(choice.found);
}

}  // namespace
}  // namespace tolvar
