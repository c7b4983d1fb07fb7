/*
 * Fixes how a request finds its host in two steps: complete_host adds the default port to a Host
 * text that gives none, and choose_host looks that text up among the hosts of the port the request
 * came in on. A miss falls back on the first host of that port, and a port without hosts yields a
 * null pointer.
 */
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
    // A colon at the very start does not count as giving a port: ":8080" becomes ":8080:80", while
    // "alpha:" is left alone.
    EXPECT_EQ(complete_host(c.host, c.default_port), c.expected);
  }
}

// Hosts as the configuration file makes them: the port is the text after
// the key's only colon, "80" without one.
Config hosts_on_ports() {
  Config config;
  // The order is part of the test. "zeta:80" stands before "bare", so a table that sorted its keys
  // would make "bare" the fallback of port 80 and fail the cases below.
  for (const auto& [key, port] : std::initializer_list<std::pair<std::string, std::string>>{
           {"zeta:80", "80"},
           {"alpha:8080", "8080"},
           {"bare", "80"},
           {"beta:8080", "8080"},
           {"tls.test:443", "443"},
           {"odd:0443", "0443"},
       }) {
    HostConfig host;
    host.host = key;
    host.port = port;
    host.root = key;
    config.put_host(key, host);
  }
  return config;
}

struct ChooseCase {
  std::string name;
  std::string listener_port;
  std::string completed;
  std::string chosen;  // the chosen host's key; empty: none
  // False together with a chosen host means the port's fallback answered, not a host of that name.
  bool found;
};

TEST(HostSelection, OnlyHostsOfTheArrivingPortCanAnswer) {
  // The completed text must equal a whole key. "bare:80" therefore misses the key "bare", although
  // that host is on port 80, and falls back on "zeta:80".
  const Config config = hosts_on_ports();
  const ChooseCase cases[] = {
      {"exact key", "8080", "alpha:8080", "alpha:8080", true},
      {"second host of the port", "8080", "beta:8080", "beta:8080", true},
      {"first host of the file", "80", "zeta:80", "zeta:80", true},
      {"host of another port: the port's fallback", "80", "alpha:8080", "zeta:80", false},
      {"TLS host asked on a plain port", "80", "tls.test:443", "zeta:80", false},
      {"TLS host on its port", "443", "tls.test:443", "tls.test:443", true},
      {"fallback is the port's first host", "8080", "nothing:8080", "alpha:8080", false},
      {"case-sensitive", "8080", "Alpha:8080", "alpha:8080", false},
      {"no Host", "80", ":80", "zeta:80", false},
      {"prefix of a key", "8080", "alpha:808", "alpha:8080", false},
      {"key without port is only a fallback", "80", "bare:80", "zeta:80", false},
      {"ports compare as text", "443", "odd:0443", "tls.test:443", false},
      {"the port's own text", "0443", "odd:0443", "odd:0443", true},
      {"no host on the port", "9999", "zeta:80", "", false},
  };
  for (const ChooseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HostChoice choice = choose_host(config, c.completed, c.listener_port);
    // The pointer is null when the port has no host, so it is tested before it is followed; the
    // table writes that case as an empty key.
    EXPECT_EQ(choice.host == nullptr ? std::string() : choice.host->host, c.chosen);
    EXPECT_EQ(choice.found, c.found);
  }
}

TEST(HostSelection, EmptyTableChoosesNothing) {
  // Without hosts there is no fallback either, so even a well-formed request gets null.
  const HostChoice choice = choose_host(Config{}, "alpha:80", "80");
  EXPECT_EQ(choice.host, nullptr);
  EXPECT_FALSE(choice.found);
}

}  // namespace
}  // namespace tolvar
