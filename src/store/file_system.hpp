#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lib/clock.hpp"
#include "lib/file_descriptor.hpp"

namespace tolvar {

// A file's identity (device and inode) and version (size, modification and
// change time, to the nanosecond). Equal keys mean the same bytes, as far as
// the file system can tell: every write changes the change time.
struct FileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  friend bool operator==(const FileKey&, const FileKey&) = default;
};

struct FileKeyHash {
  std::size_t operator()(const FileKey& key) const;
};

// What the server needs of a file's status.
struct FileStatus {
  FileKey key;
  bool regular = false;
  bool directory = false;
  TimePoint modified;
  TimePoint changed;
};

// One entry of a directory: its name and the status of the file it names,
// links followed (as opening a document follows them).
struct DirectoryEntry {
  std::string_view name;
  FileStatus status;
};

// Whether a file's version can be trusted to name its bytes. Two writes of the
// same size within one tick of the file system's clock leave equal keys, so a
// file changed within the last second (or, by a skewed clock, in the future)
// is not settled yet.
bool is_settled(const FileStatus& status, TimePoint now);

// Where the request handler meets the file system. The real one makes system
// calls; tests put in one that counts reads or fails where told.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens the file for reading (close-on-exec, never blocking on a FIFO). An
  // invalid descriptor and `error` (errno) when that fails; a path holding a
  // NUL fails with ENOENT before any system call.
  virtual FileDescriptor open(const std::string& path, int& error) const;

  // The status of an open file (fstat). False, with `error`, when it fails.
  virtual bool status(int fd, FileStatus& status, int& error) const;

  // The status of the file a path names, following links (stat). False, with
  // `error`, when it fails.
  virtual bool status_of(const std::string& path, FileStatus& status, int& error) const;

  // Reads at `offset` into `buffer` (pread): the count, 0 at the end of the
  // file, -1 with `error` set when reading fails.
  virtual long read_at(int fd, std::span<char> buffer, std::uint64_t offset, int& error) const;

  // Calls `visit` for every entry of the directory at `path` but "." and "..",
  // in the order the file system gives them; an entry whose status cannot be
  // read (a dangling link) is left out. False, with `error`, when the
  // directory cannot be opened or read; entries visited before a failed
  // read stay visited.
  virtual bool list_directory(const std::string& path,
                              const std::function<void(const DirectoryEntry&)>& visit,
                              int& error) const;

  // Whether every page of the bytes from `offset` on, `length` of them, is
  // in the page cache (cachestat), so that sending them waits for no disk.
  // False when that cannot be told.
  virtual bool in_page_cache(int fd, std::uint64_t offset, std::uint64_t length) const;

 protected:
  FileSystem() = default;
  FileSystem(const FileSystem&) = default;
  FileSystem& operator=(const FileSystem&) = default;
};

// The file system of the process.
const FileSystem& system_file_system();

// Not an errno: a document's tag had to be read while the hashing queue was
// full.
inline constexpr int busy_hashing = -1;

// Whether an error means the process ran short of descriptors, memory or
// hashing time: the request could not be served now, which says nothing about
// the file.
bool is_shortage(int error);

// Thrown where a file could not be opened or read for a shortage (EMFILE,
// ENFILE, ENOMEM); the request handler answers 503 for it. A plain value
// rather than a std::exception: it is made when the process is out of
// descriptors, and a polymorphic type's first use then can fail the
// sanitizers' own checks, which need a descriptor.
struct ResourceShortage {
  int error;
};

// Thrown where a request is handled on a thread that must not wait (a
// port's event loop) and a step would: for the disk, for a document's tag
// or for a slow password check. The request is then handled from its start
// on a thread that may wait.
struct MustWait {};

}  // namespace tolvar
