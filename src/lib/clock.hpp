#pragma once

#include <chrono>
#include <functional>

namespace tolvar {

using TimePoint = std::chrono::system_clock::time_point;

// Source of the current time; the request handler takes one so tests can fix
// the Date and built-in page times.
using Clock = std::function<TimePoint()>;

inline TimePoint system_now() {
  return std::chrono::system_clock::now();
}

}  // namespace tolvar
