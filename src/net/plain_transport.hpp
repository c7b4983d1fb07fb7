#pragma once

#include "net/socket.hpp"
#include "net/transport.hpp"

namespace tolvar {

// Plain TCP: recv, sendmsg and sendfile on the socket, each made
// non-blocking by its flags, with signals for broken connections suppressed.
class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(Socket socket) : socket_(std::move(socket)) {}

  ReadResult read_some(std::span<char> buffer) override;
  // Head and byte body with one sendmsg, a file body with sendfile.
  WriteStatus write_some(Outgoing& out) override;
  int fd() const override { return socket_.get(); }

 private:
  Socket socket_;
};

}  // namespace tolvar
