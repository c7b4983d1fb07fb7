/*
 * Checks how a request's host text is completed with a port, and how that completed text and the
 * listener's port together pick an entry from the host table. Tables are filled through put_host
 * in a deliberate order, because the earliest entry of a port answers for keys not found on that
 * port. The first tests use fixed rows; the later ones replace, copy and move tables and check
 * that lookups, fallbacks and the list of ports keep up. Results are compared as plain strings and
 * a found flag, so a null host can be checked like the others.
 */
#include "site/host_selection.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tolvar {
namespace {

struct CompleteCase {
  std::string name;
  std::string host;
  std::string default_port;
  std::string expected;
};

// A port counts as given when a colon stands after at least one character. So "alpha:" stays as it
// is although nothing follows the colon, while ":8080" has its colon at the start and becomes
// ":8080:80". An empty host becomes just ":80" or ":443".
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

// Hosts as the configuration file makes them: the port is the text after
// the key's only colon, "80" without one.
Config hosts_on_ports() {
  Config config;
  // The order matters: zeta:80, alpha:8080 and tls.test:443 each come first on their port and are
  // its fallback. "bare" shares port 80 but comes after zeta:80, so it is not the fallback there.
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
  // False with a key in chosen means the port's fallback answered; false with an empty chosen
  // means the port has no host at all.
  bool found;
};

// The listener's port narrows the table before the key counts: "alpha:8080" exists, yet on port 80
// the answer is zeta:80, not found. Ports are compared as text, so "0443" and "443" are two ports,
// and "odd:0443" is found only on the first.
TEST(HostSelection, OnlyHostsOfTheArrivingPortCanAnswer) {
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
    // A null host is turned into an empty string, which lets the row for port 9999 share this
    // comparison without dereferencing null.
    EXPECT_EQ(choice.host == nullptr ? std::string() : choice.host->host, c.chosen);
    EXPECT_EQ(choice.found, c.found);
  }
}

void put(Config& config, const std::string& key, const std::string& port, const std::string& root) {
  HostConfig host;
  host.host = key;
  host.port = port;
  host.root = root;
  config.put_host(key, host);
}

// What a choice shows in a table: the chosen host's root ("" for none) and
// whether its key was found.
struct Chosen {
  std::string root;
  bool found;
  // EXPECT_EQ needs this to compare a whole Chosen, root and flag at once.
  bool operator==(const Chosen&) const = default;
};

// GoogleTest prints a Chosen through this operator when a comparison fails; it must stay in the
// namespace of the type to be picked up.
std::ostream& operator<<(std::ostream& out, const Chosen& chosen) {
  return out << "{root \"" << chosen.root << "\", " << (chosen.found ? "found" : "fallback") << "}";
}

// Reports the root rather than the key, since an entry and its replacement share a key and only
// the root tells them apart.
Chosen chosen(const Config& config, const std::string& completed, const std::string& port) {
  const HostChoice choice = choose_host(config, completed, port);
  return {choice.host == nullptr ? std::string() : choice.host->root, choice.found};
}

struct ChosenCase {
  std::string name;
  std::string listener_port;
  std::string completed;
  Chosen expected;
};

std::vector<std::string> keys_in_order(const Config& config) {
  std::vector<std::string> keys;
  for (const auto& [key, host] : config.hosts) keys.push_back(key);
  return keys;
}

// Replacing must keep both the position and the fallback role. alpha:8080 is put again after
// beta:8080, yet an unknown key on 8080 still gets "alpha two" and not "beta".
TEST(HostSelection, ARepeatedKeyReplacesTheEntryInItsPlace) {
  Config config;
  put(config, "zeta:80", "80", "zeta one");
  put(config, "alpha:8080", "8080", "alpha one");
  put(config, "beta:8080", "8080", "beta");
  put(config, "alpha:8080", "8080", "alpha two");
  put(config, "zeta:80", "80", "zeta two");
  EXPECT_EQ(keys_in_order(config),
            (std::vector<std::string>{"zeta:80", "alpha:8080", "beta:8080"}));
  const ChosenCase cases[] = {
      {"the replaced host by its key", "8080", "alpha:8080", {"alpha two", true}},
      {"the replaced first host is still the fallback",
       "8080",
       "nothing:8080",
       {"alpha two", false}},
      {"the first host of the file replaced", "80", "nothing:80", {"zeta two", false}},
      {"a host after the replaced one", "8080", "beta:8080", {"beta", true}},
  };
  for (const ChosenCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chosen(config, c.completed, c.listener_port), c.expected);
  }
}

