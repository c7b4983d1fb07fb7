#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "net/tls_context.hpp"

namespace tolvar {

struct GnutlsCredentialsFree {
  void operator()(gnutls_certificate_credentials_st* credentials) const {
    gnutls_certificate_free_credentials(credentials);
  }
};
using GnutlsCredentials = std::unique_ptr<gnutls_certificate_credentials_st, GnutlsCredentialsFree>;

struct GnutlsPriorityFree {
  void operator()(gnutls_priority_st* priority) const { gnutls_priority_deinit(priority); }
};
using GnutlsPriority = std::unique_ptr<gnutls_priority_st, GnutlsPriorityFree>;

struct GnutlsSessionFree {
  void operator()(gnutls_session_int* session) const { gnutls_deinit(session); }
};
using GnutlsSession = std::unique_ptr<gnutls_session_int, GnutlsSessionFree>;

class QuicTlsContext;

// What a QUIC connection's TLS session points to: ngtcp2's crypto helpers
// read the session's pointer as an ngtcp2_crypto_conn_ref, so that comes
// first; the context after it chooses the host's pair by SNI.
struct QuicSessionRef {
  ngtcp2_crypto_conn_ref conn_ref{};
  const QuicTlsContext* tls = nullptr;
};
static_assert(std::is_standard_layout_v<QuicSessionRef>);

// The TLS side of a port's HTTP/3: GnuTLS (OpenSSL 3.0 has no QUIC API) on
// the same key and certificate files as the port's TCP contexts, TLS 1.3
// alone, ALPN "h3" required, no early data and no session tickets. A
// client's server name that belongs to a host with its own pair gets that
// pair, compared as the TCP side compares it (name_key); any other name,
// or none, the port's pair. Built once before the port opens, then only
// read, by the port's one HTTP/3 thread.
class QuicTlsContext {
 public:
  // Loads every pair; throws TlsSetupError naming the port (and the host)
  // when one cannot be loaded.
  explicit QuicTlsContext(const TlsPortSettings& settings);

  // A server session for one connection, configured for ngtcp2, with `ref`
  // as its pointer (which must outlive it); null when GnuTLS fails.
  GnutlsSession new_session(QuicSessionRef& ref) const;

  // The pair for a client's server name.
  gnutls_certificate_credentials_t credentials_for(std::string_view server_name) const;

 private:
  GnutlsPriority priority_;
  GnutlsCredentials port_pair_;
  std::unordered_map<std::string, GnutlsCredentials> by_name_;
};

}  // namespace tolvar
