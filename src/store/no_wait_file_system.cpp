#include "store/no_wait_file_system.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace tolvar {

namespace {

// An open that succeeds only from the name cache; EAGAIN when a lookup
// would need the disk.
FileDescriptor open_cached(const std::string& path, std::uint64_t flags, int& error) {
  // A NUL would cut the path short in the system call and name another file.
  if (path.find('\0') != std::string::npos) {
    error = ENOENT;
    return FileDescriptor();
  }
  open_how how{};
  how.flags = flags;
  how.resolve = RESOLVE_CACHED;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how));
    if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
    if (errno == EINTR) continue;
    error = errno;
    return FileDescriptor();
  }
}

// Errors that say the call would have waited, or cannot promise not to.
bool would_wait(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ENOSYS || error == EOPNOTSUPP ||
         error == EINVAL || error == E2BIG;
}

}  // namespace

FileDescriptor NoWaitFileSystem::open(const std::string& path, int& error) const {
  FileDescriptor file = open_cached(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK, error);
  if (!file && would_wait(error)) throw MustWait{};
  return file;
}

bool NoWaitFileSystem::status_of(const std::string& path, FileStatus& status, int& error) const {
  // O_PATH opens nothing for reading: any kind of file, followed through
  // links as stat does.
  const FileDescriptor file = open_cached(path, O_PATH | O_CLOEXEC, error);
  if (!file) {
    if (would_wait(error)) throw MustWait{};
    return false;
  }
  return this->status(file.get(), status, error);
}

long NoWaitFileSystem::read_at(int fd, std::span<char> buffer, std::uint64_t offset,
                               int& error) const {
  iovec vector{buffer.data(), buffer.size()};
  for (;;) {
    const ssize_t count = ::preadv2(fd, &vector, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (count >= 0) return static_cast<long>(count);
    if (errno == EINTR) continue;
    if (would_wait(errno)) throw MustWait{};
    error = errno;
    return -1;
  }
}

bool NoWaitFileSystem::list_directory(const std::string&,
                                      const std::function<void(const DirectoryEntry&)>&,
                                      int&) const {
  throw MustWait{};
}

const FileSystem& no_wait_file_system() {
  static const NoWaitFileSystem files;
  return files;
}

bool no_wait_file_system_works() {
  static const bool works = [] {
    int error = 0;
    // The root is always in the name cache.
    const FileDescriptor root = open_cached("/", O_PATH | O_CLOEXEC, error);
    return static_cast<bool>(root);
  }();
  return works;
}

}  // namespace tolvar
