/*
 * Turns POSIX file calls into the results the store works with: a failed call yields an invalid
 * descriptor, false or -1 with its errno in `error`, which success leaves untouched. Both path and
 * descriptor lookups pass through one conversion from `struct stat`, so the keys they give for the
 * same file can be compared. Those keys name a version for caching, and a separate age check
 * decides whether a version is old enough to rely on. The page cache query reports no errno; a
 * failure there just reads as "not cached".
 */
#include "store/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace tolvar {

namespace {

std::int64_t nanoseconds_of(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The result has the clock's own tick, which may be coarser than a nanosecond; versions are
// compared by the key's integer nanoseconds, so rounding here cannot make two of them equal.
TimePoint time_point_of(const timespec& time) {
  using namespace std::chrono;
  return TimePoint{
      duration_cast<TimePoint::duration>(seconds{time.tv_sec} + nanoseconds{time.tv_nsec})};
}

FileStatus status_from(const struct stat& raw) {
  FileStatus status;
  status.key.device = static_cast<std::uint64_t>(raw.st_dev);
  status.key.inode = static_cast<std::uint64_t>(raw.st_ino);
  // A negative size cast to unsigned would become an enormous length, so it counts as empty.
  status.key.size = raw.st_size < 0 ? 0 : static_cast<std::uint64_t>(raw.st_size);
  status.key.modified_ns = nanoseconds_of(raw.st_mtim);
  status.key.changed_ns = nanoseconds_of(raw.st_ctim);
  status.regular = S_ISREG(raw.st_mode);
  status.directory = S_ISDIR(raw.st_mode);
  status.modified = time_point_of(raw.st_mtim);
  status.changed = time_point_of(raw.st_ctim);
  return status;
}

class SystemFileSystem final : public FileSystem {};

struct CloseDirectory {
  void operator()(DIR* directory) const { ::closedir(directory); }
};
using DirectoryHandle = std::unique_ptr<DIR, CloseDirectory>;

}  // namespace

// The modification time is left out: keys that differ only there share a hash, and operator==
// still tells them apart. Each later step shifts in the value mixed so far, so the order of the
// steps is part of the result.
std::size_t FileKeyHash::operator()(const FileKey& key) const {
  // The inode and the change time tell files and versions apart; mixing them
  // spreads the keys well enough for a hash table.
  std::uint64_t mixed = key.inode * 0x9E3779B97F4A7C15ULL;
  mixed ^= static_cast<std::uint64_t>(key.changed_ns) + 0x7F4A7C15ULL + (mixed << 6) + (mixed >> 2);
  mixed ^= key.device + key.size + (mixed << 6) + (mixed >> 2);
  return static_cast<std::size_t>(mixed);
}

bool is_settled(const FileStatus& status, TimePoint now) {
  // With a change at 10.4 s, a request at 11.3 s compares against 10.3 and finds it unsettled;
  // from 11.4 s on it is settled. A change time in the future fails the same comparison.
  return status.changed <= now - std::chrono::seconds(1);
}

FileDescriptor FileSystem::open(const std::string& path, int& error) const {
  // A NUL would cut the path short in the system call and name another file.
  if (path.find('\0') != std::string::npos) {
    error = ENOENT;
    return FileDescriptor();
  }
  // O_NONBLOCK keeps a FIFO from blocking the open; callers refuse what is
  // not a regular file.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) error = errno;
  return file;
}

bool FileSystem::status(int fd, FileStatus& status, int& error) const {
  struct stat raw {};
  if (::fstat(fd, &raw) != 0) {
    error = errno;
    return false;
  }
  status = status_from(raw);
  return true;
}

bool FileSystem::status_of(const std::string& path, FileStatus& status, int& error) const {
  if (path.find('\0') != std::string::npos) {
    error = ENOENT;
    return false;
  }
  struct stat raw {};
  if (::stat(path.c_str(), &raw) != 0) {
    error = errno;
    return false;
  }
  status = status_from(raw);
  return true;
}

// One call may return fewer bytes than the buffer holds, so callers loop, advancing `offset` by
// the count. pread leaves the descriptor's own position alone; only an interrupted call is retried
// here.
long FileSystem::read_at(int fd, std::span<char> buffer, std::uint64_t offset, int& error) const {
  for (;;) {
    const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (count >= 0) return static_cast<long>(count);
    if (errno == EINTR) continue;
    error = errno;
    return -1;
  }
}

bool FileSystem::list_directory(const std::string& path,
                                const std::function<void(const DirectoryEntry&)>& visit,
                                int& error) const {
  if (path.find('\0') != std::string::npos) {
    error = ENOENT;
    return false;
  }
  FileDescriptor opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!opened) {
    error = errno;
    return false;
  }
  // The handle owns the descriptor from here on.
  DirectoryHandle directory(::fdopendir(opened.get()));
  if (!directory) {
    error = errno;
    return false;
  }
  // Released only once fdopendir has succeeded: before that `opened` must close the descriptor on
  // failure, and afterwards keeping it would close the same number twice.
  opened.release();
  const int directory_fd = ::dirfd(directory.get());
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call; the visitor or a skipped fstatat may have left a value in it.
    errno = 0;
    const dirent* entry = ::readdir(directory.get());
    if (entry == nullptr) {
      if (errno == 0) return true;
      error = errno;
      return false;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat raw {};
    if (::fstatat(directory_fd, entry->d_name, &raw, 0) != 0) continue;
    // The name points into the directory stream's buffer, which the next readdir may overwrite: a
    // visitor that keeps it must copy it.
    visit(DirectoryEntry{name, status_from(raw)});
  }
}

const FileSystem& system_file_system() {
  static const SystemFileSystem files;
  return files;
}

bool is_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == busy_hashing;
}

bool FileSystem::in_page_cache(int fd, std::uint64_t offset, std::uint64_t length) const {
  // Answered here because cachestat takes a length of 0 to mean "up to the end of the file".
  if (length == 0) return true;
  // cachestat(2), Linux 6.5; its numbers are not in this system's headers.
  struct Range {
    std::uint64_t offset;
    std::uint64_t length;
  };
  struct Counts {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recently_evicted;
  };
  constexpr long cachestat_call = 451;
  static const long page = ::sysconf(_SC_PAGESIZE);
  const auto page_bytes = static_cast<std::uint64_t>(page > 0 ? page : 4096);
  const Range range{offset, length};
  Counts counts{};
  if (::syscall(cachestat_call, fd, &range, &counts, 0) != 0) return false;
  // Counts the pages touched, not length divided by page size: 200 bytes from offset 4000 with
  // 4096-byte pages give 8295 / 4096 - 4000 / 4096 = 2 - 0 = 2 pages.
  const std::uint64_t pages = (offset + length + page_bytes - 1) / page_bytes - offset / page_bytes;
  return counts.cached >= pages;
}

}  // namespace tolvar
