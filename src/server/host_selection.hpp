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
  const HostConfig* host;  // nullptr only when the host table is empty
  bool found;              // false: the fallback host answers
};

// Exact, case-sensitive match of the whole key; otherwise the fallback host,
// which is the first host of the table.
HostChoice choose_host(const Config& config, std::string_view completed_host);

}  // namespace tolvar
