/*
 * Reads and writes a connection's bytes directly on its socket. write_some empties an Outgoing in
 * a fixed order, head and in-memory bytes first and then the file slice, and keeps its progress in
 * the Outgoing itself. A call that returned want_write can therefore be repeated with the same
 * object and goes on at the first unsent byte.
 */
#include "net/plain_transport.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "lib/limits.hpp"

namespace tolvar {

ReadResult PlainTransport::read_some(std::span<char> buffer) {
  return receive_some(fd(), buffer);
}

WriteStatus PlainTransport::write_some(Outgoing& out) {
  for (;;) {
    FileSlice* const slice = out.file();
    const std::string_view head = out.head_rest();
    const std::string_view bytes = out.bytes_rest();
    if (!head.empty() || !bytes.empty()) {
      std::array<iovec, 2> vectors{};
      std::size_t used = 0;
      for (const std::string_view part : {head, bytes}) {
        // An empty part gets no vector. sendmsg only reads through iov_base, so casting const away
        // is harmless.
        if (!part.empty()) vectors[used++] = iovec{const_cast<char*>(part.data()), part.size()};
      }
      msghdr message{};
      message.msg_iov = vectors.data();
      message.msg_iovlen = used;
      // With a file to follow, the head waits for the file's first bytes, so
      // a small answer leaves in one segment.
      const int more = slice != nullptr && slice->length > 0 ? MSG_MORE : 0;
      const ssize_t count = ::sendmsg(fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT | more);
      if (count < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteStatus::want_write;
        return WriteStatus::failed;
      }
      const auto written = static_cast<std::size_t>(count);
      // A short send counts against the head first: with a head of 100 bytes, a body of 50 and 120
      // written, head_taken grows by 100 and bytes_taken by 20.
      const std::size_t from_head = std::min(written, head.size());
      out.head_taken += from_head;
      out.bytes_taken += written - from_head;
      out.sent += written;
      continue;
    }
    if (slice == nullptr || slice->length == 0) return WriteStatus::done;
    // One call moves at most max_sendfile_bytes; short counts are normal.
    auto offset = static_cast<off_t>(slice->offset);
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(slice->length, max_sendfile_bytes));
    const ssize_t count = ::sendfile(fd(), slice->file.get(), &offset, want);
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return WriteStatus::want_write;
      return WriteStatus::failed;
    }
    // slice->length is above zero here, so a zero count means the file ended before the slice did;
    // trying again would loop forever.
    if (count == 0) return WriteStatus::file_short;
    slice->offset += static_cast<std::uint64_t>(count);
    slice->length -= static_cast<std::uint64_t>(count);
    out.sent += static_cast<std::uint64_t>(count);
  }
}

}  // namespace tolvar
