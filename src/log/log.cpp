#include "log/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>

#include "config/config.hpp"
#include "lib/ascii.hpp"
#include "lib/limits.hpp"
#include "log/log_writer.hpp"

namespace tolvar {

namespace {

constexpr const auto& level_words = log_level_words;

std::string lower_case(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    c = lower_ascii(c);
  }
  return lowered;
}

std::string format_log_time(std::chrono::system_clock::time_point now) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 32> text{};
  const std::size_t length = std::strftime(text.data(), text.size(), "%Y-%m-%d %H:%M:%S", &utc);
  return std::string(text.data(), length);
}

// Guards the synchronous writes and the start of the writer.
std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

// The log writer once started; never destroyed, so threads that still log
// while the process exits find it in place.
std::atomic<LogWriter*> running_writer{nullptr};

// Writes all bytes to standard output (file descriptor 1), resuming after
// partial writes and interruptions, waiting while a non-blocking output is
// full; gives up on an error (no reader, no space): that text is lost.
void write_to_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (count > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
    } else if (count < 0 && errno == EINTR) {
      continue;
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd output{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&output, 1, -1) < 0 && errno != EINTR) return;
    } else {
      return;
    }
  }
}

// What the writes made before the writer starts may still wait for
// standard output, in all (output lock).
std::chrono::steady_clock::duration direct_wait_left = max_direct_log_wait;

// Writes `bytes` to standard output before the log writer runs (under the
// output lock): false when the output took nothing for the rest of
// direct_wait_left, with `bytes` left holding what was not written. A write
// that fails otherwise (no reader, no space) loses its text, as
// write_to_stdout does.
bool write_directly(std::string_view& bytes) {
  using std::chrono::steady_clock;
  while (!bytes.empty()) {
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    const auto left = std::max(direct_wait_left, steady_clock::duration::zero());
    const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(left);
    const auto start = steady_clock::now();
    const int ready = ::poll(&output, 1, static_cast<int>(timeout.count()));
    direct_wait_left -= steady_clock::now() - start;
    if (ready == 0) return false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      bytes = {};
      return true;
    }
    // A pipe that polls writable takes PIPE_BUF bytes without blocking; a
    // larger write would wait for its reader, beyond any time limit.
    const ssize_t count =
        ::write(STDOUT_FILENO, bytes.data(), std::min<std::size_t>(bytes.size(), PIPE_BUF));
    if (count > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(count));
    } else if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      bytes = {};
    }
  }
  return true;
}

std::string dropped_lines_notice(std::uint64_t dropped) {
  if (!log_enabled(Severity::warning)) return {};
  const SourceLocation here = SourceLocation::current();
  return format_log_line(Severity::warning, std::chrono::system_clock::now(), here.file, here.line,
                         std::to_string(dropped) + " log lines dropped");
}

void flush_log_at_exit() {
  flush_log(log_exit_wait);
}

// Starts the writer under the output lock; the writer, or null when no
// thread can be made (the log then stays direct).
LogWriter* start_writer_locked() {
  if (LogWriter* writer = running_writer.load(std::memory_order_acquire)) return writer;
  LogWriter* writer = nullptr;
  try {
    writer = new LogWriter(max_queued_log_bytes, write_to_stdout, dropped_lines_notice);
  } catch (const std::exception&) {
    return nullptr;
  }
  running_writer.store(writer, std::memory_order_release);
  std::atexit(flush_log_at_exit);
  return writer;
}

// Standard output stalled a direct write too long: `rest` and every line
// after it go to the queue (under the output lock), so the output stays
// whole and in order. Without a writer the rest is lost.
LogWriter* queue_after_stall(std::string_view rest) {
  LogWriter* const writer = start_writer_locked();
  if (writer != nullptr && !rest.empty()) writer->push(std::string(rest));
  return writer;
}

}  // namespace

namespace {

// The innermost KeepLogLines of this thread, if any.
thread_local KeepLogLines* keeping_lines = nullptr;

bool same_statement(const KeptLine& a, const KeptLine& b) {
  return a.line == b.line && a.message == b.message &&
         std::string_view(a.file) == std::string_view(b.file);
}

}  // namespace

KeepLogLines::KeepLogLines(KeptLines& kept) : kept_(kept), outer_(keeping_lines) {
  keeping_lines = this;
}

