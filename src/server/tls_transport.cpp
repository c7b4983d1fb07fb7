/*
 * Drives one TLS connection over a non-blocking socket. Each operation goes as far as the socket
 * allows, then returns want_read or want_write, and the caller repeats it once the socket is
 * ready. Outgoing data passes through the chunk pending_, which fill_pending loads and write_some
 * drains; its position survives between calls. The thread's error queue and errno are cleared
 * before an SSL call, because classify judges a failure by both.
 */
#include "server/tls_transport.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>

#include "lib/limits.hpp"

namespace tolvar {

namespace {

bool set_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// What to do after an SSL call that did not succeed.
enum class Next { wait_read, wait_write, closed, failed };

// Must run right after the failed call and before the queue is cleared: SSL_get_error also looks
// at this thread's error queue, so an older error left there would turn a plain wait into a
// failure.
Next classify(const SSL* connection, int result) {
  switch (SSL_get_error(connection, result)) {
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

}  // namespace

// SSL_set_fd does not take over the descriptor; socket_ still closes it. A failed step shows only
// in attached_, which handshake() checks and the other calls do not, so handshake() must come
// before any read or write.
TlsTransport::TlsTransport(Socket socket, TlsConnectionPtr connection)
    : socket_(std::move(socket)), connection_(std::move(connection)) {
  attached_ = connection_ && socket_ && set_non_blocking(socket_.get()) &&
              SSL_set_fd(connection_.get(), socket_.get()) == 1;
  ERR_clear_error();
}

HandshakeStatus TlsTransport::handshake() {
  if (!attached_) return HandshakeStatus::failed;
  ERR_clear_error();
  // Zeroed so that classify can tell a stream that just ended, with errno still 0, from a system
  // error.
  errno = 0;
  const int result = SSL_accept(connection_.get());
  if (result == 1) return HandshakeStatus::done;
  const Next next = classify(connection_.get(), result);
  ERR_clear_error();
  if (next == Next::wait_read) return HandshakeStatus::want_read;
  if (next == Next::wait_write) return HandshakeStatus::want_write;
  return HandshakeStatus::failed;
}

ReadResult TlsTransport::read_some(std::span<char> buffer) {
  ERR_clear_error();
  errno = 0;
  std::size_t count = 0;
  const int result = SSL_read_ex(connection_.get(), buffer.data(), buffer.size(), &count);
  if (result == 1) return {ReadStatus::data, count};
  const Next next = classify(connection_.get(), result);
  ERR_clear_error();
  switch (next) {
    case Next::wait_read:
      return {ReadStatus::want_read, 0};
    case Next::wait_write:
      return {ReadStatus::want_write, 0};
    case Next::closed:
      return {ReadStatus::closed, 0};
    case Next::failed:
      break;
  }
  return {ReadStatus::failed, 0};
}

// Copies up to tls_chunk_bytes into pending_ in the order head, bytes, file, and advances `out` by
// what it took. A 300-byte head and a 1000-byte file are thus offered to OpenSSL as one piece of
// 1300 if the chunk has room. After false, `out` has moved on but the chunk's size was not
// recorded, so the response cannot be resumed.
bool TlsTransport::fill_pending(Outgoing& out, WriteStatus& failure) {
  if (!pending_) pending_ = std::make_unique<char[]>(tls_chunk_bytes);
  std::size_t size = 0;
  const auto take = [&](std::string_view part) {
    const std::size_t step = std::min(part.size(), tls_chunk_bytes - size);
    std::copy_n(part.data(), step, pending_.get() + size);
    size += step;
    return step;
  };
  out.head_taken += take(out.head_rest());
  out.bytes_taken += take(out.bytes_rest());
  FileSlice* const slice = out.file();
  while (slice != nullptr && slice->length > 0 && size < tls_chunk_bytes) {
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(slice->length, tls_chunk_bytes - size));
    // pread leaves the descriptor's file position alone; the place is kept in the slice.
    const ssize_t count =
        ::pread(slice->file.get(), pending_.get() + size, want, static_cast<off_t>(slice->offset));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      // Zero bytes means the file ended before the slice's length, for example because it was cut
      // short while being sent.
      failure = count == 0 ? WriteStatus::file_short : WriteStatus::failed;
      return false;
    }
    size += static_cast<std::size_t>(count);
    slice->offset += static_cast<std::uint64_t>(count);
    slice->length -= static_cast<std::uint64_t>(count);
  }
  pending_size_ = size;
  pending_written_ = 0;
  return true;
}

WriteStatus TlsTransport::write_some(Outgoing& out) {
  for (;;) {
    // True once the whole chunk has gone out. If the refill then finds nothing, `out` is finished.
    if (pending_written_ == pending_size_) {
      WriteStatus failure = WriteStatus::failed;
      if (!fill_pending(out, failure)) return failure;
      if (pending_size_ == 0) return WriteStatus::done;
    }
    ERR_clear_error();
    errno = 0;
    std::size_t count = 0;
    // After WANT_WRITE the same bytes are offered again: the chunk is only
    // refilled once all of it has been written.
    const int result = SSL_write_ex(connection_.get(), pending_.get() + pending_written_,
                                    pending_size_ - pending_written_, &count);
    if (result == 1) {
      // A partial write moves on within the chunk: of 1000 bytes with 600 taken, the next call
      // offers 400 from offset 600. `sent` counts bytes before encryption.
      pending_written_ += count;
      out.sent += count;
      continue;
    }
    const Next next = classify(connection_.get(), result);
    ERR_clear_error();
    if (next == Next::wait_write) return WriteStatus::want_write;
    // A write can need input first, for example during a renegotiation; the chunk stays as it is
    // until the next call.
    if (next == Next::wait_read) return WriteStatus::want_read;
    return WriteStatus::failed;
  }
}

}  // namespace tolvar
