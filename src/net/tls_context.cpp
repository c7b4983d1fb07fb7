#include "net/tls_context.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <climits>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "lib/ascii.hpp"
#include "lib/log_escape.hpp"
#include "net/tls_errors.hpp"

namespace tolvar {
namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

[[noreturn]] void fail(std::string_view port, const std::string& what) {
  std::string message = "TLS set-up of port ";
  message += port;
  message += " failed: ";
  message += what;
  const std::string queue = take_openssl_errors();
  if (!queue.empty()) message += ": " + queue;
  throw TlsSetupError(message);
}

void set_dh_group(SSL_CTX* context, std::string_view port) {
  static_assert(tls_dh_parameters_pem.size() < INT_MAX);
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(
      tls_dh_parameters_pem.data(), static_cast<int>(tls_dh_parameters_pem.size())));
  if (!bio) fail(port, "cannot read the DH parameters");
  std::unique_ptr<EVP_PKEY, PkeyFree> parameters(PEM_read_bio_Parameters(bio.get(), nullptr));
  if (!parameters) fail(port, "cannot read the DH parameters");
  // On success the context owns the parameters.
  if (SSL_CTX_set0_tmp_dh_pkey(context, parameters.get()) != 1) {
    fail(port, "cannot set the DH parameters");
  }
  static_cast<void>(parameters.release());
}

// The protocol versions of a port: without "protocols", TLS 1.3 is off as it
// was before the key existed; with it, the versions listed.
void set_versions(SSL_CTX* ctx, const SslConfig& ssl, std::string_view port) {
  if (!ssl.protocols_given) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_3);
    return;
  }
  if (!ssl.tls12 && !ssl.tls13) fail(port, "no protocol version is enabled");
  const int lowest = ssl.tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  const int highest = ssl.tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx, lowest) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, highest) != 1) {
    fail(port, "cannot set the protocol versions");
  }
}

// Everything that does not depend on the key and certificate.
TlsContext make_base_context(const SslConfig& ssl, std::string_view port) {
  ERR_clear_error();
  TlsContext context(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  if (!context) fail(port, "cannot create the TLS context");
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_options(ctx, SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION |
                               SSL_OP_SAFARI_ECDHE_ECDSA_BUG | SSL_OP_TLSEXT_PADDING);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A record is read with one system call, not two (its header, then the
  // rest); what is read beyond it waits in the connection, which the
  // transport reports (holds_input).
  SSL_CTX_set_read_ahead(ctx, 1);
  set_versions(ctx, ssl, port);
  set_dh_group(ctx, port);
  if (SSL_CTX_set_cipher_list(ctx, std::string(tls_cipher_list).c_str()) != 1) {
    fail(port, "cannot set the cipher list");
  }
  return context;
}

// Loads a key and its certificate chain into `ctx`. `owner` begins every
// message about them: empty for the port's own pair, "host \"KEY\": " for a
// host's.
void load_key_and_chain(SSL_CTX* ctx, const std::string& key, const std::string& cert,
                        std::string_view port, const std::string& owner) {
  if (key.find('\0') != std::string::npos) {
    fail(port, owner + "the private key path holds a NUL byte");
  }
  if (cert.find('\0') != std::string::npos) {
    fail(port, owner + "the certificate chain path holds a NUL byte");
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    fail(port, owner + "cannot load the private key file \"" + key + "\"");
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    fail(port, owner + "cannot load the certificate chain file \"" + cert + "\"");
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    fail(port,
         owner + "the private key \"" + key + "\" does not match the certificate \"" + cert + "\"");
  }
}

// What the callbacks of a port's contexts read during a handshake. The port's
// context owns it (its ex_data) and frees it when it is freed itself: every
// connection holds the port's context as its session context for as long as
// it lives, even after it moved to a host's context, so the data outlives
// every handshake that can call back.
struct PortChoices {
  // The application protocols the port speaks, in the server's order.
  std::vector<std::string_view> protocols;
  // The contexts of the hosts' own pairs by the name_key of their names.
  std::unordered_map<std::string, TlsContext> by_name;
};

void free_choices(void* /*parent*/, void* data, CRYPTO_EX_DATA* /*all*/, int /*index*/,
                  long /*argl*/, void* /*argp*/) {
  // Called for every context freed; only a port's context holds data.
  const std::unique_ptr<PortChoices> owned(static_cast<PortChoices*>(data));
}

int choices_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_choices);
  return index;
}

// Attaches empty choices to the port's context, which owns them from here.
PortChoices* attach_choices(SSL_CTX* ctx, std::string_view port) {
  auto choices = std::make_unique<PortChoices>();
  const int index = choices_index();
  if (index < 0 || SSL_CTX_set_ex_data(ctx, index, choices.get()) != 1) {
    fail(port, "cannot attach the data of the TLS callbacks");
  }
  return choices.release();
}

