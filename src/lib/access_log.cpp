/*
 * Appends log lines to a file through a queue that a LogWriter drains. write() only pushes; the
 * writer hands queued bytes to write_to_file, which first looks whether the file was removed and
 * then writes under file_mutex_. reopen() swaps in a new descriptor under the same mutex, so one
 * run of bytes is never split between two files. Losses in the queue and in the file both end in
 * report_dropped.
 */
#include "lib/access_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "lib/log.hpp"
#include "lib/log_escape.hpp"

namespace tolvar {

namespace {

int open_for_appending(const std::string& path) {
  // O_APPEND puts each write at the current end, so an old and a new descriptor on one file do not
  // overwrite each other.
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

std::atomic<AccessLog*> the_access_log{nullptr};

}  // namespace

int try_open_access_log(const std::string& path) {
  const FileDescriptor file(open_for_appending(path));
  return file ? 0 : errno;
}

AccessLog::AccessLog(std::string path, std::size_t max_queued_bytes)
    : path_(std::move(path)), file_(open_for_appending(path_)) {
  if (!file_) {
    throw std::system_error(errno, std::generic_category(), "access log " + path_);
  }
  writer_ = std::make_unique<LogWriter>(
      max_queued_bytes, [this](std::string_view bytes) { write_to_file(bytes); },
      [this](std::uint64_t dropped) {
        report_dropped(dropped, "the queue was full");
        return std::string();
      });
}

AccessLog::~AccessLog() {
  writer_.reset();
}

void AccessLog::write(std::string line) {
  writer_->push(std::move(line));
}

bool AccessLog::flush(std::chrono::milliseconds limit) {
  return writer_->flush(limit);
}

void AccessLog::reopen() {
  FileDescriptor fresh(open_for_appending(path_));
  if (!fresh) {
    // Kept at once, since building the message may change errno.
    const int error = errno;
    log_warning([&] {
      return "Access log " + escape_for_log(path_) +
             " cannot be opened again: " + std::generic_category().message(error);
    });
    return;
  }
  {
    const std::lock_guard lock(file_mutex_);
    // The old descriptor moves into `fresh` and is closed on return, after the lock is released.
    std::swap(file_, fresh);
  }
  log_info("Access log reopened");
}

void AccessLog::reopen_if_removed() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_removal_check_ < access_log_removal_check) return;
  last_removal_check_ = now;
  struct stat status {};
  {
    const std::lock_guard lock(file_mutex_);
    // A renamed file still has a link and stays in use until reopen() is called. The lock must end
    // before reopen(), which takes the same mutex.
    if (::fstat(file_.get(), &status) != 0 || status.st_nlink > 0) return;
  }
  reopen();
}

void AccessLog::write_to_file(std::string_view bytes) {
  reopen_if_removed();
  const std::lock_guard lock(file_mutex_);
  while (!bytes.empty()) {
    const ssize_t written = ::write(file_.get(), bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // When a write stops inside the second of three lines, the rest holds two line feeds: two
    // lines are lost.
    if (written <= 0) {
      // The lines not written, a partly written one included, are lost.
      const auto lost = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
      report_dropped(lost, "the file cannot be written");
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void AccessLog::report_dropped(std::uint64_t lines, const char* reason) {
  unreported_ += lines;
  const auto now = std::chrono::steady_clock::now();
  // Lines held back stay in unreported_: after a warning, losses of 3 and 4 within the interval
  // and 1 after it are reported as 8.
  if (last_warning_ && now - *last_warning_ < access_log_warning_interval) return;
  last_warning_ = now;
  const std::uint64_t count = std::exchange(unreported_, 0);
  log_warning(
      [&] { return "Access log: " + std::to_string(count) + " lines dropped (" + reason + ")"; });
}

AccessLog* process_access_log() {
  return the_access_log.load(std::memory_order_acquire);
}

void set_process_access_log(AccessLog* log) {
  the_access_log.store(log, std::memory_order_release);
}

}  // namespace tolvar
