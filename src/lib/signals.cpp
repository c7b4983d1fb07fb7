/*
 * Keeps SIGHUP and SIGUSR1 from acting on the process and logs them instead. Blocking and reading
 * use the same signal set, and blocking must come first: a signal that is not blocked takes its
 * default action instead of waiting for the signalfd.
 */
#include "lib/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>

#include "lib/file_descriptor.hpp"
#include "lib/log.hpp"

namespace tolvar {

namespace {

sigset_t ignored_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

void log_signals(const FileDescriptor& fd) {
  for (;;) {
    signalfd_siginfo info{};
    const ssize_t count = ::read(fd.get(), &info, sizeof info);
    if (count < 0 && errno == EINTR) continue;
    // Any other failure or a short read ends the thread; the signals stay blocked.
    if (count != static_cast<ssize_t>(sizeof info)) break;
    if (info.ssi_signo == SIGHUP) log_info("Signal SIGHUP ignored");
    if (info.ssi_signo == SIGUSR1) log_info("Signal SIGUSR1 ignored");
  }
}

}  // namespace

void block_ignored_signals() {
  const sigset_t set = ignored_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void start_signal_logger() {
  const sigset_t set = ignored_signals();
  FileDescriptor fd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!fd) return;
  try {
    // The closure owns the descriptor, so it outlives this function for the detached thread.
    std::thread([fd = std::move(fd)] { log_signals(fd); }).detach();
  } catch (const std::exception&) {
    // No thread: the signals stay blocked and pending, which is harmless.
  }
}

}  // namespace tolvar
