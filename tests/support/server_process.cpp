/*
 * Runs the server as a child process and lets tests watch its output, exit, memory and
 * descriptors. The constructor spawns it and starts one reader thread for each output pipe; the
 * threads append to streams guarded by a mutex, and the waiting and snapshot functions look at
 * those under the same lock. wait_for_exit and kill both reap the process, record exit_status_ and
 * join the readers, after which the collected output is complete. That recorded status also keeps
 * later calls from using the process number again.
 */
#include "support/server_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/test_support.hpp"

extern char** environ;

namespace tolvar::test {

// The line reads like "VmRSS:   1234 kB"; past the 6 characters of the label, the number 1234 is
// taken. A process that is gone, or has no such line, gives no value.
std::optional<long> resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      long kib = 0;
      if (fields >> kib) return kib;
    }
  }
  return std::nullopt;
}

// The error-code forms of the iterator are used because the process may end meanwhile: the loop
// then stops and returns what it has, possibly nothing. For the calling process itself, the set
// includes the descriptor that reads the directory.
std::set<int> open_descriptors(pid_t pid) {
  std::error_code error;
  std::set<int> numbers;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error),
       end;
       !error && entry != end; entry.increment(error)) {
    numbers.insert(std::stoi(entry->path().filename().string()));
  }
  return numbers;
}

std::filesystem::path tolvar_binary() {
  const char* binary = std::getenv("TOLVAR_BINARY");
  if (binary == nullptr || *binary == '\0') {
    throw std::runtime_error("TOLVAR_BINARY names no server binary");
  }
  return binary;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning so that the server can bind the port; nothing reserves it in between, so
// start the server soon.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "bind 127.0.0.1:0");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

ServerProcess::ServerProcess(const std::filesystem::path& program,
                             const std::vector<std::string>& arguments,
                             const std::filesystem::path& working_directory) {
  std::array<int, 2> out{-1, -1};
  std::array<int, 2> err{-1, -1};
  if (::pipe2(out.data(), O_CLOEXEC) != 0 || ::pipe2(err.data(), O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  // The actions take effect in the child only. Its input is /dev/null, so it never waits for the
  // terminal of the test run.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  }
  std::vector<std::string> texts;
  texts.push_back(program.string());
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  // Needed on success and failure alike, as is closing the write ends: while the parent held one,
  // its reader would never reach the end and joining it would hang.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The destructor does not run for an object whose constructor throws, so the read ends are
  // closed here; no reader has taken them over yet.
  if (error != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::system_error(error, std::generic_category(), "posix_spawn " + program.string());
  }
  // Each thread takes over its read end and closes it when done. Reading all the time keeps the
  // server from blocking on a full pipe. The threads hold references to the members, so the object
  // must stay in place while they run.
  output_reader_ = std::thread(read_into, out[0], std::ref(output_));
  errors_reader_ = std::thread(read_into, err[0], std::ref(errors_));
}

// The order matters: a reader ends only once the server has let go of the pipe, so joining a live
// server's readers first would block. Destroying a thread not yet joined would end the whole test
// program.
ServerProcess::~ServerProcess() {
  kill();
  join_readers();
}

// The pipes reach their end with the process: the readers then end too.
void ServerProcess::join_readers() {
  if (output_reader_.joinable()) output_reader_.join();
  if (errors_reader_.joinable()) errors_reader_.join();
}

void ServerProcess::read_into(int fd, Stream& stream) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    // Zero is the end of the pipe, and other errors end the reading too.
    if (count <= 0) break;
    {
      const std::lock_guard<std::mutex> guard(stream.mutex);
      stream.text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    stream.grown.notify_all();
  }
  ::close(fd);
}

bool ServerProcess::wait_for(const Stream& stream, std::string_view text, std::size_t count,
                             std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(stream.mutex);
  // The whole text is searched again after each chunk, so a text split over two reads is still
  // found, and one that came before the call counts at once. The end of the stream wakes nobody:
  // if the server exits without writing the text, the full limit passes.
  return stream.grown.wait_for(lock, limit,
                               [&] { return occurrences(stream.text, text) >= count; });
}

std::string ServerProcess::snapshot(const Stream& stream) {
  const std::lock_guard<std::mutex> guard(stream.mutex);
  return stream.text;
}

std::string ServerProcess::output() const {
  return snapshot(output_);
}
std::string ServerProcess::errors() const {
  return snapshot(errors_);
}

bool ServerProcess::wait_for_output(std::string_view text, std::chrono::milliseconds limit) const {
  return wait_for(output_, text, 1, limit);
}

bool ServerProcess::wait_for_output_count(std::string_view text, std::size_t count,
                                          std::chrono::milliseconds limit) const {
  // The count runs from the start of the process, not from the last call: after two matches,
  // waiting for one more means asking for 3.
  return wait_for(output_, text, count, limit);
}

bool ServerProcess::wait_for_errors(std::string_view text, std::chrono::milliseconds limit) const {
  return wait_for(errors_, text, 1, limit);
}

std::optional<int> ServerProcess::wait_for_exit(std::chrono::milliseconds limit) {
  // A process can be reaped only once, so later calls answer from the stored status.
  if (exit_status_) return exit_status_;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit with status 3 gives 3, and an end by a signal gives -1. Joining before the return
      // means that output() and errors() then hold everything written.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      join_readers();
      return exit_status_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    // Checked after the poll, so even a limit of zero looks once. No value here means still
    // running, and the caller may wait again.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ServerProcess::kill() {
  // Once reaped, the number may belong to another process, so it must not be signalled. Zero or a
  // negative number would address whole process groups.
  if (pid_ <= 0 || exit_status_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Set without reading the status, and in the same form as other ends by a signal.
  exit_status_ = -1;
  join_readers();
}

}  // namespace tolvar::test
