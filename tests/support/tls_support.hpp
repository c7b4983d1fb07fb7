#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "net/socket.hpp"
#include "support/test_support.hpp"

namespace tolvar::test {

// A private key with its self-signed certificate, and a second key that does
// not belong to the certificate; PEM files made at test time.
struct TlsFiles {
  std::filesystem::path key;
  std::filesystem::path cert;
  std::filesystem::path other_key;
};

// Writes key.pem, cert.pem and other_key.pem (RSA 2048, certificate valid
// from an hour ago for a day, subject CN=`common_name`) into `dir`.
TlsFiles write_tls_files(const TempDir& dir, const std::string& common_name = "localhost");

// A TCP connection to 127.0.0.1:`port` whose reads and writes give up after
// `timeout`; an empty Socket when the connection is refused.
Socket connect_with_timeout(std::uint16_t port,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));

// What a TLS client offers: protocol versions (TLS1_2_VERSION, ...) and, when
// not empty, the TLS 1.2 cipher list.
struct TlsClientOptions {
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_2_VERSION;
  std::string cipher_list;
};

// The client end of one TLS connection over a connected socket. The server's
// certificate is not verified (it is self-signed). Making one sets SIGPIPE to
// be ignored in the whole process, as the server does, so writes to a closed
// peer fail instead of ending the process.
class TlsClient {
 public:
  explicit TlsClient(Socket socket, const TlsClientOptions& options = {});
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Runs the client handshake; true when it completed.
  bool handshake();
  // Writes all bytes; false on any failure.
  bool write_all(std::string_view bytes);
  // Reads until the peer closes, the connection fails or the socket's read
  // time-out passes; everything received.
  std::string read_all();
  // The TLS records for `bytes`, made but not sent (to send them in pieces).
  // The client writes nothing to its socket afterwards.
  std::string seal_without_sending(std::string_view bytes);
  // Closes the socket without a close alert.
  void close_socket() { socket_.reset(); }

  SSL* ssl() const { return ssl_.get(); }
  int fd() const { return socket_.get(); }
  // Protocol and cipher of the completed handshake ("TLSv1.2", ...).
  std::string protocol() const;
  std::string cipher() const;

 private:
  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  struct TlsConnectionFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  Socket socket_;
  std::unique_ptr<SSL_CTX, ContextFree> context_;
  std::unique_ptr<SSL, TlsConnectionFree> ssl_;
};

// Result of one whole request over TLS against 127.0.0.1:`port`.
struct TlsExchange {
  bool connected = false;
  bool handshake_ok = false;
  std::string protocol;
  std::string cipher;
  std::string response;
};

// Connects, runs the handshake, sends `request` and reads the response until
// the server closes.
TlsExchange tls_exchange(std::uint16_t port, std::string_view request,
                         const TlsClientOptions& options = {});

}  // namespace tolvar::test
