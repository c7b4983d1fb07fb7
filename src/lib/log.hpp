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

// Formats and writes one line to standard output as one unit, under the
// output lock, and flushes it.
void write_log(Severity severity, std::string_view message, SourceLocation location);

// A log statement. `message` is text, or a callable returning text, which is
// called only when the statement prints, so a filtered statement costs no
// formatting.
template <class Message>
void log_at(Severity severity, Message&& message, SourceLocation location) {
  if (!log_enabled(severity)) return;
  if constexpr (std::is_invocable_v<Message>) {
    const std::string text = std::forward<Message>(message)();
    write_log(severity, text, location);
  } else {
    write_log(severity, std::string_view(message), location);
  }
}

// Writes `count` lines of one statement, line i with the text message(i), as
// one unit under the output lock and flushes once at the end: a start-up
// report of a line per host then costs no write per line.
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
