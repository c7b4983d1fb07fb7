#include "process/lifecycle.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "lib/file_descriptor.hpp"
#include "lib/limits.hpp"
#include "lib/log_escape.hpp"
#include "log/log.hpp"
#include "process/inherited_sockets.hpp"
#include "process/pid_file.hpp"
#include "process/service_notify.hpp"
#include "process/signals.hpp"
#include "process/tag_keeping.hpp"

extern char** environ;

namespace tolvar {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Set in a process started by a reload: the descriptors on which it tells
// the old process that it serves, and its real standard error (until then,
// its standard error goes to the old process, which reads the first line
// of a fatal message from it).
constexpr const char* reload_variable = "TOLVAR_RELOAD";

struct Served {
  ConnectionLoop* loop;
  std::uint64_t port;
  int fd;
};

struct Life {
  std::mutex mutex;
  std::vector<Served> served;
  std::size_t expected = 0;
  std::size_t started = 0;
  std::size_t failed = 0;
  bool ready = false;
  bool stopping = false;
  // Draining because a copy took over, with no stop asked for since: a
  // SIGTERM or SIGQUIT then lets the drain finish as a stop.
  bool drain_after_reload = false;
  // A copy took over (whatever came after).
  bool replaced = false;
  std::shared_ptr<DrainTally> tally;
  SteadyClock::time_point until;
  bool reloading = false;
  // A SIGHUP came before the process served: it reloads once it does.
  bool reload_deferred = false;
  pid_t copy = -1;  // the copy a reload started, until it serves or fails
  // A process started by a reload: where it reports that it serves.
  int ready_fd = -1;
  int real_errors_fd = -1;
  // Reloads that led to this process since the first start.
  std::uint64_t reloads = 0;
  // What the copy is started from, read at start-up.
  std::string executable;
  std::vector<std::string> arguments;
};

Life& life() {
  static Life state;
  return state;
}

void read_reload_variable(Life& state) {
  const char* value = std::getenv(reload_variable);
  if (value == nullptr) return;
  const std::string text(value);
  ::unsetenv(reload_variable);
  const std::size_t comma = text.find(',');
  if (comma == std::string::npos) return;
  try {
    state.ready_fd = std::stoi(text.substr(0, comma));
    state.real_errors_fd = std::stoi(text.substr(comma + 1));
    // A third number counts the reloads so far.
    if (const std::size_t second = text.find(',', comma + 1); second != std::string::npos) {
      state.reloads = std::stoull(text.substr(second + 1));
    }
  } catch (const std::exception&) {
    state.ready_fd = state.real_errors_fd = -1;
    return;
  }
  ::fcntl(state.ready_fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(state.real_errors_fd, F_SETFD, FD_CLOEXEC);
}

void read_command_line(Life& state) {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) state.executable.assign(path, static_cast<std::size_t>(length));
  std::string all;
  const FileDescriptor fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (fd) {
    char buffer[4096];
    for (int round = 0; round < 1024; ++round) {
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got <= 0) break;
      all.append(buffer, static_cast<std::size_t>(got));
    }
  }
  std::size_t start = 0;
  while (start < all.size()) {
    const std::size_t end = all.find('\0', start);
    state.arguments.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

void begin_reload(Life& state);

// Every listener has started or failed: the process serves. Called with the
// mutex held.
void become_ready(Life& state) {
  state.ready = true;
  close_untaken_inherited_sockets();
  // Standard error first: the old process reads what came before until
  // the end, which it then finds at once.
  if (state.real_errors_fd >= 0) {
    ::dup2(state.real_errors_fd, STDERR_FILENO);
    ::close(state.real_errors_fd);
    state.real_errors_fd = -1;
  }
  // The service manager first: once told, the old process drains and may
  // exit, and a manager that still took it for the main process would
  // count the service as ended.
  notify_service_manager("MAINPID=" + std::to_string(::getpid()) + "\nREADY=1");
  // Before the old process is told: it removes the file only while the file
  // still names it.
  if (const Config& config = CONFIG; !config.pid_file.empty()) write_pid_file(config.pid_file);
  if (state.ready_fd >= 0) {
    const char ready = 'R';
    [[maybe_unused]] const ssize_t written = ::write(state.ready_fd, &ready, 1);
    ::close(state.ready_fd);
    state.ready_fd = -1;
  }
  if (state.reload_deferred && !state.stopping) {
    state.reload_deferred = false;
    begin_reload(state);
  }
}

void check_ready(Life& state) {
  if (!state.ready && state.started > 0 && state.started + state.failed >= state.expected) {
    become_ready(state);
  }
}

// Called with the mutex held.
void begin_drain(Life& state) {
  state.stopping = true;
  state.until = SteadyClock::now() + std::chrono::seconds(CONFIG->drain_timeout);
  state.tally = std::make_shared<DrainTally>(state.served.size());
  if (state.served.empty()) log_info("Stopping: 0 connections in progress");
  for (const Served& served : state.served) served.loop->drain(state.until, state.tally);
}

void stop_on_signal(int signal) {
  Life& state = life();
  const std::lock_guard lock(state.mutex);
  if (state.drain_after_reload) {
    // A service manager's stop signals every process of the service, this
    // one too: its downloads still finish within the drain's limit.
    state.drain_after_reload = false;
    log_info([&] {
      return std::string("Signal ") + (signal == SIGQUIT ? "SIGQUIT" : "SIGTERM") +
             ": the drain after the reload goes on as a stop";
    });
    return;
  }
  if (state.stopping) end_as_default_action(signal);
  // A copy still starting would otherwise serve on alone.
  if (state.copy > 0) ::kill(state.copy, SIGTERM);
  notify_service_manager("STOPPING=1");
  begin_drain(state);
}

std::string first_line(const std::string& text) {
  const std::size_t end = text.find('\n');
  return escape_for_log(text.substr(0, end));
}

std::string describe_end(int status) {
  if (WIFEXITED(status))
    return "the new process exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return "the new process was ended by signal " + std::to_string(WTERMSIG(status));
  return "the new process ended";
}

// Reads once from the copy's standard error and passes it on to ours,
// keeping the first 4 KiB for a failure message; what read returned.
ssize_t pass_on_errors(const FileDescriptor& errors, std::string& written) {
  char buffer[4096];
  const ssize_t got = ::read(errors.get(), buffer, sizeof buffer);
  if (got <= 0) return got;
  [[maybe_unused]] const ssize_t passed =
      ::write(STDERR_FILENO, buffer, static_cast<std::size_t>(got));
  if (written.size() < 4096) written.append(buffer, static_cast<std::size_t>(got));
  return got;
}

// Waits for the copy to serve, passing on what it writes to standard error
// meanwhile; true when it serves.
bool wait_for_copy(pid_t copy, const FileDescriptor& ready, const FileDescriptor& errors,
                   std::string& written) {
  const SteadyClock::time_point limit = SteadyClock::now() + reload_ready_limit;
  bool errors_open = true;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - SteadyClock::now());
    if (left.count() <= 0) {
      ::kill(copy, SIGKILL);
      written += "the new process did not serve within " +
                 std::to_string(reload_ready_limit.count()) + " seconds\n";
      return false;
    }
    pollfd fds[2] = {{ready.get(), POLLIN, 0}, {errors_open ? errors.get() : -1, POLLIN, 0}};
    const int count = ::poll(fds, 2, static_cast<int>(left.count()));
    if (count < 0 && errno != EINTR) return false;
    if (count <= 0) continue;
    if (fds[1].revents != 0) {
      const ssize_t got = pass_on_errors(errors, written);
      if (got == 0 || (got < 0 && errno != EINTR)) errors_open = false;
      continue;
    }
    if (fds[0].revents != 0) {
      char byte = 0;
      const ssize_t got = ::read(ready.get(), &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got == 1) {
        // What the copy wrote before it served is passed on whole.
        for (int round = 0; errors_open && round < 1024; ++round) {
          if (pass_on_errors(errors, written) <= 0) break;
        }
        return true;
      }
      // Closed without a word: the copy has ended. Its last words follow.
      for (int round = 0; errors_open && round < 1024; ++round) {
        if (pass_on_errors(errors, written) <= 0) break;
      }
      return false;
    }
  }
}

