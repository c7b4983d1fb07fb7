#pragma once

namespace tolvar {

// SIGHUP (a closing terminal, a reload out of habit) and SIGUSR1 must not
// end the server: they are blocked in every thread and read by one thread
// that only logs them. SIGTERM and SIGINT keep their default action (the
// process ends); SIGPIPE is ignored by main.

// Blocks SIGHUP and SIGUSR1 in the calling thread. Call it first in main,
// before any thread exists, so that every thread inherits the mask and none
// of them can be chosen to take the signal's default action.
void block_ignored_signals();

// Starts the thread that reads the blocked signals from a signalfd and logs
// each at info as "Signal SIGHUP ignored" or "Signal SIGUSR1 ignored" (also
// those that arrived before it started). It does nothing else and runs
// until the process ends. When the signalfd or the thread cannot be made,
// the signals stay blocked: still ignored, but not logged.
void start_signal_logger();

}  // namespace tolvar
