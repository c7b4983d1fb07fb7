/*
 * Reads and changes RLIMIT_NOFILE for the test's own process or another one, and works out which
 * limit leaves a given number of descriptors free.
 */
#include "support/descriptor_limits.hpp"

#include <set>

#include "support/server_process.hpp"

namespace tolvar::test {

std::string raise_own_descriptor_limit(rlim_t needed) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return "getrlimit failed";
  if (limit.rlim_cur >= needed) return "";
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
    return "the hard descriptor limit " + std::to_string(limit.rlim_max) + " is below the " +
           std::to_string(needed) + " this test needs";
  }
  limit.rlim_cur = needed;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit failed";
  return "";
}

DescriptorLimit::DescriptorLimit(pid_t pid, rlim_t soft) : pid_(pid) {
  ok_ = ::prlimit(pid_, RLIMIT_NOFILE, nullptr, &old_) == 0;
  // Starting from the old limits keeps the hard limit unchanged, so the soft one can be raised
  // again later.
  rlimit lowered = old_;
  lowered.rlim_cur = soft;
  ok_ = ok_ && ::prlimit(pid_, RLIMIT_NOFILE, &lowered, nullptr) == 0;
}

DescriptorLimit::~DescriptorLimit() {
  ::prlimit(pid_, RLIMIT_NOFILE, &old_, nullptr);
}

rlim_t limit_leaving(pid_t pid, int free) {
  const std::set<int> held = open_descriptors(pid);
  int number = 0;
  for (int found = 0;; ++number) {
    if (held.contains(number)) continue;
    // With 0, 1, 2 and 5 held and two wanted free, 3 and 4 are counted and 6 is returned.
    if (found++ == free) return static_cast<rlim_t>(number);
  }
}

}  // namespace tolvar::test
