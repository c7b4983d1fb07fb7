/*
 * Writes the process's PID to a file and removes that file again if it still holds the same line.
 */
#include "process/pid_file.hpp"

#include <unistd.h>

#include "lib/log_escape.hpp"
#include "lib/whole_file.hpp"
#include "log/log.hpp"

namespace tolvar {

namespace {

std::string own_pid_line() {
  return std::to_string(::getpid()) + "\n";
}

}  // namespace

void write_pid_file(const std::string& path) {
  std::string failure;
  if (!replace_whole_file(path, own_pid_line(), 0644, failure)) {
    log_warning([&] { return "pid_file: " + escape_for_log(failure); });
  }
}

void remove_pid_file(const std::string& path) {
  const WholeFile file = read_whole_file(path);
  // The whole content must match, line end included; an unreadable file or another process's PID
  // leaves the file in place.
  if (file.failure != WholeFile::Failure::none || file.content != own_pid_line()) return;
  ::unlink(path.c_str());
}

}  // namespace tolvar