void follow_reload(pid_t copy, FileDescriptor ready, FileDescriptor errors) {
  std::string written;
  const bool serves = wait_for_copy(copy, ready, errors, written);
  Life& state = life();
  if (serves) {
    const std::lock_guard lock(state.mutex);
    // Logged with the drain's state set, so a signal that follows the line
    // finds the drain under way.
    log_info([&] { return "Reloaded: process " + std::to_string(copy) + " serves"; });
    state.copy = -1;
    state.reloading = false;
    if (!state.stopping) {
      state.drain_after_reload = true;
      state.replaced = true;
      // The copy keeps the tags from now on, this process's and its own.
      close_tag_store(false);
      begin_drain(state);
    }
    return;
  }
  int status = 0;
  pid_t ended = -1;
  do {
    ended = ::waitpid(copy, &status, 0);
  } while (ended < 0 && errno == EINTR);
  const std::string reason = written.empty() ? describe_end(status) : first_line(written);
  log_warning([&] { return "Reload failed: " + reason; });
  // A copy that died after it wrote its PID would leave the file naming a
  // process that is gone: this one serves on, and says so again.
  if (const Config& config = CONFIG; !config.pid_file.empty()) write_pid_file(config.pid_file);
  const std::lock_guard lock(state.mutex);
  state.copy = -1;
  state.reloading = false;
  // A copy that ended while it opened a port's new address beside the
  // inherited socket may have left that socket open to sharing.
  for (const Served& served : state.served) refuse_port_sharing(served.fd);
}

struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

std::optional<std::pair<FileDescriptor, FileDescriptor>> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  return std::make_pair(FileDescriptor(ends[0]), FileDescriptor(ends[1]));
}

// Starts the copy; called with the mutex held, so no loop closes its
// listening socket meanwhile. The reason when it could not be started.
std::string start_copy(Life& state) {
  if (state.executable.empty() || state.arguments.empty()) return "the executable is not known";
  auto ready = make_pipe();
  auto errors = make_pipe();
  FileDescriptor real_errors(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!ready || !errors || !real_errors) return "no pipe for the new process";
  std::map<std::uint64_t, int> sockets;
  for (const Served& served : state.served) sockets.emplace(served.port, served.fd);

  SpawnActions spawn;
  // A descriptor given as its own target stays open across exec.
  std::vector<int> kept{ready->second.get(), real_errors.get()};
  for (const auto& [port, fd] : sockets) kept.push_back(fd);
  // The copy starts with this process's tags rather than hashing anew.
  const FileDescriptor tags = tags_for_copy();
  if (tags) kept.push_back(tags.get());
  for (const int fd : kept) posix_spawn_file_actions_adddup2(&spawn.actions, fd, fd);
  posix_spawn_file_actions_adddup2(&spawn.actions, errors->second.get(), STDERR_FILENO);

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with(std::string(inherited_sockets_variable) + "=") ||
        text.starts_with(std::string(reload_variable) + "=") ||
        text.starts_with(std::string(inherited_tags_variable) + "=")) {
      continue;
    }
    environment.emplace_back(text);
  }
  environment.push_back(std::string(inherited_sockets_variable) + "=" +
                        format_inherited_sockets(sockets));
  environment.push_back(std::string(reload_variable) + "=" + std::to_string(ready->second.get()) +
                        "," + std::to_string(real_errors.get()) + "," +
                        std::to_string(state.reloads + 1));
  if (tags) {
    environment.push_back(std::string(inherited_tags_variable) + "=" + std::to_string(tags.get()));
  }
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = state.arguments;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t copy = -1;
  const int error = ::posix_spawn(&copy, state.executable.c_str(), &spawn.actions, nullptr,
                                  argv.data(), envp.data());
  if (error != 0)
    return std::string("cannot start ") + state.executable + ": " + std::strerror(error);
  state.copy = copy;
  state.reloading = true;
  // The copy holds the write ends now; the reads see their end with it.
  ready->second.reset();
  errors->second.reset();
  try {
    std::thread(follow_reload, copy, std::move(ready->first), std::move(errors->first)).detach();
  } catch (const std::exception&) {
    // Nobody can wait for the copy: it is ended, and this process serves on.
    ::kill(copy, SIGKILL);
    ::waitpid(copy, nullptr, 0);
    state.copy = -1;
    state.reloading = false;
    return "no thread to follow the new process";
  }
  return {};
}

