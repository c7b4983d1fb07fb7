/*
 * Points file descriptor 1 at a file in a temporary directory, and takes log text apart. The
 * constructor keeps a duplicate of the real standard output, which stop() puts back; the
 * destructor runs stop() too. The parsing functions share no state with the capture and work on
 * any string. message_of accepts a line by its rough shape, while is_log_line also checks digit
 * positions and the source path.
 */
#include "support/stdout_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace tolvar::test {

namespace {

std::string output_file(const TempDir& dir) {
  return (dir.path() / "stdout").string();
}

}  // namespace

StdoutCapture::StdoutCapture() {
  // Text printed earlier but still buffered belongs to the real standard output, so it must leave
  // before the descriptor changes.
  std::fflush(stdout);
  const int fd = ::open(output_file(dir_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open the capture file");
  saved_fd_ = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
}

StdoutCapture::~StdoutCapture() {
  stop();
}

std::string StdoutCapture::text() const {
  // Moves buffered text into the file first; the file is then read through its own stream, so the
  // write position of descriptor 1 stays put.
  std::fflush(stdout);
  return read_file(output_file(dir_));
}

std::string StdoutCapture::stop() {
  // Has to come before the descriptor is switched back, or the buffered tail would miss the file.
  std::fflush(stdout);
  if (saved_fd_ >= 0) {
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
    // Makes a second stop(), such as the destructor's, skip the restore.
    saved_fd_ = -1;
  }
  return read_file(output_file(dir_));
}

namespace {

bool all_in(std::string_view text, std::string_view allowed) {
  // Empty text fails, so a missing number does not pass as digits.
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// The message of one log line ("[level] date time [file:line]: message", in
// colour or not), or nullopt for any other line. Matched by hand: std::regex
// costs much build time and recurses deeply over long lines under ASan.
std::optional<std::string> message_of(std::string_view line) {
  if (line.starts_with("\x1b[32m") || line.starts_with("\x1b[33m")) line.remove_prefix(5);
  if (!line.starts_with('[')) return std::nullopt;
  // For "[info] 2024-01-02 03:04:05 [src/a.cpp:7]: hi" this is 5, the level is "info" and the
  // first 7 bytes go; the later steps cut off date, time and location until "hi" is left.
  const std::size_t level_end = line.find("] ");
  if (level_end == std::string_view::npos) return std::nullopt;
  const std::string_view level = line.substr(1, level_end - 1);
  if (level != "debug" && level != "info" && level != "warning" && level != "error") {
    return std::nullopt;
  }
  line.remove_prefix(level_end + 2);
  const std::size_t date_end = line.find(' ');
  if (date_end == std::string_view::npos || !all_in(line.substr(0, date_end), "0123456789-")) {
    return std::nullopt;
  }
  line.remove_prefix(date_end + 1);
  const std::size_t time_end = line.find(" [");
  if (time_end == std::string_view::npos || !all_in(line.substr(0, time_end), "0123456789:")) {
    return std::nullopt;
  }
  line.remove_prefix(time_end + 2);
  const std::size_t location_end = line.find(']');
  if (location_end == std::string_view::npos) return std::nullopt;
  const std::string_view location = line.substr(0, location_end);
  const std::size_t colon = location.rfind(':');
  if (colon == std::string_view::npos || !all_in(location.substr(colon + 1), "0123456789")) {
    return std::nullopt;
  }
  line.remove_prefix(location_end);
  if (!line.starts_with("]: ")) return std::nullopt;
  line.remove_prefix(3);
  if (line.ends_with("\x1b[0m")) line.remove_suffix(4);
  return std::string(line);
}

}  // namespace

std::vector<std::string> complete_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\nb" gives only "a", and an empty line gives an empty string.
  for (std::size_t end = output.find('\n'); end != std::string::npos;
       end = output.find('\n', start)) {
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> log_messages(const std::string& output) {
  std::vector<std::string> messages;
  std::istringstream lines(output);
  std::string line;
  // Unlike complete_lines, getline also yields a last line without its line feed, so a log line
  // still being written can count.
  while (std::getline(lines, line)) {
    if (std::optional<std::string> message = message_of(line)) messages.push_back(*message);
  }
  return messages;
}

bool is_log_line(std::string_view line) {
  const bool coloured = line.starts_with("\x1b[32m") || line.starts_with("\x1b[33m");
  if (coloured) {
    if (!line.ends_with("\x1b[0m")) return false;
    line.remove_prefix(5);
    line.remove_suffix(4);
  }
  // "[debug|info|warning] YYYY-MM-DD HH:MM:SS [src/<path>.cpp:<line>]: ..."
  const std::size_t level_end = line.find("] ");
  if (!line.starts_with('[') || level_end == std::string_view::npos) return false;
  const std::string_view level = line.substr(1, level_end - 1);
  if (level != "debug" && level != "info" && level != "warning") return false;
  std::string_view rest = line.substr(level_end + 2);
  // A pattern: '0' stands for any digit, and every other character, the closing " [" included,
  // must match exactly.
  constexpr std::string_view stamp = "0000-00-00 00:00:00 [";
  if (rest.size() < stamp.size()) return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const bool digit = rest[i] >= '0' && rest[i] <= '9';
    if (stamp[i] == '0' ? !digit : rest[i] != stamp[i]) return false;
  }
  rest.remove_prefix(stamp.size());
  const std::size_t location_end = rest.find("]: ");
  if (location_end == std::string_view::npos) return false;
  const std::string_view location = rest.substr(0, location_end);
  const std::size_t colon = location.rfind(':');
  if (colon == std::string_view::npos || !all_in(location.substr(colon + 1), "0123456789")) {
    return false;
  }
  const std::string_view file = location.substr(0, colon);
  // The 8 is "src/" plus ".cpp": "src/net/socket.cpp" leaves "net/socket", and "src/.cpp" fails
  // because all_in refuses empty text.
  if (!file.starts_with("src/") || !file.ends_with(".cpp") ||
      !all_in(file.substr(4, file.size() - 8), "abcdefghijklmnopqrstuvwxyz0123456789_/")) {
    return false;
  }
  return line.find('\x1b') == std::string_view::npos;
}

}  // namespace tolvar::test
