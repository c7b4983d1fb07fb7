#include "lib/file_descriptor.hpp"

#include <fcntl.h>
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

bool set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return (flags & O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

FileDescriptor open_for_appending(const std::string& path) {
  return FileDescriptor(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
}

}  // namespace tolvar
