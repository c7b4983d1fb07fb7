#include "support/stdout_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace tolvar::test {

namespace {

std::string output_file(const TempDir& dir) {
  return (dir.path() / "stdout").string();
}

}  // namespace

StdoutCapture::StdoutCapture() {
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
  std::fflush(stdout);
  return read_file(output_file(dir_));
}

std::string StdoutCapture::stop() {
  std::fflush(stdout);
  if (saved_fd_ >= 0) {
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
    saved_fd_ = -1;
  }
  return read_file(output_file(dir_));
}

std::vector<std::string> log_messages(const std::string& output) {
  static const std::regex line_pattern(
      R"(^(?:\x1b\[3[23]m)?\[(?:debug|info|warning|error)\] [0-9-]+ [0-9:]+ \[[^\]]*:[0-9]+\]: (.*?)(?:\x1b\[0m)?$)");
  std::vector<std::string> messages;
  std::istringstream lines(output);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, line_pattern)) messages.push_back(match[1].str());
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
  const std::size_t prefix_end = line.find("]: ");
  if (prefix_end == std::string_view::npos) return false;
  static const std::regex prefix(
      "\\[(debug|info|warning)\\] [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
      "\\[src/[a-z_/]+\\.cpp:[0-9]+");
  if (!std::regex_match(std::string(line.substr(0, prefix_end)), prefix)) return false;
  return line.find('\x1b') == std::string_view::npos;
}

}  // namespace tolvar::test
