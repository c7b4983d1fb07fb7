#pragma once

#include "server/socket.hpp"
#include "server/transport.hpp"

namespace tolvar {

// Plain TCP: recv and send on the socket, with poll for the deadlines. The
// socket stays in blocking mode; every call is made non-blocking by its flags,
// and signals for broken connections are suppressed.
class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(Socket socket) : socket_(std::move(socket)) {}

  ReadResult read(std::span<char> buffer, Deadline deadline) override;
  // Head and byte body with one sendmsg, a file body with sendfile.
  WriteStatus write_some(Outgoing& out) override;
  int fd() const override { return socket_.get(); }

 private:
  Socket socket_;
};

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT) or the deadline
// passes; signals interrupting the wait are ignored. True when ready (or in
// error: the next call on the socket reports it).
bool wait_ready(int fd, short events, Deadline deadline);

}  // namespace tolvar
