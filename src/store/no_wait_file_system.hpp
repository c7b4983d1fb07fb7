#pragma once

#include <string>

#include "store/file_system.hpp"

namespace tolvar {

// The file system as seen from a thread that must never wait for a disk (a
// port's event loop): every call either completes from the kernel's caches
// (names, inodes and pages already in memory) or throws MustWait, so the
// request goes to a thread that may wait. Paths are resolved with openat2's
// RESOLVE_CACHED and reads made with RWF_NOWAIT; a kernel or file system
// without them throws MustWait too.
class NoWaitFileSystem final : public FileSystem {
 public:
  FileDescriptor open(const std::string& path, int& error) const override;
  bool status_of(const std::string& path, FileStatus& status, int& error) const override;
  long read_at(int fd, std::span<char> buffer, std::uint64_t offset, int& error) const override;
  // Reading a directory and the status of each entry cannot be promised from
  // the caches alone: always MustWait.
  bool list_directory(const std::string& path,
                      const std::function<void(const DirectoryEntry&)>& visit,
                      int& error) const override;
};

// The process's one instance.
const FileSystem& no_wait_file_system();

// Whether this kernel resolves paths from its caches alone (openat2 with
// RESOLVE_CACHED, Linux 5.12 and later); without that, every call of
// no_wait_file_system throws MustWait.
bool no_wait_file_system_works();

}  // namespace tolvar
