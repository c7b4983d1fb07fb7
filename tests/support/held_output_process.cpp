/*
 * Spawns a child with its standard output tied to a pipe and keeps the read end. Data leaves the
 * pipe only in read_until, which gathers it in output_ across calls. The child is reaped either by
 * wait_for_end, which records the result in end_signal_, or by the destructor, which looks at that
 * record first.
 */
#include "support/held_output_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "support/test_support.hpp"

extern char** environ;

namespace tolvar::test {

namespace {

// Owns the two settings objects of posix_spawn, so they are destroyed on the path that throws as
// well.
class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

}  // namespace

HeldOutputProcess::HeldOutputProcess(const std::filesystem::path& program,
                                     const std::vector<std::string>& arguments,
                                     const std::filesystem::path& working_directory,
                                     std::size_t pipe_bytes)
    : errors_file_(working_directory / "stderr") {
  std::array<int, 2> out{-1, -1};
  // Close-on-exec keeps both original ends out of the child; the copy that dup2 makes on standard
  // output does not carry the flag and stays open.
  if (::pipe2(out.data(), O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  if (pipe_bytes != 0) ::fcntl(out[0], F_SETPIPE_SZ, static_cast<int>(pipe_bytes));

  SpawnSettings settings;
  posix_spawn_file_actions_adddup2(settings.actions(), out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(settings.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // File actions run in the order they were added. This path is opened before the change of
  // directory, so a relative "work" gives "work/stderr" as seen from the parent's directory.
  posix_spawn_file_actions_addopen(settings.actions(), STDERR_FILENO, errors_file_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(settings.actions(), working_directory.c_str());
  }
  // Every signal to its default action and none blocked: a test runner
  // started in the background may ignore SIGINT, say.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(settings.attributes(), &all);
  posix_spawnattr_setsigmask(settings.attributes(), &none);
  // The two signal sets take effect only with these flags.
  posix_spawnattr_setflags(settings.attributes(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> texts;
  texts.push_back(program.string());
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings, so all texts must be in place first: a later push_back
  // could move them.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  const int error = ::posix_spawn(&pid_, program.c_str(), settings.actions(), settings.attributes(),
                                  argv.data(), environ);
  ::close(out[1]);
  // posix_spawn returns its error instead of setting errno. The parent's write end is closed by
  // now in either case; if it stayed open, the reader would never see the end of the output.
  if (error != 0) {
    ::close(out[0]);
    throw std::system_error(error, std::generic_category(), "posix_spawn " + program.string());
  }
  output_fd_ = out[0];
}

HeldOutputProcess::~HeldOutputProcess() {
  // Once the child has been reaped its PID may belong to another process, so it must not be
  // signalled.
  if (!end_signal_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (output_fd_ >= 0) ::close(output_fd_);
  std::error_code ignored;
  std::filesystem::remove(errors_file_, ignored);
}

std::size_t HeldOutputProcess::pipe_capacity() const {
  const int capacity = ::fcntl(output_fd_, F_GETPIPE_SZ);
  return capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
}

std::size_t HeldOutputProcess::unread_bytes() const {
  int bytes = 0;
  // FIONREAD tells how much is waiting without taking it out of the pipe.
  if (::ioctl(output_fd_, FIONREAD, &bytes) != 0) return 0;
  return static_cast<std::size_t>(bytes);
}

bool HeldOutputProcess::read_until(std::string_view text, std::size_t count,
                                   std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::array<char, 65536> buffer{};
  // Counts over everything read so far, earlier calls included: to wait for a second "ready" after
  // the first, pass a count of 2, as 1 returns at once.
  while (occurrences(output_, text) < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{output_fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno != EINTR) return false;
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // anew.
    if (polled <= 0) continue;
    const ssize_t got = ::read(output_fd_, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    // At end of file or on an error no more text can come, so what is there decides.
    if (got <= 0) return occurrences(output_, text) >= count;
    output_.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return true;
}

std::string HeldOutputProcess::errors() const {
  return read_file(errors_file_);
}

std::optional<int> HeldOutputProcess::wait_for_end(std::chrono::milliseconds limit) {
  // A reaped child cannot be waited for twice, so later calls get the recorded answer.
  if (end_signal_) return end_signal_;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // An exit with a nonzero code also gives 0; only a signal shows, such as 15 for SIGTERM.
      end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      return end_signal_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    // Checked after waitpid, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tolvar::test
