#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "store/file_system.hpp"

namespace tolvar::test {

// The real file system, watched and bent for tests: it counts opens and
// reads, fails the opens of chosen paths with a chosen error, and can report
// a chosen change time, so a file's key can be held fixed while the clock
// moves.
class CountingFileSystem final : public FileSystem {
 public:
  FileDescriptor open(const std::string& path, int& error) const override;
  bool status(int fd, FileStatus& status, int& error) const override;
  bool status_of(const std::string& path, FileStatus& status, int& error) const override;
  long read_at(int fd, std::span<char> buffer, std::uint64_t offset, int& error) const override;

  // Opens of `path` fail with `error` (EMFILE, ENOENT, ...).
  void fail_open(const std::string& path, int error);
  // Every status reports this change time (and the key its nanoseconds).
  void set_changed(TimePoint changed);
  // Runs before every read (for instance to change the file under it).
  void on_read(std::function<void()> action);

  int opens() const { return opens_; }
  int reads() const { return reads_; }
  void reset_counts();

 private:
  void adjust(FileStatus& status) const;

  mutable std::atomic<int> opens_{0};
  mutable std::atomic<int> reads_{0};
  mutable std::mutex mutex_;
  std::map<std::string, int> failing_;
  std::optional<TimePoint> changed_;
  std::function<void()> on_read_;
};

}  // namespace tolvar::test
