#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"

namespace tolvar {

// The Host value as lookup key: when it holds no ":" or begins with one,
// ":" and the default port are appended; otherwise it stays as sent (no
// lower-casing, no trimming, no check of the port).
std::string complete_host(std::string_view requested_host, std::string_view default_port);

// The host chosen for a completed host name.
struct HostChoice {
  const HostConfig* host;  // nullptr only when no host is served on the port
  bool found;              // false: the fallback host answers
};

// Among the hosts served on the listener's port (their port text equal to
// `listener_port`, compared as text): the one whose whole key matches
// exactly (case-sensitive); otherwise the fallback host, the first of them in
// file order. A host of another port is never chosen, so a host meant for a
// TLS port or a firewalled port cannot be reached through another one.
// Both lookups go through the host table's hash indexes: the cost does not
// grow with the number of hosts.
HostChoice choose_host(const Config& config, std::string_view completed_host,
                       std::string_view listener_port);

}  // namespace tolvar
