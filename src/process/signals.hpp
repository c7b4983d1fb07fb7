#pragma once

#include <functional>

namespace tolvar {

// The signals the server acts on (SIGHUP, SIGUSR1, SIGTERM, SIGQUIT) are
// blocked in every thread and read by one thread from a signalfd, which
// runs the action registered for each. No handler ever runs in an
// interrupted thread, so an action may lock, log and allocate; it should
// return soon (it hands its work to other threads), because the next
// signal waits for it. SIGINT keeps its default action: Ctrl-C ends the
// process at once. SIGPIPE is ignored by main.
//
// Without a registered action, SIGHUP and SIGUSR1 are logged at info as
// "Signal SIGHUP ignored" and "Signal SIGUSR1 ignored", and SIGTERM and
// SIGQUIT end the process as their default action does.

// Blocks the signals above in the calling thread. Call it first in main,
// before any thread exists, so that every thread inherits the mask and none
// of them can be chosen to take a signal's default action.
void block_handled_signals();

// What the signal thread does with one signal; it receives the number.
using SignalAction = std::function<void(int signal)>;

// Registers (or replaces) the action for one of the signals above; callable
// at any time from any thread.
void on_signal(int signal, SignalAction action);

// Starts the signal thread (once; later calls do nothing). It also takes the
// signals that arrived before it started. When the signalfd or the thread
// cannot be made, the signals stay blocked and pending: nothing acts on them.
void start_signal_thread();

// Ends the process as the default action of `signal` does (SIGTERM: killed
// by SIGTERM), from any thread, even while the signal is blocked elsewhere.
[[noreturn]] void end_as_default_action(int signal);

}  // namespace tolvar
