#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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
// Counts a statement made on this thread; true when the innermost LogReplay
// keeps it quiet.
bool replayed_statement();
}  // namespace detail

// A scope in which the first `quiet` log statements made on this thread are
// not printed. A request handled again from its start (after it waited for a
// document's tag) says only what its earlier passes did not say yet.
class LogReplay {
 public:
  explicit LogReplay(std::size_t quiet);
  ~LogReplay();
  LogReplay(const LogReplay&) = delete;
  LogReplay& operator=(const LogReplay&) = delete;

  // Statements made in this scope so far, quiet or not, printed or not.
  std::size_t statements() const;

 private:
  std::size_t outer_made_;
  std::size_t outer_quiet_;
};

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
  if (detail::replayed_statement()) return;
  if (!log_enabled(severity)) return;
  if constexpr (std::is_invocable_v<Message>) {
    const std::string text = std::forward<Message>(message)();
    write_log(severity, text, location);
  } else {
    write_log(severity, std::string_view(message), location);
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
