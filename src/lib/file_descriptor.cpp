#include "lib/file_descriptor.hpp"

#include <unistd.h>

namespace tolvar {

void FileDescriptor::reset() {
  if (fd_ >= 0) {
    // The descriptor is gone after close whatever it returns (also on EINTR),
    // so it is never closed twice.
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tolvar
