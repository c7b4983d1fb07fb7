#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvar::test {

// The server binary under test (environment variable TOLVAR_BINARY).
std::filesystem::path tolvar_binary();

// A TCP port on 127.0.0.1 that was free a moment ago: bound with port 0,
// read back and released.
std::uint16_t free_port();

// The resident memory of a process in KiB (VmRSS of /proc/PID/status), or
// nullopt when it cannot be read.
std::optional<long> resident_kib(pid_t pid);

// The descriptor numbers a process holds open (entries of /proc/PID/fd).
std::set<int> open_descriptors(pid_t pid);

// A long-running child process (the server) with its standard output and
// standard error read by background threads. Ended with SIGKILL by its PID
// when the object goes away, if it has not exited before.
class ServerProcess {
 public:
  // Starts `program` with `arguments` (not counting the program name) in
  // `working_directory` (the current one when empty).
  ServerProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                const std::filesystem::path& working_directory = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Everything written so far.
  std::string output() const;
  std::string errors() const;

  // Waits until standard output (standard error) holds `text`, at most
  // `limit`; true when it does.
  bool wait_for_output(std::string_view text,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  bool wait_for_errors(std::string_view text,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Waits until standard output holds `text` at least `count` times.
  bool wait_for_output_count(std::string_view text, std::size_t count,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

  // Waits at most `limit` for the process to exit; its exit status, or -1
  // when a signal ended it, or nullopt when it still runs. Once it has
  // exited, output() and errors() hold everything it wrote.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(5));

  // Ends the process with SIGKILL (if it still runs) and collects it.
  void kill();

 private:
  struct Stream {
    mutable std::mutex mutex;
    mutable std::condition_variable grown;
    std::string text;
  };
  static void read_into(int fd, Stream& stream);
  static bool wait_for(const Stream& stream, std::string_view text, std::size_t count,
                       std::chrono::milliseconds limit);
  void join_readers();
  static std::string snapshot(const Stream& stream);

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  Stream output_;
  Stream errors_;
  std::thread output_reader_;
  std::thread errors_reader_;
};

}  // namespace tolvar::test
