#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>

namespace tolvar::test {

// Raises this process's soft descriptor limit so that `needed` descriptors
// can be open; an empty text when that worked, otherwise why not (the hard
// limit is too low), for the test to report itself skipped.
std::string raise_own_descriptor_limit(rlim_t needed);

// Sets the soft descriptor limit of a running process (prlimit); the old
// limits are put back when the object goes away.
class DescriptorLimit {
 public:
  DescriptorLimit(pid_t pid, rlim_t soft);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  pid_t pid_;
  rlimit old_{};
  bool ok_ = false;
};

// A soft limit below which exactly `free` descriptor numbers of the process
// are unused: its next `free` descriptors take those, and the one after that
// fails with EMFILE.
rlim_t limit_leaving(pid_t pid, int free);

}  // namespace tolvar::test
