#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar::test {

// A long-running child process (the server) whose standard output is a pipe
// that only the test reads, and only when it calls read_until: until then
// the pipe fills up and the process's writes to it block, as with a log
// reader that has stalled. Standard error goes to the file "stderr" of the
// working directory (which must be given). The process starts
// with the default action for every signal and no signal blocked, whatever
// the test runner's own state. Ended with SIGKILL by its PID when the object
// goes away, if it has not exited before.
class HeldOutputProcess {
 public:
  // Starts `program` with `arguments` (not counting the program name) in
  // `working_directory`; a `pipe_bytes` other than 0 sets the capacity of the
  // output pipe (the kernel rounds it up to a page).
  HeldOutputProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::filesystem::path& working_directory, std::size_t pipe_bytes = 0);
  ~HeldOutputProcess();
  HeldOutputProcess(const HeldOutputProcess&) = delete;
  HeldOutputProcess& operator=(const HeldOutputProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The capacity of the output pipe, and the bytes in it not yet read.
  std::size_t pipe_capacity() const;
  std::size_t unread_bytes() const;

  // Reads the output pipe until what was read in all holds `text` at least
  // `count` times, at most `limit`; true when it does.
  bool read_until(std::string_view text, std::size_t count = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Everything read from the output pipe so far.
  const std::string& output() const { return output_; }
  // Everything written to standard error so far.
  std::string errors() const;

  // Waits at most `limit` for the process to exit; the signal that ended it
  // (0 for a normal exit), or nullopt while it still runs.
  std::optional<int> wait_for_end(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int output_fd_ = -1;
  std::filesystem::path errors_file_;
  std::string output_;
  std::optional<int> end_signal_;
};

}  // namespace tolvar::test
