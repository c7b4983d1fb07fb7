#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string_view>

#include "net/socket.hpp"
#include "net/transport.hpp"

namespace tolvar {

struct TlsConnectionFree {
  void operator()(SSL* connection) const { SSL_free(connection); }
};
// One TLS connection object; SSL_free releases it (never with a close alert).
using TlsConnectionPtr = std::unique_ptr<SSL, TlsConnectionFree>;

// TLS over an accepted socket, switched to non-blocking mode: the handshake,
// reads and writes go as far as they can and report what OpenSSL waits for
// (WANT_READ, WANT_WRITE). The connection object belongs to one thread at a
// time, with the transport. The transport never sends a close alert: the
// connection ends with SSL_free and the close of the socket.
class TlsTransport final : public Transport {
 public:
  // Takes over the socket and the connection object made for it and attaches
  // the one to the other.
  TlsTransport(Socket socket, TlsConnectionPtr connection);

  HandshakeStatus handshake() override;
  ReadResult read_some(std::span<char> buffer) override;
  // Head and body go out in writes of at most tls_chunk_bytes (records of at
  // most 16 KiB), read from a file body a chunk at a time.
  WriteStatus write_some(Outgoing& out) override;
  // Records (or the start of one) read ahead from the socket.
  bool holds_input() const override { return SSL_has_pending(connection_.get()) == 1; }
  // What the port's ALPN callback chose, once the handshake is done.
  std::string_view application_protocol() const override;
  int fd() const override { return socket_.get(); }

 private:
  // Takes the next chunk of the response into pending_; false (with the
  // status in `failure`) when reading the file fails or it ends early.
  bool fill_pending(Outgoing& out, WriteStatus& failure);

  // Declared first, so the connection object goes before its socket.
  Socket socket_;
  TlsConnectionPtr connection_;
  bool attached_ = false;
  // The chunk being written; allocated with the first write.
  std::unique_ptr<char[]> pending_;
  std::size_t pending_size_ = 0;
  std::size_t pending_written_ = 0;
};

}  // namespace tolvar
