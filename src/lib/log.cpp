/*
 * Builds log lines and writes them to standard output. The configured level is read once, on first
 * use, and turned into one yes or no per severity; the header's templates ask for that answer
 * before writing, since the writing functions do not test the level themselves. A line is
 * assembled in memory with a UTC time and the call site, then written under one process-wide lock
 * that single lines and batches share.
 */
#include "lib/log.hpp"

#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "config/config.hpp"
#include "lib/ascii.hpp"

namespace tolvar {

namespace {

// Indexed by the numeric value of Severity, and the position also serves as the rank, so both must
// keep the same order.
constexpr std::array<std::string_view, 4> level_words = {"debug", "info", "warning", "error"};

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

std::mutex& output_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string_view level_word(Severity severity) {
  return level_words[static_cast<std::size_t>(severity)];
}

bool should_print(std::string_view configured_level, Severity severity) {
  const std::string lowered = lower_case(configured_level);
  for (std::size_t rank = 0; rank < level_words.size(); ++rank) {
    // A level lets through its own rank and higher ones: "Warning" is lowered and found at rank 2,
    // so error (3) prints and info (1) does not.
    if (lowered == level_words[rank]) return rank <= static_cast<std::size_t>(severity);
  }
  return false;
}

std::string format_log_line(Severity severity, std::chrono::system_clock::time_point now,
                            std::string_view file, unsigned line, std::string_view message) {
  std::string text;
  // The 64 covers all but message and file: colours take 9, the longest level word 7, a time with
  // a four-digit year 19, a ten-digit line number 10, and brackets, spaces, colons and the line
  // feed 10, which makes 55.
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
  // CONFIG must be ready before the first log statement, and later changes to its loglevel have no
  // effect here.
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

void write_log(Severity severity, std::string_view message, SourceLocation location) {
  const std::string text = format_log_line(severity, std::chrono::system_clock::now(),
                                           location.file, location.line, message);
  // One write of the whole line and a flush, so lines of different threads
  // never mix and each leaves the process at once, even into a pipe.
  const std::lock_guard<std::mutex> guard(output_lock());
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_log_lines(Severity severity, std::size_t count,
                     const std::function<std::string(std::size_t)>& message,
                     SourceLocation location) {
  // Held across all message(i) calls, so the callback must not log anything itself: the mutex is
  // not recursive.
  const std::lock_guard<std::mutex> guard(output_lock());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string text = format_log_line(severity, std::chrono::system_clock::now(),
                                             location.file, location.line, message(i));
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace tolvar