// Called with the mutex held.
void begin_reload(Life& state) {
  log_info("Reloading: starting a new process");
  const std::string failure = start_copy(state);
  if (!failure.empty()) log_warning([&] { return "Reload failed: " + failure; });
}

void reload_on_signal(int) {
  Life& state = life();
  const std::lock_guard lock(state.mutex);
  if (state.stopping) {
    log_info("Signal SIGHUP ignored: the server is stopping");
    return;
  }
  if (state.reloading) {
    log_info("Signal SIGHUP ignored: a reload is starting");
    return;
  }
  if (!state.ready) {
    // A copy made now would inherit only the ports started so far (as when
    // "kill -HUP $(pidof tolvar)" reaches a reload's copy too): the reload
    // waits until every listener has started or failed.
    log_info("Signal SIGHUP deferred: the server is starting");
    state.reload_deferred = true;
    return;
  }
  begin_reload(state);
}

}  // namespace

void start_lifecycle(std::size_t listeners) {
  Life& state = life();
  {
    const std::lock_guard lock(state.mutex);
    state.expected = listeners;
    read_reload_variable(state);
    read_command_line(state);
  }
  adopt_inherited_sockets();
  on_signal(SIGTERM, stop_on_signal);
  on_signal(SIGQUIT, stop_on_signal);
  on_signal(SIGHUP, reload_on_signal);
}

void serve_loop(ConnectionLoop& loop, std::uint64_t port, int listening_fd) {
  Life& state = life();
  {
    const std::lock_guard lock(state.mutex);
    if (state.stopping) return;
    // A port served by several loops has started with its first.
    const bool first = std::none_of(state.served.begin(), state.served.end(),
                                    [&](const Served& served) { return served.port == port; });
    state.served.push_back({&loop, port, listening_fd});
    if (first) ++state.started;
    check_ready(state);
  }
  struct Leave {
    Life& state;
    ConnectionLoop* loop;
    ~Leave() {
      const std::lock_guard lock(state.mutex);
      std::erase_if(state.served, [&](const Served& served) { return served.loop == loop; });
    }
  } leave{state, &loop};
  loop.run();
}

void listener_failed() {
  Life& state = life();
  const std::lock_guard lock(state.mutex);
  ++state.failed;
  check_ready(state);
}

std::uint64_t reloads_so_far() {
  Life& state = life();
  const std::lock_guard lock(state.mutex);
  return state.reloads;
}

bool lifecycle_stopping() {
  Life& state = life();
  const std::lock_guard lock(state.mutex);
  return state.stopping;
}

void finish_stop() {
  Life& state = life();
  std::size_t cut = 0;
  bool replaced = false;
  {
    const std::lock_guard lock(state.mutex);
    if (state.tally) cut = state.tally->cut();
    replaced = state.replaced;
  }
  // The last save: a walk that ends from now on writes nothing, so the
  // exit never cuts a write short.
  close_tag_store(!replaced);
  if (const Config& config = CONFIG; !config.pid_file.empty()) remove_pid_file(config.pid_file);
  if (cut > 0) {
    log_warning([&] { return "Drain time over: " + std::to_string(cut) + " connections cut"; });
  }
  log_info("Stopped");
  flush_log(stop_log_flush_limit);
  std::fflush(stdout);
  // Hashes still being read serve nobody now: exit without waiting for them.
  std::_Exit(0);
}

}  // namespace tolvar
