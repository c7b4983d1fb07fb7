#pragma once

#include <openssl/ssl.h>

#include <memory>

#include "server/socket.hpp"
#include "server/transport.hpp"

namespace tolvar {

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
// One TLS connection object; SSL_free releases it (never with a close alert).
using SslPtr = std::unique_ptr<SSL, SslFree>;

// TLS over an accepted socket. The socket is switched to non-blocking mode and
// every wait is a poll with a deadline, so neither the handshake nor a read of
// a partly received record can block past it. The transport never sends a
// close alert: the connection ends with SSL_free and the close of the socket.
class TlsTransport final : public Transport {
 public:
  // Takes over the socket and the connection object made for it and attaches
  // the one to the other.
  TlsTransport(Socket socket, SslPtr ssl);

  // Runs the server handshake until it completes, fails or `deadline` passes.
  // True when it completed.
  bool handshake(Deadline deadline);

  ReadResult read(std::span<char> buffer, Deadline deadline) override;
  std::size_t write_all(std::span<const std::string_view> parts,
                        std::chrono::milliseconds stall_limit) override;
  int fd() const override { return socket_.get(); }

 private:
  // Declared first, so the connection object goes before its socket.
  Socket socket_;
  SslPtr ssl_;
  bool attached_ = false;
};

}  // namespace tolvar
