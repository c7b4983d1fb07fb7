#pragma once

#include <chrono>
#include <cstdint>

namespace tolvar {

// How a port keeps connections between requests. Off (the default), every
// connection carries one request.
struct KeepAlivePolicy {
  std::chrono::seconds idle_timeout{0};  // 0: off
  std::uint64_t max_requests = 1000;     // answers on one connection, the last one included

  bool on() const { return idle_timeout.count() > 0; }
};

// What a connection does after an answer.
enum class Persistence {
  close,       // the answer is the connection's last
  keep_alive,  // the connection waits for the next request
};

}  // namespace tolvar
