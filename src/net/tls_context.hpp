#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace tolvar {

// The server context of one TLS port. Built once before the port opens, then
// only read; the listener and each of its connection jobs hold a reference,
// and the last one to let go frees it.
using TlsContext = std::shared_ptr<SSL_CTX>;

// A TLS port could not be set up. The message names the port and carries
// OpenSSL's error queue.
class TlsSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The cipher list of every TLS port, in the server's order of preference.
// HTTP/2 over TLS 1.2 should use an ephemeral key exchange with an AEAD
// suite (RFC 9113, section 9.2): the list already begins with exactly those,
// ECDHE with ChaCha20-Poly1305 or AES-GCM (the required
// ECDHE-RSA-AES128-GCM-SHA256 among them), then DHE with AES-GCM, and the
// server's order wins, so a client that offers any of them gets one. Only a
// client that offers none of them lands on a CBC or static-RSA suite. The
// other TLS 1.2 rules for HTTP/2 hold on every port: compression is off
// (SSL_OP_NO_COMPRESSION), and OpenSSL 3 refuses renegotiation asked by the
// client while the server never asks for one.
inline constexpr std::string_view tls_cipher_list =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:"
    "ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256:"
    "DHE-RSA-AES256-SHA:ECDHE-ECDSA-DES-CBC3-SHA:ECDHE-RSA-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:"
    "DES-CBC3-SHA:!DSS";

// The finite-field group offered with the DHE suites: ffdhe2048 of RFC 7919
// (2048-bit prime, generator 2) in its standard PEM form.
inline constexpr std::string_view tls_dh_parameters_pem =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIIBCAKCAQEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz\n"
    "+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a\n"
    "87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7\n"
    "YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi\n"
    "7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD\n"
    "ssbzSibBsu/6iGtCOGEoXJf//////////wIBAg==\n"
    "-----END DH PARAMETERS-----\n";

// The application protocols a TLS port speaks, in the server's order of
// preference, as ALPN names them: HTTP/1.1 alone, or with "http2" HTTP/2
// first, so that a client offering both gets HTTP/2.
inline constexpr std::string_view tls_application_protocols[] = {"http/1.1"};
inline constexpr std::string_view tls_application_protocols_http2[] = {"h2", "http/1.1"};

// A host of a TLS port with a key and certificate chain of its own.
struct TlsHostPair {
  std::string host_key;  // as configured: names the host in messages
  std::string key;
  std::string cert;
};

// Everything the contexts of one TLS port are made from.
struct TlsPortSettings {
  // The port's own pair and protocol versions; `ssl.port` names the port in
  // messages.
  SslConfig ssl;
  // Whether the port answers ALPN (with the first of
  // tls_application_protocols, or of tls_application_protocols_http2 when
  // `ssl.http2`, the client offers).
  bool alpn = false;
  // Hosts of the port with their own pair, in table order.
  std::vector<TlsHostPair> hosts;
};

// The settings of the TLS port `port` in `config`: the record of `config.ssl`
// stored under the port's plain decimal text, the hosts on that port text
// that have their own pair, and ALPN when the port uses any setting that
// came after TLS 1.2 alone (protocols given, HTTP/2, hosts with their own
// pair, or a keep-alive time). Throws TlsSetupError when there is no record.
TlsPortSettings tls_port_settings(std::uint64_t port, const Config& config);

// The context of a TLS port: version-flexible method, the option and mode
// bits, server cipher preference, the DH group, the cipher list, then the key
// and certificate chain and the check that they match.
//
// Without "protocols" TLS 1.3 is off by SSL_OP_NO_TLSv1_3, exactly as before
// the key existed; with it, the minimum and maximum versions are those
// listed, and TLS 1.3 offers OpenSSL's default TLS 1.3 suites beside the
// cipher list. With ALPN, every context of the port answers with the first of
// the port's application protocols (tls_application_protocols, or
// tls_application_protocols_http2 with "http2") the client offers, and no
// ALPN when it offers none of them. HTTP/2 needs TLS 1.2 or later, which
// every port has.
//
// Each host pair gets a context of its own with the same settings; the
// port's context then switches a connection to it when the client's server
// name (SNI) equals the host key's name (the part before ":port"), compared
// as DNS compares names: ASCII letters in any case, one trailing dot
// ignored. Any other name, or none, keeps the port's pair. All contexts of
// such a port share one set of session ticket keys and one session id
// context, so a session resumes whichever pair it began with.
//
// Throws TlsSetupError on any failure, naming the port, and the host when a
// host's pair fails.
TlsContext make_tls_context(const TlsPortSettings& settings);

// A name as DNS compares names: ASCII letters in lower case, and one
// trailing dot (the root) dropped. Server names (SNI) and host key names
// meet in this form.
std::string name_key(std::string_view name);

// The name of a host key: the part before its only colon; a key without a
// single colon is all name (it is served on port 80).
std::string_view host_key_name(std::string_view key);

// make_tls_context(tls_port_settings(port, config)).
TlsContext make_tls_context(std::uint64_t port, const Config& config);

// The port's own pair alone, with ALPN when protocols or HTTP/2 are given.
TlsContext make_tls_context(const SslConfig& ssl);

}  // namespace tolvar
