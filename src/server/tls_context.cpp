/*
 * Builds the OpenSSL server context of a TLS port. Both make_tls_context forms start from
 * make_base_context, which sets what all ports share, then load the key and certificate and check
 * that they fit together. They differ in where the SslConfig comes from: looked up by port number
 * or passed in. A step that is found to fail ends in fail(), which throws TlsSetupError, so the
 * caller gets a complete context or none.
 */
#include "server/tls_context.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <climits>
#include <string>

#include "server/tls_errors.hpp"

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
  // BIO_new_mem_buf takes the length as an int and reads the constant in place, without a copy.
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
  // Released only now: keeping the pointer would free the parameters twice, while on failure it
  // still has to free them.
  static_cast<void>(parameters.release());
}

// Everything that does not depend on the port's key and certificate.
TlsContext make_base_context(std::string_view port) {
  // Errors an earlier call left in this thread's queue would otherwise end up in the message of
  // fail().
  ERR_clear_error();
  TlsContext context(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  if (!context) fail(port, "cannot create the TLS context");
  SSL_CTX* ctx = context.get();
  SSL_CTX_set_options(ctx, SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION |
                               SSL_OP_SAFARI_ECDHE_ECDSA_BUG | SSL_OP_TLSEXT_PADDING);
  // With partial writes SSL_write_ex may report fewer bytes than offered, which the caller has to
  // count; releasing buffers saves memory on idle connections.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Each call adds bits to those already set. With TLS 1.3 off, the cipher list below governs
  // every handshake, since SSL_CTX_set_cipher_list does not cover the 1.3 suites.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1_3);
  set_dh_group(ctx, port);
  if (SSL_CTX_set_cipher_list(ctx, std::string(tls_cipher_list).c_str()) != 1) {
    fail(port, "cannot set the cipher list");
  }
  return context;
}

void load_key_and_chain(SSL_CTX* ctx, const SslConfig& ssl, std::string_view port) {
  // c_str() is read up to the first NUL, so OpenSSL would open a shorter path than the one
  // configured.
  if (ssl.key.find('\0') != std::string::npos) {
    fail(port, "the private key path holds a NUL byte");
  }
  if (ssl.cert.find('\0') != std::string::npos) {
    fail(port, "the certificate chain path holds a NUL byte");
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, ssl.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    fail(port, "cannot load the private key file \"" + ssl.key + "\"");
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, ssl.cert.c_str()) != 1) {
    fail(port, "cannot load the certificate chain file \"" + ssl.cert + "\"");
  }
  // Found here, a mismatch stops the port at start-up instead of failing its handshakes.
  if (SSL_CTX_check_private_key(ctx) != 1) {
    fail(port,
         "the private key \"" + ssl.key + "\" does not match the certificate \"" + ssl.cert + "\"");
  }
}

}  // namespace

TlsContext make_tls_context(std::uint64_t port, const Config& config) {
  const std::string key = std::to_string(port);
  TlsContext context = make_base_context(key);
  const auto record = config.ssl.find(key);
  if (record == config.ssl.end()) fail(key, "no TLS key and certificate are configured for it");
  load_key_and_chain(context.get(), record->second, key);
  return context;
}

TlsContext make_tls_context(const SslConfig& ssl) {
  TlsContext context = make_base_context(ssl.port);
  load_key_and_chain(context.get(), ssl, ssl.port);
  return context;
}

}  // namespace tolvar
