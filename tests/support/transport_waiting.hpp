#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "net/transport.hpp"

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

// What write_until made of a response, and what the client's end received.
struct Delivery {
  WriteStatus status;
  std::uint64_t sent;
  std::string received;
};

// Writes `out` through `server` while a thread runs `read_client`, which
// reads the client's end to its close; then closes `server` (no close alert).
template <typename ServerTransport>
Delivery deliver(std::unique_ptr<ServerTransport>& server,
                 const std::function<std::string()>& read_client, Outgoing out,
                 std::chrono::milliseconds stall_limit) {
  std::string received;
  std::thread reader([&] { received = read_client(); });
  const WriteStatus status = write_until(*server, out, stall_limit);
  server.reset();
  reader.join();
  return {status, out.sent, std::move(received)};
}

}  // namespace tolvar::test