// The server-name callback of a port's context: a name that belongs to a
// host with its own pair moves the connection to that host's context, and
// is acknowledged; any other name, or none, keeps the port's pair, with no
// acknowledgement, as when there is no callback.
int choose_host_context(SSL* ssl, int* alert, void* arg) {
  const auto* choices = static_cast<const PortChoices*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return SSL_TLSEXT_ERR_NOACK;
  const auto found = choices->by_name.find(name_key(name));
  if (found == choices->by_name.end()) return SSL_TLSEXT_ERR_NOACK;
  if (SSL_set_SSL_CTX(ssl, found->second.get()) == nullptr) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

// The ALPN callback of every context of a port: the first protocol of the
// port's list that the client offers. A client that offers none of them
// gets no ALPN answer and goes on without it, rather than failing.
int choose_application_protocol(SSL* /*ssl*/, const unsigned char** out, unsigned char* out_length,
                                const unsigned char* offered, unsigned int offered_length,
                                void* arg) {
  const auto* choices = static_cast<const PortChoices*>(arg);
  for (const std::string_view ours : choices->protocols) {
    // The client's list: names of one length byte each, then the name.
    for (unsigned int at = 0; at < offered_length;) {
      const unsigned int start = at + 1;
      const unsigned int length = offered[at];
      if (length > offered_length - start) break;
      if (std::string_view(reinterpret_cast<const char*>(offered + start), length) == ours) {
        *out = offered + start;
        *out_length = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      at = start + length;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// A session made under one pair of a port must resume under any other. A
// connection keeps the port's context as its session context whichever pair
// its server name chose, and OpenSSL takes the session cache and the ticket
// keys from there; all contexts of the port still share one session id
// context and one set of ticket keys, so that resumption does not rest on
// that detail.
constexpr std::string_view session_id_context = "tolvar";

void set_session_id_context(SSL_CTX* ctx, std::string_view port) {
  if (SSL_CTX_set_session_id_context(
          ctx, reinterpret_cast<const unsigned char*>(session_id_context.data()),
          static_cast<unsigned int>(session_id_context.size())) != 1) {
    fail(port, "cannot set the session id context");
  }
}

// The session ticket keys of a context (key name, HMAC and AES keys), wiped
// when they go.
class TicketKeys {
 public:
  TicketKeys() = default;
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;
  ~TicketKeys() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  // Copies the keys the context made for itself.
  void read_from(SSL_CTX* ctx, std::string_view port) {
    if (SSL_CTX_get_tlsext_ticket_keys(ctx, bytes_.data(), bytes_.size()) != 1) {
      fail(port, "cannot read the session ticket keys");
    }
  }
  void write_to(SSL_CTX* ctx, std::string_view port) {
    if (SSL_CTX_set_tlsext_ticket_keys(ctx, bytes_.data(), bytes_.size()) != 1) {
      fail(port, "cannot set the session ticket keys");
    }
  }

 private:
  std::array<unsigned char, 80> bytes_{};
};

std::string host_owner(const std::string& host_key) {
  return "host \"" + escape_for_log(host_key) + "\": ";
}

}  // namespace

std::string name_key(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string key(name);
  for (char& c : key) c = lower_ascii(c);
  return key;
}

std::string_view host_key_name(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos || key.find(':', colon + 1) != std::string_view::npos) {
    return key;
  }
  return key.substr(0, colon);
}

TlsPortSettings tls_port_settings(std::uint64_t port, const Config& config) {
  ERR_clear_error();
  const std::string key = std::to_string(port);
  const auto record = config.ssl.find(key);
  if (record == config.ssl.end()) fail(key, "no TLS key and certificate are configured for it");
  TlsPortSettings settings;
  settings.ssl = record->second;
  for (const auto& [host_key, host] : config.hosts) {
    if (host.port == key && (!host.tls_key.empty() || !host.tls_cert.empty())) {
      settings.hosts.push_back({host_key, host.tls_key, host.tls_cert});
    }
  }
  settings.alpn = settings.ssl.protocols_given || settings.ssl.http2 || !settings.hosts.empty() ||
                  config.keepalive_timeout > 0;
  return settings;
}

TlsContext make_tls_context(const TlsPortSettings& settings) {
  const SslConfig& ssl = settings.ssl;
  const std::string_view port = ssl.port;
  TlsContext context = make_base_context(ssl, port);
  SSL_CTX* ctx = context.get();
  load_key_and_chain(ctx, ssl.key, ssl.cert, port, "");
  if (!settings.alpn && settings.hosts.empty()) return context;

  PortChoices* choices = attach_choices(ctx, port);
  if (settings.alpn) {
    const std::span<const std::string_view> protocols =
        ssl.http2 ? std::span<const std::string_view>(tls_application_protocols_http2)
                  : std::span<const std::string_view>(tls_application_protocols);
    choices->protocols.assign(protocols.begin(), protocols.end());
    SSL_CTX_set_alpn_select_cb(ctx, choose_application_protocol, choices);
  }
  if (settings.hosts.empty()) return context;

  set_session_id_context(ctx, port);
  // The keys the port's context made for itself at random, for every pair.
  TicketKeys keys;
  keys.read_from(ctx, port);
  // Hosts that share a pair share its context.
  std::map<std::pair<std::string, std::string>, TlsContext> by_pair;
  for (const TlsHostPair& host : settings.hosts) {
    TlsContext& pair_context = by_pair[{host.key, host.cert}];
    if (!pair_context) {
      pair_context = make_base_context(ssl, port);
      SSL_CTX* host_ctx = pair_context.get();
      load_key_and_chain(host_ctx, host.key, host.cert, port, host_owner(host.host_key));
      set_session_id_context(host_ctx, port);
      keys.write_to(host_ctx, port);
      if (settings.alpn) SSL_CTX_set_alpn_select_cb(host_ctx, choose_application_protocol, choices);
    }
    // The first host of a name in table order keeps it.
    choices->by_name.try_emplace(name_key(host_key_name(host.host_key)), pair_context);
  }
  SSL_CTX_set_tlsext_servername_callback(ctx, choose_host_context);
  SSL_CTX_set_tlsext_servername_arg(ctx, choices);
  return context;
}

TlsContext make_tls_context(std::uint64_t port, const Config& config) {
  return make_tls_context(tls_port_settings(port, config));
}

TlsContext make_tls_context(const SslConfig& ssl) {
  return make_tls_context(TlsPortSettings{ssl, ssl.protocols_given || ssl.http2, {}});
}

}  // namespace tolvar
