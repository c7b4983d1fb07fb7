/*
 * Each override does its own part and leaves the real work to the FileSystem method of the same
 * name. What a test sets is kept under one mutex, so it can be changed while other threads use the
 * object; the two counters are atomic and need no lock.
 */
#include "support/counting_file_system.hpp"

#include <chrono>

namespace tolvar::test {

FileDescriptor CountingFileSystem::open(const std::string& path, int& error) const {
  // Counted before the lookup, so an open that is made to fail counts too.
  ++opens_;
  {
    const std::lock_guard lock(mutex_);
    if (const auto found = failing_.find(path); found != failing_.end()) {
      error = found->second;
      return FileDescriptor();
    }
  }
  return FileSystem::open(path, error);
}

void CountingFileSystem::adjust(FileStatus& status) const {
  const std::lock_guard lock(mutex_);
  if (!changed_) return;
  // The time and the key's nanoseconds change together, so the two never disagree.
  status.changed = *changed_;
  status.key.changed_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(changed_->time_since_epoch()).count();
}

bool CountingFileSystem::status(int fd, FileStatus& status, int& error) const {
  if (!FileSystem::status(fd, status, error)) return false;
  adjust(status);
  return true;
}

bool CountingFileSystem::status_of(const std::string& path, FileStatus& status, int& error) const {
  if (!FileSystem::status_of(path, status, error)) return false;
  adjust(status);
  return true;
}

long CountingFileSystem::read_at(int fd, std::span<char> buffer, std::uint64_t offset,
                                 int& error) const {
  ++reads_;
  std::function<void()> action;
  {
    const std::lock_guard lock(mutex_);
    // Copied under the lock and run after it is released: an action that calls set_changed or
    // on_read would otherwise deadlock on the mutex.
    action = on_read_;
  }
  if (action) action();
  return FileSystem::read_at(fd, buffer, offset, error);
}

void CountingFileSystem::fail_open(const std::string& path, int error) {
  const std::lock_guard lock(mutex_);
  failing_[path] = error;
}

void CountingFileSystem::set_changed(TimePoint changed) {
  const std::lock_guard lock(mutex_);
  changed_ = changed;
}

void CountingFileSystem::on_read(std::function<void()> action) {
  const std::lock_guard lock(mutex_);
  on_read_ = std::move(action);
}

void CountingFileSystem::reset_counts() {
  opens_ = 0;
  reads_ = 0;
}

}  // namespace tolvar::test
