#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/file_descriptor.hpp"
#include "lib/limits.hpp"
#include "lib/log_writer.hpp"

namespace tolvar {

// 0 when the file at `path` can be opened for appending (it is created when
// missing, as the access log would), otherwise the errno of the failure.
int try_open_access_log(const std::string& path);

// The access log: lines are queued (LogWriter) and written to the file by
// one thread, each whole and in order, so neither a loop nor a worker ever
// waits for the disk. Lines that cannot be written (a full disk, a failing
// file, a full queue) are dropped and reported as a warning at most once per
// access_log_warning_interval; serving goes on. A file removed under it is
// opened anew at its path. Thread-safe.
class AccessLog {
 public:
  // Opens `path` for appending; throws std::system_error when it cannot.
  explicit AccessLog(std::string path, std::size_t max_queued_bytes = max_queued_access_log_bytes);
  // Writes what is queued (see LogWriter) and closes the file.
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
  // file, at most `limit`.
  bool flush(std::chrono::milliseconds limit);

 private:
  void write_to_file(std::string_view bytes);
  void report_dropped(std::uint64_t lines, const char* reason);
  void reopen_if_removed();

  const std::string path_;
  std::mutex file_mutex_;  // the writer thread and reopen
  FileDescriptor file_;
  // Writer thread only: lost lines not reported yet, the last report and
  // the last look for a removed file.
  std::uint64_t unreported_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
  std::chrono::steady_clock::time_point last_removal_check_{};
  // Last: its thread ends, writing what is queued, before the rest goes.
  std::unique_ptr<LogWriter> writer_;
};

// The process's access log, or null when none is configured. Set once at
// start-up, before any port serves.
AccessLog* process_access_log();
void set_process_access_log(AccessLog* log);

}  // namespace tolvar
