#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "log/access_log.hpp"
#include "net/tls_context.hpp"

namespace tolvar {

// What an HTTP/3 port serves with: its port as configured ("0443" stays
// "0443", which chooses the hosts that answer), the literal address its TCP
// side listens on (empty: all IPv4 interfaces), its TLS settings and the
// process's access log (null: none).
struct Http3PortSettings {
  std::uint64_t port = 0;
  std::string port_text;
  std::string address;
  TlsPortSettings tls;
  AccessLog* access_log = nullptr;
};

// The HTTP/3 side of a TLS port with "http3": a UDP socket on the port's
// number and address, and the QUIC connections on it (ngtcp2, with GnuTLS
// for the handshake), each an HTTP/3 session (nghttp3) whose requests
// become the same Request as HTTP/2's and are answered by handle_request,
// all on the one thread that runs it.
//
// Every client address is validated with a Retry first (no state is kept
// for an Initial without a valid token), packets for connections not known
// get a stateless reset (at most h3_stateless_resets_per_second), at most
// h3_max_connections are held, each with at most h3_max_streams request
// streams open, h3_idle_timeout of idleness and h3_handshake_timeout for its
// handshake; each connection's timer is what ngtcp2 says it expires at.
class Http3Endpoint {
 public:
  // Opens the socket and loads the pairs; throws (TlsSetupError, or
  // std::system_error naming the port) when either fails.
  explicit Http3Endpoint(Http3PortSettings settings);
  ~Http3Endpoint();
  Http3Endpoint(const Http3Endpoint&) = delete;
  Http3Endpoint& operator=(const Http3Endpoint&) = delete;

  // Serves until `stop` is requested or `stopping` says so (looked at
  // least every h3_stop_check); connections still open are then closed.
  void run(std::stop_token stop, const std::function<bool()>& stopping);

  // Connections held now.
  std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvar
