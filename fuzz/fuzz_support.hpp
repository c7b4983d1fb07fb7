#pragma once

// What the fuzz targets share: how a broken rule is reported, the rule every
// request's HTTP/1.1 text keeps, and the log they write to nowhere.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

namespace tolvar::fuzz {

// A broken rule: printed with the bytes that broke it, then a trap, which
// libFuzzer reports with the input.
[[noreturn]] inline void broken(const char* rule, std::string_view bytes) {
  std::fprintf(stderr, "tolvar fuzz: %s: %.*s\n", rule, static_cast<int>(bytes.size()),
               bytes.data());
  __builtin_trap();
}

// A request's text is an HTTP/1.1 head: lines ending in CR LF, no other CR
// or LF, no NUL, the empty line last and nowhere before.
inline void check_request_head(std::string_view head) {
  if (head.size() < 4 || head.substr(head.size() - 4) != "\r\n\r\n") {
    broken("head does not end with an empty line", head);
  }
  if (head.find("\r\n\r\n") != head.size() - 4) broken("empty line inside the head", head);
  if (head.find('\0') != std::string_view::npos) broken("NUL in the head", head);
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) {
      broken("CR without LF", head);
    }
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) broken("LF without CR", head);
  }
}

// The log at debug level, so that the escaping and redaction of every
// logged request see the input too, written to /dev/null: printing it would
// cost more time than the code under test. Called before the first log
// statement, which settles the level once.
inline void log_debug_to_nowhere() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
    std::perror("tolvar fuzz: cannot discard standard output");
    std::abort();
  }
  ::close(null);
  static char program[] = "tolvar";
  static char option[] = "-l";
  static char level[] = "debug";
  static char* argv[] = {program, option, level, nullptr};
  set_command_line(3, argv);
}

}  // namespace tolvar::fuzz
