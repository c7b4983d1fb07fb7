/*
 * Runs a child program to its end with its standard streams on pipes and returns what it wrote and
 * how it ended. run_process makes the pipes, builds argument and environment arrays, spawns,
 * closes the child's pipe ends, writes the input and then polls both output pipes, with drain
 * collecting the bytes. Only after that does it wait for the exit. One deadline covers both
 * reading and the wait for the exit, and a child that passes it is killed and reaped. Pipe ends
 * and spawn actions sit in owning classes, so an exception on the way releases them.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace tolvar::test {

namespace {

// Sole owner of a descriptor, with -1 for none. Moving leaves -1 behind, so a number is closed
// once; a second close could hit an unrelated descriptor that has since been given the same
// number.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Descriptor read_end;
  Descriptor write_end;
};

// O_CLOEXEC keeps the original pipe ends out of the child; the copies made by dup2 do not carry
// the flag and survive. If the child inherited the write end of its own input, it would never see
// end of file there.
Pipe make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  Pipe pipe;
  pipe.read_end = Descriptor(fds[0]);
  pipe.write_end = Descriptor(fds[1]);
  return pipe;
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// This process's environment with the entries of `extra` added or replaced.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  // Names are compared whole, up to the first '=': with "A=2" in `extra`, an inherited "A=1" is
  // dropped but "AB=1" stays. An entry without '=' counts as a name in full.
  std::vector<std::string> result;
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    bool replaced = false;
    for (const std::string& added : extra) replaced = replaced || name_of(added) == name_of(text);
    if (!replaced) result.push_back(text);
  }
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

// The pointers lead into the strings of `texts`, which must therefore outlive the spawn call and
// stay unchanged until then. The null at the end is how posix_spawn finds the end of the array.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Moves what can be read from `fd` into `sink`; false at end of stream.
bool drain(int fd, std::string& sink) {
  // One read for each call, so poll decides when to read again: 10000 waiting bytes take three
  // calls, with 4096, 4096 and 1808 bytes. An interrupted read counts as still open, while other
  // errors end the stream like end of file.
  std::array<char, 4096> buffer{};
  const ssize_t count = ::read(fd, buffer.data(), buffer.size());
  if (count > 0) {
    sink.append(buffer.data(), static_cast<std::size_t>(count));
    return true;
  }
  return count < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const RunOptions& options) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe in = make_pipe();

  FileActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), in.read_end.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out.write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write_end.get(), STDERR_FILENO);
  if (!options.working_directory.empty()) {
    // The directory changes in the child alone, before the program is executed, so a relative
    // `program` is looked up from the new directory.
    posix_spawn_file_actions_addchdir_np(actions.get(), options.working_directory.c_str());
  }

  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment(options.environment);
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env_texts);

  pid_t pid = -1;
  const int spawn_error =
      posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  // posix_spawn returns the error number itself, so the message is made from that value and not
  // from errno.
  if (spawn_error != 0) {
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawn_error));
  }
  // The parent must give up its copies of the child's ends. While it held a write end, reading
  // that pipe would never reach end of stream; while it held the read end of the input, writing to
  // a child that is gone would not fail.
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();

  // The input is small; a child that does not read it gets EPIPE, which is
  // ignored here (MSG_NOSIGNAL does not apply to pipes, so block SIGPIPE).
  if (!options.input.empty()) {
    // The setting holds for the whole process, so the previous one is put back after writing. The
    // child is already running and does not inherit the ignored signal.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    std::size_t written = 0;
    while (written < options.input.size()) {
      const ssize_t count = ::write(in.write_end.get(), options.input.data() + written,
                                    options.input.size() - written);
      // A failed write drops the rest of the input without failing the run; the result still tells
      // how the child ended.
      if (count <= 0) break;
      written += static_cast<std::size_t>(count);
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
  }
  // Closed even when there was no input, so that a child reading its standard input sees the end
  // instead of waiting.
  in.write_end.reset();

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true;
  bool err_open = true;
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast cuts off fractions: with 0.4 ms left the count is 0, which already is a time-out.
    // This also keeps a negative value away from poll, which would take it as no limit.
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // poll skips entries with descriptor -1, so a finished stream does not wake the loop again and
    // again while the other is still open.
    std::array<pollfd, 2> fds = {{{out_open ? out.read_end.get() : -1, POLLIN, 0},
                                  {err_open ? err.read_end.get() : -1, POLLIN, 0}}};
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    // A test for any event, not just POLLIN, because a closed pipe may report only POLLHUP; drain
    // then reads 0 bytes and marks the stream closed.
    if (out_open && fds[0].revents != 0) out_open = drain(out.read_end.get(), result.out);
    if (err_open && fds[1].revents != 0) err_open = drain(err.read_end.get(), result.err);
  }

  int status = 0;
  if (result.timed_out) {
    ::kill(pid, SIGKILL);
  } else {
    // Both streams are closed; the process ends now unless it closed them
    // itself, so it still gets the rest of the time.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        result.timed_out = true;
        ::kill(pid, SIGKILL);
        break;
      }
      ::usleep(1000);
    }
    if (!result.timed_out) {
      if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
      return result;
    }
  }
  // SIGKILL cannot be caught, so this blocking wait is short. It reaps the child, which would
  // otherwise stay as a zombie, and exit_status keeps its -1.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace tolvar::test
