/*
 * Carries one accepted connection over TLS without blocking: each operation makes an OpenSSL call,
 * and classify turns a call that did not succeed into a wait or an end. The error queue and errno
 * are cleared before each handshake, read and write, because classify consults both and an old
 * value would distort its answer. Outgoing bytes are first gathered from head, byte body or file
 * into one chunk, which must be written in full before the next is taken.
 */
#include "net/tls_transport.hpp"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>

#include "lib/file_descriptor.hpp"
#include "lib/limits.hpp"
#include "metrics/metrics.hpp"

namespace tolvar {

namespace {

// What an SSL call that did not succeed waits for, or how the connection ended.
ReadStatus classify(const SSL* connection, int result) {
  // SSL_get_error looks at the thread's error queue as well as at `result`, so this has to run
  // right after the call, before anything else touches the queue or errno.
  switch (SSL_get_error(connection, result)) {
    case SSL_ERROR_WANT_READ:
      return ReadStatus::want_read;
    case SSL_ERROR_WANT_WRITE:
      return ReadStatus::want_write;
    case SSL_ERROR_ZERO_RETURN:
      return ReadStatus::closed;
    case SSL_ERROR_SYSCALL:
      // The peer dropped the connection without a close alert.
      return errno == 0 ? ReadStatus::closed : ReadStatus::failed;
    case SSL_ERROR_SSL:
      // OpenSSL 3 reports an end of stream without close alert this way.
      return ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING
                 ? ReadStatus::closed
                 : ReadStatus::failed;
    default:
      return ReadStatus::failed;
  }
}

}  // namespace

TlsTransport::TlsTransport(Socket socket, TlsConnectionPtr connection)
    : socket_(std::move(socket)), connection_(std::move(connection)) {
  // Stops at the first step that fails and throws nothing: attached_ stays false, and handshake()
  // then reports the failure.
  attached_ = connection_ && socket_ && set_non_blocking(socket_.get()) &&
              SSL_set_fd(connection_.get(), socket_.get()) == 1;
  ERR_clear_error();
}

HandshakeStatus TlsTransport::handshake() {
  if (!attached_) return HandshakeStatus::failed;
  ERR_clear_error();
  errno = 0;
  const int result = SSL_accept(connection_.get());
  if (result == 1) {
    // A handshake spread over several calls counts once, on the call that completes it.
    if (metrics_enabled()) {
      process_metrics().tls_handshakes.add();
      if (SSL_session_reused(connection_.get()) == 1) process_metrics().tls_resumptions.add();
    }
    return HandshakeStatus::done;
  }
  const ReadStatus status = classify(connection_.get(), result);
  ERR_clear_error();
  if (status == ReadStatus::want_read) return HandshakeStatus::want_read;
  if (status == ReadStatus::want_write) return HandshakeStatus::want_write;
  return HandshakeStatus::failed;
}

std::string_view TlsTransport::application_protocol() const {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  // The name is not null-terminated, so its length has to go with it.
  if (connection_) SSL_get0_alpn_selected(connection_.get(), &name, &length);
  if (name == nullptr) return {};
  return {reinterpret_cast<const char*>(name), length};
}

ReadResult TlsTransport::read_some(std::span<char> buffer) {
  ERR_clear_error();
  errno = 0;
  std::size_t count = 0;
  const int result = SSL_read_ex(connection_.get(), buffer.data(), buffer.size(), &count);
  if (result == 1) return {ReadStatus::data, count};
  const ReadStatus status = classify(connection_.get(), result);
  ERR_clear_error();
  return {status, 0};
}

// Called only when the previous chunk is fully written, as it overwrites the buffer. Head and body
// share a chunk where they fit: a 300-byte head and a 1000-byte body go out as one write of 1300
// bytes. After a failure the counters have already moved past bytes that were never sent, so the
// response cannot be resumed.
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
    // pread works from the slice's own offset and leaves the descriptor's file position alone; an
    // interrupted call is simply repeated, as nothing has moved yet.
    const ssize_t count =
        ::pread(slice->file.get(), pending_.get() + size, want, static_cast<off_t>(slice->offset));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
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
    // Equal counters mean no chunk is in progress, which also holds before the first write.
    if (pending_written_ == pending_size_) {
      WriteStatus failure = WriteStatus::failed;
      if (!fill_pending(out, failure)) return failure;
      if (pending_size_ == 0) {
        // A kept connection may now wait long for its next request: the
        // chunk buffer goes until then.
        pending_.reset();
        return WriteStatus::done;
      }
    }
    ERR_clear_error();
    errno = 0;
    std::size_t count = 0;
    // After WANT_WRITE the same bytes are offered again: the chunk is only
    // refilled once all of it has been written.
    const int result = SSL_write_ex(connection_.get(), pending_.get() + pending_written_,
                                    pending_size_ - pending_written_, &count);
    // `count` is in plain bytes, without TLS record overhead, so `sent` stays comparable with the
    // head's size and `total`.
    if (result == 1) {
      pending_written_ += count;
      out.sent += count;
      continue;
    }
    const ReadStatus status = classify(connection_.get(), result);
    ERR_clear_error();
    if (status == ReadStatus::want_write) return WriteStatus::want_write;
    if (status == ReadStatus::want_read) return WriteStatus::want_read;
    return WriteStatus::failed;
  }
}

}  // namespace tolvar
