#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/file_descriptor.hpp"
#include "lib/limits.hpp"
#include "log/log_writer.hpp"

namespace tolvar {

// A write(2) of the start of `bytes` to the access log's file: the count of
// bytes written, or -1 with errno set.
using FileWrite = std::function<long(std::string_view bytes)>;

// Writes `bytes`, whole lines, through `write`, resuming after partial and
// interrupted writes; returns how many lines were lost: when a write fails
// (a full disk), every line not written in full, a line written in part
// included. Such a line is left cut in the file, and `mid_line` says so:
// the next call first ends it with a line feed (writing nothing else until
// that succeeds), so every line after it starts clean.
std::uint64_t write_lines(const FileWrite& write, std::string_view bytes, bool& mid_line);

// The access log: lines are queued (LogWriter) and written to the file by
// one thread, each whole and in order, so neither a loop nor a worker ever
// waits for the disk. Lines that cannot be written (a full disk, a failing
// file, a full queue) are dropped and counted; the count is reported as a
// warning at most once per access_log_warning_interval: the first loss at
// once, later ones once the interval has passed (on the next write or
// flush, whether or not more are lost), the rest at the end. Serving goes
// on. A file removed under it is opened anew at its path. Thread-safe.
class AccessLog {
 public:
  // Opens `path` for appending; throws std::system_error when it cannot.
  // Lost lines are reported at most once per `warning_interval`.
  explicit AccessLog(std::string path, std::size_t max_queued_bytes = max_queued_access_log_bytes,
                     std::chrono::milliseconds warning_interval = access_log_warning_interval);
  // Writes what is queued (see LogWriter), reports the lines lost and not
  // reported yet, and closes the file.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Queues one complete line (its line feed included); never waits for the
  // disk.
  void write(std::string line);

  // Opens the path anew (log rotation); lines already being written finish
  // in the old file. A path that cannot be opened keeps the old file, with a
  // warning.
  void reopen();

  // Waits until every line written before the call is on its way to the
  // file, at most `limit`; then reports the lines lost, when due.
  bool flush(std::chrono::milliseconds limit);

 private:
  enum class Loss : std::size_t { unwritable, queue_full };

  void write_to_file(std::string_view bytes);
  void count_lost(std::uint64_t lines, Loss loss);
  // Reports the lines lost and not reported yet, when the interval since
  // the last report has passed or `whenever`.
  void report_lost(bool whenever);
  void reopen_if_removed();

  const std::string path_;
  const std::chrono::milliseconds warning_interval_;
  std::mutex file_mutex_;  // the writer thread and reopen
  FileDescriptor file_;
  bool mid_line_ = false;  // the file ends in a cut line (file_mutex_)
  std::mutex report_mutex_;
  // Lost lines not reported yet, by Loss, and the last report.
  std::array<std::uint64_t, 2> unreported_{};
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
  // Writer thread only: the last look for a removed file.
  std::chrono::steady_clock::time_point last_removal_check_{};
  // Last: its thread ends, writing what is queued, before the rest goes.
  std::unique_ptr<LogWriter> writer_;
};

// The process's access log, or null when none is configured. Set once at
// start-up, before any port serves.
AccessLog* process_access_log();
void set_process_access_log(AccessLog* log);

}  // namespace tolvar
