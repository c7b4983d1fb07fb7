/*
 * Drives a transport to a result with a plain loop: try the step, and when it wants reading or
 * writing, poll its socket and try again. The transport names the direction, since TLS may need to
 * write during a read and the other way round. When the wait runs out, the last status is returned
 * unchanged.
 */
#include "support/transport_waiting.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace tolvar::test {

namespace {

// Waits until the socket is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    // Worked out anew each round, so a signal does not extend the wait; rounding up keeps 0.4 ms
    // from becoming 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long>(left.count(), 1 << 30)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    // Other poll errors count as ready, so the caller's next attempt decides.
    if (errno != EINTR) return true;
  }
}

}  // namespace

HandshakeStatus handshake_until(Transport& transport, Deadline deadline) {
  for (;;) {
    // Tried before the clock is looked at, so a passed deadline still allows one attempt.
    const HandshakeStatus status = transport.handshake();
    if (status == HandshakeStatus::done || status == HandshakeStatus::failed) return status;
    const short events = status == HandshakeStatus::want_write ? POLLOUT : POLLIN;
    if (!wait_ready(transport.fd(), events, deadline)) return status;
  }
}

ReadResult read_until(Transport& transport, std::span<char> buffer, Deadline deadline) {
  for (;;) {
    const ReadResult result = transport.read_some(buffer);
    if (result.status != ReadStatus::want_read && result.status != ReadStatus::want_write) {
      return result;
    }
    const short events = result.status == ReadStatus::want_write ? POLLOUT : POLLIN;
    if (!wait_ready(transport.fd(), events, deadline)) return result;
  }
}

WriteStatus write_until(Transport& transport, Outgoing& out,
                        std::chrono::milliseconds stall_limit) {
  for (;;) {
    const WriteStatus status = transport.write_some(out);
    if (status != WriteStatus::want_write && status != WriteStatus::want_read) return status;
    const short events = status == WriteStatus::want_write ? POLLOUT : POLLIN;
    // The deadline is new for each wait: with a limit of 100 ms, a peer that takes some bytes
    // every 80 ms does not run into it.
    if (!wait_ready(transport.fd(), events, std::chrono::steady_clock::now() + stall_limit)) {
      return status;
    }
  }
}

}  // namespace tolvar::test
