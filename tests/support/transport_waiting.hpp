#pragma once

#include <chrono>
#include <span>

#include "server/transport.hpp"

namespace tolvar::test {

// A transport driven to the end the way the event loop drives it, but
// waiting with poll on the one socket: for tests of transports.

// The handshake until it is done or fails, or, at `deadline`, what it still
// waits for.
HandshakeStatus handshake_until(Transport& transport, Deadline deadline);

// One read: some bytes, the close or a failure, or, at `deadline`, what it
// still waits for.
ReadResult read_until(Transport& transport, std::span<char> buffer, Deadline deadline);

// Writes all of `out`; a wait in which nothing moves for `stall_limit` ends
// it with what it waits for (want_write or want_read).
WriteStatus write_until(Transport& transport, Outgoing& out, std::chrono::milliseconds stall_limit);

}  // namespace tolvar::test
