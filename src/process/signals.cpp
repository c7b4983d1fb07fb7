/*
 * Turns the handled signals into ordinary function calls on one detached thread.
 * block_handled_signals must come first so that the signals stay pending for the signalfd;
 * take_signals then reads them one by one and runs the action on_signal has registered, or
 * default_action. The registry is shared between threads and guarded by its mutex.
 */
#include "process/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "lib/file_descriptor.hpp"
#include "log/log.hpp"

namespace tolvar {

namespace {

sigset_t handled_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

struct Actions {
  std::mutex mutex;
  std::map<int, SignalAction> by_signal;
  bool started = false;
};

Actions& actions() {
  static Actions registry;
  return registry;
}

void default_action(int signal) {
  switch (signal) {
    case SIGHUP:
      log_info("Signal SIGHUP ignored");
      return;
    case SIGUSR1:
      log_info("Signal SIGUSR1 ignored");
      return;
    default:
      end_as_default_action(signal);
  }
}

void take_signals(const FileDescriptor& fd) {
  for (;;) {
    signalfd_siginfo info{};
    const ssize_t count = ::read(fd.get(), &info, sizeof info);
    if (count < 0 && errno == EINTR) continue;
    // An error other than EINTR, or a short read, ends the loop and with it the signal thread.
    if (count != static_cast<ssize_t>(sizeof info)) break;
    const int signal = static_cast<int>(info.ssi_signo);
    // The action is copied under the lock and run after it is released, so an action may itself
    // call on_signal without a deadlock, and a replacement cannot destroy the one that is running.
    SignalAction action;
    {
      Actions& registry = actions();
      const std::lock_guard lock(registry.mutex);
      const auto found = registry.by_signal.find(signal);
      if (found != registry.by_signal.end()) action = found->second;
    }
    if (action) {
      action(signal);
    } else {
      default_action(signal);
    }
  }
}

}  // namespace

void block_handled_signals() {
  const sigset_t set = handled_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void on_signal(int signal, SignalAction action) {
  Actions& registry = actions();
  const std::lock_guard lock(registry.mutex);
  // An empty action is allowed: take_signals then falls back to default_action.
  registry.by_signal[signal] = std::move(action);
}

void start_signal_thread() {
  {
    Actions& registry = actions();
    const std::lock_guard lock(registry.mutex);
    if (registry.started) return;
    // Set before the descriptor and thread are made, so a failed start is not tried again.
    registry.started = true;
  }
  const sigset_t set = handled_signals();
  FileDescriptor fd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (!fd) return;
  try {
    // The thread's function owns the descriptor, which therefore lives as long as take_signals
    // runs.
    std::thread([fd = std::move(fd)] { take_signals(fd); }).detach();
  } catch (const std::exception&) {
    // No thread: the signals stay blocked and pending, which is harmless.
  }
}

void end_as_default_action(int signal) {
  // Unblocked in this thread alone, with its default action: raising it
  // here takes that action at once.
  struct sigaction plain {};
  // The default action is put in place before the unblocking, because a signal already pending is
  // delivered as soon as the mask opens.
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  ::sigaction(signal, &plain, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  // A signal whose default is to be ignored: end as a killed process would.
  std::_Exit(128 + signal);
}

}  // namespace tolvar
