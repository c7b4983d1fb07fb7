#include "log/access_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>

#include "lib/log_escape.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"

namespace tolvar {

namespace {

std::atomic<AccessLog*> the_access_log{nullptr};

}  // namespace

namespace {

std::uint64_t lines_in(std::string_view bytes) {
  return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// Writes `rest` until it is empty (true) or a write fails (false, `rest`
// what was not written).
bool write_all(const FileWrite& write, std::string_view& rest) {
  while (!rest.empty()) {
    const long written = write(rest);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::uint64_t write_lines(const FileWrite& write, std::string_view bytes, bool& mid_line) {
  if (bytes.empty()) return 0;
  if (mid_line) {
    // The cut line is ended first, so the next one starts on a line of its
    // own; until that is possible, nothing else is written.
    std::string_view line_end = "\n";
    if (!write_all(write, line_end)) return lines_in(bytes);
    mid_line = false;
  }
  std::string_view rest = bytes;
  if (write_all(write, rest)) return 0;
  const std::size_t written = bytes.size() - rest.size();
  mid_line = written > 0 && bytes[written - 1] != '\n';
  // A line written in part is lost too, once.
  return lines_in(rest);
}

AccessLog::AccessLog(std::string path, std::size_t max_queued_bytes,
                     std::chrono::milliseconds warning_interval)
    : path_(std::move(path)),
      warning_interval_(warning_interval),
      file_(open_for_appending(path_)) {
  if (!file_) {
    throw std::system_error(errno, std::generic_category(), "access log " + path_);
  }
  writer_ = std::make_unique<LogWriter>(
      max_queued_bytes, [this](std::string_view bytes) { write_to_file(bytes); },
      [this](std::uint64_t dropped) {
        count_lost(dropped, Loss::queue_full);
        return std::string();
      });
}

AccessLog::~AccessLog() {
  writer_.reset();
  // The last count is told whenever the last warning was.
  report_lost(true);
}

void AccessLog::write(std::string line) {
  writer_->push(std::move(line));
}

bool AccessLog::flush(std::chrono::milliseconds limit) {
  const bool flushed = writer_->flush(limit);
  report_lost(false);
  return flushed;
}

void AccessLog::reopen() {
  FileDescriptor fresh(open_for_appending(path_));
  if (!fresh) {
    const int error = errno;
    log_warning([&] {
      return "Access log " + escape_for_log(path_) +
             " cannot be opened again: " + std::generic_category().message(error);
    });
    return;
  }
  {
    const std::lock_guard lock(file_mutex_);
    std::swap(file_, fresh);
    // A cut line stays at the end of the old file; the new one starts clean.
    mid_line_ = false;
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
    if (::fstat(file_.get(), &status) != 0 || status.st_nlink > 0) return;
  }
  reopen();
}

void AccessLog::write_to_file(std::string_view bytes) {
  reopen_if_removed();
  std::uint64_t lost = 0;
  {
    const std::lock_guard lock(file_mutex_);
    const int fd = file_.get();
    lost = write_lines(
        [fd](std::string_view part) {
          return static_cast<long>(::write(fd, part.data(), part.size()));
        },
        bytes, mid_line_);
  }
  count_lost(lost, Loss::unwritable);
  if (metrics_enabled()) process_metrics().log_lines_dropped.add(lost);
}

void AccessLog::count_lost(std::uint64_t lines, Loss loss) {
  {
    const std::lock_guard lock(report_mutex_);
    unreported_[static_cast<std::size_t>(loss)] += lines;
  }
  // Also without a new loss: what was lost within the last interval is told
  // once it has passed.
  report_lost(false);
}

void AccessLog::report_lost(bool whenever) {
  std::array<std::uint64_t, 2> counts{};
  {
    const std::lock_guard lock(report_mutex_);
    if (unreported_ == counts) return;
    const auto now = std::chrono::steady_clock::now();
    if (!whenever && last_warning_ && now - *last_warning_ < warning_interval_) return;
    last_warning_ = now;
    counts = std::exchange(unreported_, counts);
  }
  constexpr std::array<const char*, 2> reasons = {"the file cannot be written",
                                                  "the queue was full"};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    log_warning([&] {
      return "Access log: " + std::to_string(counts[i]) + " lines dropped (" + reasons[i] + ")";
    });
  }
}

AccessLog* process_access_log() {
  return the_access_log.load(std::memory_order_acquire);
}

void set_process_access_log(AccessLog* log) {
  the_access_log.store(log, std::memory_order_release);
}

}  // namespace tolvar
