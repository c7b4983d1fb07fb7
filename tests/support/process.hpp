#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tolvar::test {

struct RunOptions {
  // The process is killed (SIGKILL, by its PID) when it runs longer.
  std::chrono::milliseconds timeout{10000};
  // Working directory of the process; empty: the current one.
  std::string working_directory;
  // "NAME=value" entries added to (or replacing those of) this environment.
  std::vector<std::string> environment;
  // Written to the process's standard input, which is then closed.
  std::string input;
};

struct ProcessResult {
  // The exit status, or -1 when a signal ended the process.
  int exit_status = -1;
  // The signal that ended the process, or 0.
  int signal = 0;
  // Whether the time-out ran out and the process was killed.
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `program` with `args` (the arguments after the program name), captures
// its standard output and standard error and waits for it to end, at most
// options.timeout. Throws std::runtime_error when it cannot be started.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options = {});

}  // namespace tolvar::test