// An entry replaced by one of another port (possible only in memory: a key
// of the file carries its port) leaves its old port to the next host there.
TEST(HostSelection, AReplacementOnAnotherPortMovesTheFallbacks) {
  Config config;
  put(config, "a", "1", "a on 1");
  put(config, "b", "1", "b on 1");
  put(config, "a", "2", "a on 2");
  const ChosenCase moved[] = {
      {"the old port's next host is its fallback", "1", "x", {"b on 1", false}},
      {"the moved host is not found on its old port", "1", "a", {"b on 1", false}},
      {"the moved host on its new port", "2", "a", {"a on 2", true}},
      {"and is the new port's fallback", "2", "x", {"a on 2", false}},
  };
  for (const ChosenCase& c : moved) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chosen(config, c.completed, c.listener_port), c.expected);
  }
  // Ports are listed by the position of their first host: "a" kept its place at the front and is
  // now on port 2, so "2" comes before "1".
  EXPECT_EQ(config.hosts.ports(), (std::vector<std::string>{"2", "1"}));

  // Back on port 1, "a" stands ahead of "b" again and takes the fallback from it. Port 2 has lost
  // its last host, so it chooses nothing and drops out of the list.
  put(config, "a", "1", "a on 1 again");
  EXPECT_EQ(chosen(config, "x", "1"), (Chosen{"a on 1 again", false}));
  EXPECT_EQ(chosen(config, "a", "2"), (Chosen{"", false}));
  EXPECT_EQ(config.hosts.ports(), (std::vector<std::string>{"1"}));
}

TEST(HostSelection, ACopiedTableAnswersFromItsOwnHosts) {
  Config original;
  put(original, "a:80", "80", "original a");
  put(original, "b:80", "80", "original b");
  // The copy is changed after it is made, so a lookup structure still tied to the original's
  // entries would show up as a wrong root on one side or the other.
  Config copy = original;
  put(copy, "a:80", "80", "copied a");
  put(copy, "b:80", "80", "copied b");
  put(copy, "c:80", "80", "copied c");
  EXPECT_EQ(chosen(original, "b:80", "80"), (Chosen{"original b", true}));
  EXPECT_EQ(chosen(original, "c:80", "80"), (Chosen{"original a", false}));
  EXPECT_EQ(chosen(copy, "b:80", "80"), (Chosen{"copied b", true}));
  EXPECT_EQ(chosen(copy, "c:80", "80"), (Chosen{"copied c", true}));

  // The lookups have to survive the move as well; copy is not read after this.
  const Config moved = std::move(copy);
  EXPECT_EQ(chosen(moved, "x", "80"), (Chosen{"copied a", false}));
  EXPECT_EQ(chosen(moved, "c:80", "80"), (Chosen{"copied c", true}));
}

TEST(HostSelection, FiftyThousandHostsOnThreePorts) {
  constexpr int count = 50'000;
  Config config;
  for (int i = 0; i < count; ++i) {
    // Ports repeat every three hosts: h0 is on 8080, h1 on 8081, h2 on 8082, and h49999 on 8081
    // because 49999 % 3 is 1.
    const std::string port = std::to_string(8080 + i % 3);
    put(config, "h" + std::to_string(i) + ".example:" + port, port, "r" + std::to_string(i));
  }
  // Each tenth host again, with a new root: replaced where it stands.
  for (int i = 0; i < count; i += 10) {
    // The port must come from the same formula as before, or the key would differ and add a host
    // instead of replacing one.
    const std::string port = std::to_string(8080 + i % 3);
    put(config, "h" + std::to_string(i) + ".example:" + port, port, "again " + std::to_string(i));
  }
  // The 5,000 repeated puts must not make the table grow.
  ASSERT_EQ(config.hosts.size(), static_cast<std::size_t>(count));
  // Of the three fallbacks only h0 has an index divisible by ten, so it shows "again 0" while h1
  // and h2 keep "r1" and "r2".
  const ChosenCase cases[] = {
      {"the last host", "8081", "h49999.example:8081", {"r49999", true}},
      {"a late host replaced", "8081", "h49990.example:8081", {"again 49990", true}},
      {"a host in the middle", "8080", "h24999.example:8080", {"r24999", true}},
      {"fallback of the first port", "8080", "h50000.example:8080", {"again 0", false}},
      {"fallback of the second port", "8081", "nobody:8081", {"r1", false}},
      {"fallback of the third port", "8082", "nobody:8082", {"r2", false}},
      {"the last host asked on another port", "8082", "h49999.example:8081", {"r2", false}},
      {"a port without hosts", "8083", "h49999.example:8081", {"", false}},
  };
  for (const ChosenCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chosen(config, c.completed, c.listener_port), c.expected);
  }
  EXPECT_EQ(config.hosts.ports(), (std::vector<std::string>{"8080", "8081", "8082"}));
}

// Without hosts there is no fallback either, so the pointer is null and the flag false.
TEST(HostSelection, EmptyTableChoosesNothing) {
  const HostChoice choice = choose_host(Config{}, "alpha:80", "80");
  EXPECT_EQ(choice.host, nullptr);
  EXPECT_FALSE(choice.found);
}

}  // namespace
}  // namespace tolvar
