/*
 * Makes RSA keys and certificates with OpenSSL and acts as a blocking TLS client. write_tls_files
 * turns keys and certificate into PEM through memory BIOs and stores them in a TempDir. On the
 * client side connect_with_timeout opens the socket, TlsClient takes it over, and handshake()
 * comes before any write or read. The socket's time-outs make a silent peer end in a failure.
 * tls_exchange runs these steps in order.
 */
#include "support/tls_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <stdexcept>

namespace tolvar::test {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// OpenSSL writes to sockets with write(2): a peer that has gone away must give
// an error, not end the test process.
void ignore_sigpipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

PkeyPtr make_rsa_key() {
  PkeyPtr key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("RSA key generation failed");
  return key;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the bytes are copied while the BIO lives.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string key_pem(EVP_PKEY* key) {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot write the private key");
  }
  return bio_text(bio.get());
}

std::string self_signed_cert_pem(EVP_PKEY* key, const std::string& common_name) {
  const std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) throw std::runtime_error("X509_new failed");
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starts an hour back, so that a clock slightly behind still finds the certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Copies the name, so the subject must be complete by now; an issuer equal to the subject makes
  // it self-issued.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  // Comes last because the signature covers the fields set above; it returns the signature's size,
  // hence the test against zero.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
    throw std::runtime_error("cannot sign the certificate");
  }
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
    throw std::runtime_error("cannot write the certificate");
  }
  return bio_text(bio.get());
}

}  // namespace

TlsFiles write_tls_files(const TempDir& dir, const std::string& common_name) {
  const PkeyPtr key = make_rsa_key();
  const PkeyPtr other = make_rsa_key();
  TlsFiles files;
  // The names are fixed: a second call with the same directory replaces these files.
  files.key = dir.write("key.pem", key_pem(key.get()));
  files.cert = dir.write("cert.pem", self_signed_cert_pem(key.get(), common_name));
  files.other_key = dir.write("other_key.pem", key_pem(other.get()));
  return files;
}

Socket connect_with_timeout(std::uint16_t port, std::chrono::milliseconds timeout) {
  Socket fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  timeval limit{};
  // 1500 ms becomes 1 s and 500000 us; zero would mean no time-out at all.
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Any failed connect ends here, while a failed socket() throws.
    return Socket();
  }
  return fd;
}

// The members are destroyed in reverse order, so the SSL object goes before the socket it uses.
TlsClient::TlsClient(Socket socket, const TlsClientOptions& options)
    : socket_(std::move(socket)), context_(SSL_CTX_new(TLS_client_method())) {
  ignore_sigpipe();
  if (!context_) throw std::runtime_error("SSL_CTX_new failed");
  SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_min_proto_version(context_.get(), options.min_version);
  SSL_CTX_set_max_proto_version(context_.get(), options.max_version);
  // Affects TLS 1.2 and older only; OpenSSL sets the TLS 1.3 suites by another call.
  if (!options.cipher_list.empty() &&
      SSL_CTX_set_cipher_list(context_.get(), options.cipher_list.c_str()) != 1) {
    throw std::runtime_error("unknown client cipher list " + options.cipher_list);
  }
  ssl_.reset(SSL_new(context_.get()));
  if (!ssl_) throw std::runtime_error("SSL_new failed");
  // The SSL object only borrows the descriptor; socket_ remains the one that closes it.
  SSL_set_fd(ssl_.get(), socket_.get());
}

bool TlsClient::handshake() {
  return SSL_connect(ssl_.get()) == 1;
}

bool TlsClient::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) != 1) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

std::string TlsClient::read_all() {
  std::string received;
  std::array<char, 16384> buffer{};
  for (;;) {
    std::size_t count = 0;
    // Close, error and time-out all end the loop alike, and what came before is kept.
    if (SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &count) != 1) break;
    received.append(buffer.data(), count);
  }
  return received;
}

std::string TlsClient::seal_without_sending(std::string_view bytes) {
  BIO* memory = BIO_new(BIO_s_mem());
  if (memory == nullptr) throw std::runtime_error("BIO_new failed");
  // Replaces the socket as the target of writes only; reads still use it.
  SSL_set0_wbio(ssl_.get(), memory);  // the connection owns it from here
  if (!write_all(bytes)) throw std::runtime_error("cannot seal the bytes");
  char* data = nullptr;
  // Each call has a new BIO, so this holds just its own records. They carry on the connection's
  // sequence numbers, so they must be sent in the order of sealing.
  const long size = BIO_get_mem_data(memory, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string TlsClient::protocol() const {
  return SSL_get_version(ssl_.get());
}

std::string TlsClient::cipher() const {
  return SSL_get_cipher_name(ssl_.get());
}

TlsExchange tls_exchange(std::uint16_t port, std::string_view request,
                         const TlsClientOptions& options) {
  TlsExchange result;
  Socket socket = connect_with_timeout(port);
  // An early return leaves the later fields at their defaults, which shows how far the exchange
  // came.
  if (!socket) return result;
  result.connected = true;
  TlsClient client(std::move(socket), options);
  if (!client.handshake()) return result;
  result.handshake_ok = true;
  result.protocol = client.protocol();
  result.cipher = client.cipher();
  // A server that keeps the connection open makes this wait for the 20-second read time-out.
  if (client.write_all(request)) result.response = client.read_all();
  return result;
}

}  // namespace tolvar::test