KeepLogLines::~KeepLogLines() {
  keeping_lines = outer_;
  // A line of this pass that an earlier pass kept is that pass's line; the
  // others follow the kept ones. Matching goes forward only, so a statement
  // made twice by the pass is kept twice.
  std::size_t next = 0;
  for (KeptLine& line : pass_) {
    std::size_t at = next;
    while (at < kept_.size() && !same_statement(kept_[at], line)) ++at;
    if (at < kept_.size()) {
      next = at + 1;
      continue;
    }
    try {
      kept_.push_back(std::move(line));
    } catch (...) {
      // No memory for the line: it is written now rather than lost.
      write_log_text(line.text);
    }
  }
}

void write_kept_lines(KeptLines& kept) {
  for (KeptLine& line : kept) write_log_text(std::move(line.text));
  kept.clear();
}

std::string_view level_word(Severity severity) {
  return level_words[static_cast<std::size_t>(severity)];
}

bool should_print(std::string_view configured_level, Severity severity) {
  const std::string lowered = lower_case(configured_level);
  for (std::size_t rank = 0; rank < level_words.size(); ++rank) {
    if (lowered == level_words[rank]) return rank <= static_cast<std::size_t>(severity);
  }
  return false;
}

std::string format_log_line(Severity severity, std::chrono::system_clock::time_point now,
                            std::string_view file, unsigned line, std::string_view message) {
  std::string text;
  text.reserve(message.size() + file.size() + 64);
  if (severity == Severity::debug) text += "\x1b[32m";
  if (severity == Severity::warning) text += "\x1b[33m";
  text += '[';
  text += level_word(severity);
  text += "] ";
  text += format_log_time(now);
  text += " [";
  text += file;
  text += ':';
  text += std::to_string(line);
  text += "]: ";
  text += message;
  if (severity == Severity::debug || severity == Severity::warning) text += "\x1b[0m";
  text += '\n';
  return text;
}

const std::string& LogLevelValue::get() const {
  static const std::string level = CONFIG->loglevel;
  return level;
}

bool log_enabled(Severity severity) {
  // The level never changes, so each severity's answer is settled once.
  static const std::array<bool, 4> enabled = {should_print(LOG_LEVEL.get(), Severity::debug),
                                              should_print(LOG_LEVEL.get(), Severity::info),
                                              should_print(LOG_LEVEL.get(), Severity::warning),
                                              should_print(LOG_LEVEL.get(), Severity::error)};
  return enabled[static_cast<std::size_t>(severity)];
}

namespace detail {
bool kept_statement(Severity severity, std::string_view message, SourceLocation location) {
  KeepLogLines* const keeping = keeping_lines;
  if (keeping == nullptr) return false;
  try {
    keeping->pass_.push_back({location.file, location.line, std::string(message),
                              format_log_line(severity, std::chrono::system_clock::now(),
                                              location.file, location.line, message)});
    return true;
  } catch (...) {
    // No memory to keep it: it is written at once.
    return false;
  }
}
}  // namespace detail

void write_log(Severity severity, std::string_view message, SourceLocation location) {
  write_log_text(format_log_line(severity, std::chrono::system_clock::now(), location.file,
                                 location.line, message));
}

void write_log_text(std::string text) {
  if (LogWriter* writer = running_writer.load(std::memory_order_acquire)) {
    writer->push(std::move(text));
    return;
  }
  // Direct until the writer starts: written under the output lock, so
  // lines of different threads never mix, and each leaves the process at
  // once, even into a pipe.
  const std::lock_guard<std::mutex> guard(output_lock());
  if (LogWriter* writer = running_writer.load(std::memory_order_acquire)) {
    writer->push(std::move(text));
    return;
  }
  std::string_view rest = text;
  if (!write_directly(rest)) queue_after_stall(rest);
}

void start_log_writer() {
  const std::lock_guard<std::mutex> guard(output_lock());
  start_writer_locked();
}

bool flush_log(std::chrono::milliseconds limit) {
  LogWriter* writer = running_writer.load(std::memory_order_acquire);
  return writer == nullptr || writer->flush(limit);
}

void write_log_lines(Severity severity, std::size_t count,
                     const std::function<std::string(std::size_t)>& message,
                     SourceLocation location) {
  const std::lock_guard<std::mutex> guard(output_lock());
  LogWriter* writer = running_writer.load(std::memory_order_acquire);
  // Gathered into pieces of about log_write_chunk_bytes.
  std::string batch;
  const auto write_batch = [&] {
    std::string_view rest = batch;
    if (!write_directly(rest)) writer = queue_after_stall(rest);
    batch.clear();
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = format_log_line(severity, std::chrono::system_clock::now(), location.file,
                                       location.line, message(i));
    if (writer != nullptr) {
      writer->push(std::move(text));
      continue;
    }
    batch += text;
    if (batch.size() >= log_write_chunk_bytes) write_batch();
  }
  if (!batch.empty()) write_batch();
}

}  // namespace tolvar
