#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/kept_lines.hpp"

namespace tolvar {

enum class Severity { debug, info, warning, error };

// Where a log statement stands; captured at the call site through default
// arguments (libstdc++ 12 with clang 14 has no std::source_location).
struct SourceLocation {
  const char* file;
  unsigned line;
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return {file, line};
  }
};

// Lower-case level word of a severity: "debug", "info", "warning", "error".
std::string_view level_word(Severity severity);

// Whether a statement of `severity` prints under the configured level text
// (compared case-insensitively; an unknown level prints nothing).
bool should_print(std::string_view configured_level, Severity severity);

// The complete printed line: colour sequences for debug (green) and warning
// (yellow), the "[level] time [file:line]: message" line and the line feed.
std::string format_log_line(Severity severity, std::chrono::system_clock::time_point now,
                            std::string_view file, unsigned line, std::string_view message);

// The process-wide level text, a copy of CONFIG's loglevel made on first use.
struct LogLevelValue {
  const std::string& get() const;
  operator const std::string&() const { return get(); }
};
inline constexpr LogLevelValue LOG_LEVEL{};

bool log_enabled(Severity severity);

// Formats one line and writes it to standard output, whole. Until
// start_log_writer it is written at once, under the output lock, with
// write(2) (so start-up and configuration errors print as they happen, and
// a program that never starts the writer logs synchronously); after it, the
// line is queued for the log writer thread (see LogWriter), which never
// makes the caller wait for the output: when the queue is full the line is
// dropped and counted, and the writer reports the count once it has caught
// up, as the warning "N log lines dropped". The writes made at once wait
// for a stalled output at most max_direct_log_wait in all: then the writer
// is started, and the rest of the line and all later ones are queued.
void write_log(Severity severity, std::string_view message, SourceLocation location);

namespace detail {
// Keeps the line on this thread's innermost KeepLogLines, if there is one;
// false when there is none and the line is to be written.
bool kept_statement(Severity severity, std::string_view message, SourceLocation location);
}  // namespace detail

// Within its scope, the log lines of the statements made on this thread are
// kept rather than written: a pass over a request keeps them with the
// request. At the end of the scope they join `kept`, except those an earlier
// pass of the same request kept already (the same statement with the same
// message, met in the same order), so that a request handled again from its
// start says each thing once. The pass that answers writes them
// (write_kept_lines); one that must stop hands them on with the request.
class KeepLogLines {
 public:
  explicit KeepLogLines(KeptLines& kept);
  ~KeepLogLines();
  KeepLogLines(const KeepLogLines&) = delete;
  KeepLogLines& operator=(const KeepLogLines&) = delete;

 private:
  friend bool detail::kept_statement(Severity, std::string_view, SourceLocation);
  KeptLines& kept_;
  KeptLines pass_;
  KeepLogLines* outer_;
};

// Writes the kept lines in their order and empties the list.
void write_kept_lines(KeptLines& kept);

// Writes one line as format_log_line made it (as write_log does).
void write_log_text(std::string text);
// Starts the one log writer thread (once; later calls do nothing) with a
// queue of max_queued_log_bytes, and arranges that the lines still queued at
// exit (return from main, std::exit) get up to log_exit_wait to be written.
// Lines written before it are all on standard output when it returns,
// unless a stalled output started the writer earlier (see write_log): then
// they are queued ahead of later ones. When no thread can be made, the log
// stays synchronous.
void start_log_writer();

// Waits until every line logged before the call is written, and the count
// of dropped lines with it, at most `limit`. True when that came about (or
// no writer runs: then every line is written already).
bool flush_log(std::chrono::milliseconds limit);

// A log statement. `message` is text, or a callable returning text, which is
// called only when the statement prints, so a filtered statement costs no
// formatting.
template <class Message>
void log_at(Severity severity, Message&& message, SourceLocation location) {
  if (!log_enabled(severity)) return;
  if constexpr (std::is_invocable_v<Message>) {
    const std::string text = std::forward<Message>(message)();
    if (!detail::kept_statement(severity, text, location)) write_log(severity, text, location);
  } else {
    const std::string_view text(message);
    if (!detail::kept_statement(severity, text, location)) write_log(severity, text, location);
  }
}

// Writes `count` lines of one statement, line i with the text message(i), as
// one unit under the output lock, gathered into few writes: a start-up
// report of a line per host then costs no write per line. Before the
// writer starts, a stalled output holds them up as write_log says.
void write_log_lines(Severity severity, std::size_t count,
                     const std::function<std::string(std::size_t)>& message,
                     SourceLocation location);

template <class Message>
void log_info_lines(std::size_t count, Message&& message,
                    SourceLocation location = SourceLocation::current()) {
  if (!log_enabled(Severity::info)) return;
  write_log_lines(Severity::info, count, std::forward<Message>(message), location);
}

template <class Message>
void log_debug(Message&& message, SourceLocation location = SourceLocation::current()) {
  log_at(Severity::debug, std::forward<Message>(message), location);
}
template <class Message>
void log_info(Message&& message, SourceLocation location = SourceLocation::current()) {
  log_at(Severity::info, std::forward<Message>(message), location);
}
template <class Message>
void log_warning(Message&& message, SourceLocation location = SourceLocation::current()) {
  log_at(Severity::warning, std::forward<Message>(message), location);
}

}  // namespace tolvar
