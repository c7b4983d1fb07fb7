#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.hpp"

namespace tolvar::test {

// Sends everything written to standard output (file descriptor 1) into a
// temporary file until stop() or the end of the object. The test framework
// writes its failure messages to standard output too, so stop the capture
// before asserting.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything captured so far (also while capturing).
  std::string text() const;
  // Restores standard output; returns everything captured.
  std::string stop();

 private:
  TempDir dir_;
  int saved_fd_ = -1;
};

// The complete lines of `output`, without their line feeds; a last line
// without its line feed is left out (the server may be writing it still).
std::vector<std::string> complete_lines(const std::string& output);

// The message part of each log line in `output` ("[level] time [file:line]: "
// and the colour sequences removed), in order.
std::vector<std::string> log_messages(const std::string& output);

// Whether `line` (without its line feed) has the form of one log line:
// "[level] date time [src/file.cpp:line]: message", wrapped in the colour of
// debug and warning lines, with no other escape byte anywhere. (The message
// is checked by hand: a regular expression over lines of many kilobytes
// exhausts the stack.)
bool is_log_line(std::string_view line);

}  // namespace tolvar::test
