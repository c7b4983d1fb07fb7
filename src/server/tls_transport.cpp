#include "server/tls_transport.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "server/plain_transport.hpp"

namespace tolvar {

namespace {

bool set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// What to do after an SSL call that did not succeed.
enum class Next { wait_read, wait_write, closed, failed };

Next classify(const SSL* ssl, int result) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return Next::wait_read;
    case SSL_ERROR_WANT_WRITE:
      return Next::wait_write;
    case SSL_ERROR_ZERO_RETURN:
      return Next::closed;
    case SSL_ERROR_SYSCALL:
      // The peer dropped the connection without a close alert.
      return errno == 0 ? Next::closed : Next::failed;
    case SSL_ERROR_SSL:
      // OpenSSL 3 reports an end of stream without close alert this way.
      return ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING
                 ? Next::closed
                 : Next::failed;
    default:
      return Next::failed;
  }
}

// Waits for the socket as the last SSL call asked; false when `deadline`
// passes first.
bool wait_for(int fd, Next next, Deadline deadline) {
  if (std::chrono::steady_clock::now() >= deadline) return false;
  return wait_ready(fd, next == Next::wait_write ? POLLOUT : POLLIN, deadline);
}

}  // namespace

TlsTransport::TlsTransport(Socket socket, SslPtr ssl)
    : socket_(std::move(socket)), ssl_(std::move(ssl)) {
  attached_ = ssl_ && socket_ && set_non_blocking(socket_.get()) &&
              SSL_set_fd(ssl_.get(), socket_.get()) == 1;
  ERR_clear_error();
}

bool TlsTransport::handshake(Deadline deadline) {
  if (!attached_) return false;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_accept(ssl_.get());
    if (result == 1) return true;
    const Next next = classify(ssl_.get(), result);
    if (next != Next::wait_read && next != Next::wait_write) break;
    if (!wait_for(fd(), next, deadline)) break;
  }
  ERR_clear_error();
  return false;
}

ReadResult TlsTransport::read(std::span<char> buffer, Deadline deadline) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    std::size_t count = 0;
    const int result = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &count);
    if (result == 1) return {ReadStatus::data, count};
    const Next next = classify(ssl_.get(), result);
    ERR_clear_error();
    if (next == Next::closed) return {ReadStatus::closed, 0};
    if (next == Next::failed) return {ReadStatus::failed, 0};
    // A record still incomplete at the deadline ends the read: waiting is
    // bounded by the one deadline, not repeated per SSL_ERROR_WANT_READ.
    if (!wait_for(fd(), next, deadline)) return {ReadStatus::timed_out, 0};
  }
}

std::size_t TlsTransport::write_all(std::span<const std::string_view> parts,
                                    std::chrono::milliseconds stall_limit) {
  std::size_t written = 0;
  for (std::string_view rest : parts) {
    while (!rest.empty()) {
      ERR_clear_error();
      errno = 0;
      std::size_t count = 0;
      const int result = SSL_write_ex(ssl_.get(), rest.data(), rest.size(), &count);
      if (result == 1) {
        written += count;
        rest.remove_prefix(count);
        continue;
      }
      const Next next = classify(ssl_.get(), result);
      ERR_clear_error();
      if (next != Next::wait_read && next != Next::wait_write) return written;
      // The stall limit counts from the last progress.
      if (!wait_for(fd(), next, std::chrono::steady_clock::now() + stall_limit)) return written;
    }
  }
  return written;
}

}  // namespace tolvar
