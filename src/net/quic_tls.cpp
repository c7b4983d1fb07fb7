/*
 * Prepares GnuTLS for a port's HTTP/3 connections. The constructor loads the priority and every
 * certificate pair up front, and new_session then sets up each session to use them. During the
 * handshake choose_pair finds its way back to the context through the session's pointer and swaps
 * in the pair for the requested name. Sessions borrow the credentials rather than copy them, so
 * the context must outlive every session it made.
 */
#include "net/quic_tls.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>

namespace tolvar {

namespace {

// The AEADs QUIC's packet protection has in ngtcp2's GnuTLS helpers; the
// middlebox compatibility mode of TLS 1.3 has no place in QUIC.
constexpr const char* quic_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

// An array of characters, not a string literal, so that sizeof gives 2 and no terminating NUL goes
// into the protocol name.
constexpr unsigned char h3_alpn[] = {'h', '3'};

[[noreturn]] void fail(const std::string& port, const std::string& host, const std::string& what,
                       int error) {
  std::string message = "ssl port " + port + ": HTTP/3: ";
  if (!host.empty()) message += "host \"" + host + "\": ";
  throw TlsSetupError(message + what + ": " + gnutls_strerror(error));
}

GnutlsCredentials load_pair(const std::string& key, const std::string& cert,
                            const std::string& port, const std::string& host) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (const int error = gnutls_certificate_allocate_credentials(&raw); error < 0) {
    fail(port, host, "no credentials", error);
  }
  // Owned before the files are read, so the throw in fail() frees it.
  GnutlsCredentials credentials(raw);
  // GnuTLS takes the certificate first and the key second, the reverse of this function's
  // parameters.
  const int error = gnutls_certificate_set_x509_key_file2(raw, cert.c_str(), key.c_str(),
                                                          GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (error < 0) fail(port, host, "cannot load \"" + cert + "\" with \"" + key + "\"", error);
  return credentials;
}

// After the ClientHello: the pair of the server name the client asked for.
int choose_pair(gnutls_session_t session) {
  const auto* ref = static_cast<const QuicSessionRef*>(gnutls_session_get_ptr(session));
  std::array<char, 256> name{};
  std::size_t size = name.size();
  unsigned int type = 0;
  std::string_view server_name;
  // When the client sent no name, or it cannot be read, server_name stays empty and
  // credentials_for falls back to the port's pair.
  if (gnutls_server_name_get(session, name.data(), &size, &type, 0) == 0 &&
      type == GNUTLS_NAME_DNS) {
    server_name = std::string_view(name.data(), std::min(size, name.size()));
  }
  // The result is also the hook's own: a negative value ends the handshake.
  return gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE,
                                ref->tls->credentials_for(server_name));
}

}  // namespace

QuicTlsContext::QuicTlsContext(const TlsPortSettings& settings) {
  const std::string& port = settings.ssl.port;
  gnutls_priority_t priority = nullptr;
  if (const int error = gnutls_priority_init(&priority, quic_priority, nullptr); error < 0) {
    fail(port, "", "priority", error);
  }
  priority_.reset(priority);
  port_pair_ = load_pair(settings.ssl.key, settings.ssl.cert, port, "");
  for (const TlsHostPair& host : settings.hosts) {
    // The first host of a name keeps it. A later one's pair is still loaded before try_emplace
    // drops it, so bad files fail the set-up even for a duplicate.
    by_name_.try_emplace(name_key(host_key_name(host.host_key)),
                         load_pair(host.key, host.cert, port, host.host_key));
  }
}

gnutls_certificate_credentials_t QuicTlsContext::credentials_for(
    std::string_view server_name) const {
  if (!server_name.empty()) {
    const auto found = by_name_.find(name_key(server_name));
    if (found != by_name_.end()) return found->second.get();
  }
  // The pointer stays owned by this context; callers must not free it.
  return port_pair_.get();
}

GnutlsSession QuicTlsContext::new_session(QuicSessionRef& ref) const {
  gnutls_session_t raw = nullptr;
  if (gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA) <
      0) {
    return nullptr;
  }
  GnutlsSession session(raw);
  // choose_pair dereferences this during the handshake, so it must be set before the session is
  // used. The conn_ref member is left untouched here.
  ref.tls = this;
  gnutls_session_set_ptr(raw, &ref);
  if (ngtcp2_crypto_gnutls_configure_server_session(raw) != 0) return nullptr;
  if (gnutls_priority_set(raw, priority_.get()) < 0) return nullptr;
  // The starting choice, which choose_pair replaces once the ClientHello has been read.
  if (gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, port_pair_.get()) < 0) return nullptr;
  gnutls_handshake_set_post_client_hello_function(raw, choose_pair);
  const gnutls_datum_t alpn{const_cast<unsigned char*>(h3_alpn), sizeof h3_alpn};
  // A client that does not offer h3 is refused: nothing else is spoken here.
  if (gnutls_alpn_set_protocols(raw, &alpn, 1, GNUTLS_ALPN_MANDATORY) < 0) return nullptr;
  return session;
}

}  // namespace tolvar
