/*
 * Reads and writes a plain TCP socket with time limits, without blocking in the transfer itself.
 * Both directions try the call first and turn to wait_ready only when the socket has nothing to
 * give or no room. A read works against one fixed deadline, while a write gets a new stall limit
 * for each wait, so a slow peer that keeps taking bytes is not cut off.
 */
#include "server/plain_transport.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace tolvar {

namespace {

int milliseconds_until(Deadline deadline) {
  // Rounded up, since 0.4 ms cut to 0 would make poll return at once and report a timeout before
  // the deadline.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  // poll takes an int; the cap of 1 << 30 ms, about 12 days, keeps the cast in range.
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30));
}

}  // namespace

bool wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, milliseconds_until(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
  }
}

ReadResult PlainTransport::read(std::span<char> buffer, Deadline deadline) {
  for (;;) {
    // The request is usually there already when a worker starts: try first,
    // wait only when nothing has arrived.
    const ssize_t count = ::recv(fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (count > 0) return {ReadStatus::data, static_cast<std::size_t>(count)};
    if (count == 0) return {ReadStatus::closed, 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {ReadStatus::failed, 0};
    if (std::chrono::steady_clock::now() >= deadline || !wait_ready(fd(), POLLIN, deadline)) {
      return {ReadStatus::timed_out, 0};
    }
  }
}

std::size_t PlainTransport::write_all(std::span<const std::string_view> parts,
                                      std::chrono::milliseconds stall_limit) {
  constexpr std::size_t max_parts = 8;
  std::array<iovec, max_parts> vectors{};
  std::size_t used = 0;
  for (const std::string_view part : parts) {
    if (part.empty()) continue;
    if (used == max_parts) break;
    vectors[used++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  std::size_t written = 0;
  std::size_t first = 0;
  while (first < used) {
    msghdr message{};
    message.msg_iov = vectors.data() + first;
    message.msg_iovlen = used - first;
    const ssize_t count = ::sendmsg(fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (count < 0) {
      if (errno == EINTR) continue;
      // A broken connection or a stall shows to the caller only as a total below the size of the
      // parts.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return written;
      if (!wait_ready(fd(), POLLOUT, std::chrono::steady_clock::now() + stall_limit)) {
        return written;
      }
      continue;
    }
    if (count == 0) return written;
    auto left = static_cast<std::size_t>(count);
    written += left;
    // sendmsg may stop inside a part. With parts of 100 and 50 bytes and 120 sent, the first is
    // used up and `first` becomes 1; the second moves on by 20 and keeps 30.
    while (left > 0 && first < used) {
      iovec& vector = vectors[first];
      const std::size_t step = std::min(left, vector.iov_len);
      vector.iov_base = static_cast<char*>(vector.iov_base) + step;
      vector.iov_len -= step;
      left -= step;
      if (vector.iov_len == 0) ++first;
    }
  }
  return written;
}

}  // namespace tolvar
