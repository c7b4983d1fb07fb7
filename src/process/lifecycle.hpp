#pragma once

#include <cstddef>
#include <cstdint>

#include "core/connection_loop.hpp"

namespace tolvar {

// The life of the serving process after start-up: its listeners, the
// moment it serves (the service manager, and the process it replaces, are
// told), a graceful stop and a reload.
//
// SIGTERM and SIGQUIT stop gracefully: every loop drains (see
// ConnectionLoop::drain) within drain_timeout, logging "Stopping: N
// connections in progress", then "Drain time over: N connections cut" at
// warning when the limit cut some, and "Stopped"; the process exits 0. A
// second SIGTERM or SIGQUIT ends it at once (SIGINT always does).
//
// SIGHUP reloads: the process starts a copy of itself (the same executable,
// arguments and working directory) that inherits the listening sockets
// (inherited_sockets.hpp) and the tags of the cache (tag_keeping.hpp) and
// reads the configuration afresh. Once the copy
// serves, it says so and this process drains as for a stop; a SIGTERM or
// SIGQUIT during that drain lets it finish (it counts as a stop's first,
// logged at info). When the copy ends before it serves (a fatal
// configuration), this process logs "Reload failed: " and the first line
// of what the copy wrote, at warning, and serves on. A SIGHUP while a
// reload starts, or while the process stops, is ignored with an info line;
// one before the process serves (every listener started or failed) is
// deferred with an info line, and the process reloads once it serves.

// Call once before the listener jobs start, with their number; it takes
// the inherited sockets and registers the signal actions above.
void start_lifecycle(std::size_t listeners);

// Serves `loop`, listening for `port` on `listening_fd` (which the loop
// owns), until it ends; meanwhile stop and reload reach it. A loop whose
// listener starts once the process already stops is not run. Several loops
// may serve one port (each with its own descriptor of the socket): the port
// has started with the first.
void serve_loop(ConnectionLoop& loop, std::uint64_t port, int listening_fd);

// A listener job could not start its listener.
void listener_failed();

// Whether a stop (or a reload that succeeded) is under way.
bool lifecycle_stopping();

// The reloads that led to this process since the first start (0 in a
// process started from outside).
std::uint64_t reloads_so_far();

// After every listener has ended in a stop: writes the tag store (with
// tag_store, unless a copy took over), logs how it ended, writes the log
// out and exits with status 0.
[[noreturn]] void finish_stop();

}  // namespace tolvar
