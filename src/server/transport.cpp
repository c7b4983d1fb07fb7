/*
 * Tracks how much of a response has been handed over and drives it out through a transport.
 * write_response alternates write_some, which moves the counters in Outgoing, with waits on the
 * socket until a final status comes back. A connection with unread input can be ended by draining
 * it first, within limits.
 */
#include "server/transport.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "lib/limits.hpp"
#include "server/plain_transport.hpp"

namespace tolvar {

Outgoing::Outgoing(Response response)
    : head(std::move(response.head)), body(std::move(response.body)) {
  // Summed from the members, since the parameter has been moved from; it stays fixed while a file
  // slice shrinks.
  total = head.size() + body_size(body);
}

std::string_view Outgoing::bytes_rest() const {
  if (const auto* bytes = std::get_if<std::string>(&body)) {
    return std::string_view(*bytes).substr(bytes_taken);
  }
  return {};
}

bool Outgoing::all_taken() {
  const FileSlice* slice = file();
  return head_rest().empty() && bytes_rest().empty() && (slice == nullptr || slice->length == 0);
}

WriteStatus write_response(Transport& transport, Outgoing& out,
                           std::chrono::milliseconds stall_limit) {
  for (;;) {
    const WriteStatus status = transport.write_some(out);
    if (status != WriteStatus::want_write && status != WriteStatus::want_read) return status;
    // The stall limit counts from the last progress.
    const short events = status == WriteStatus::want_write ? POLLOUT : POLLIN;
    if (!wait_ready(transport.fd(), events, std::chrono::steady_clock::now() + stall_limit)) {
      return status;
    }
  }
}

void Transport::linger_close() {
  tolvar::linger_close(fd());
}

bool Transport::input_pending() {
  char byte = 0;
  for (;;) {
    // MSG_PEEK leaves the byte in the socket; an end of stream or an error counts as no input.
    const ssize_t count = ::recv(fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (count < 0 && errno == EINTR) continue;
    return count > 0;
  }
}

void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  // Set once, so a peer that trickles bytes cannot extend the drain.
  const Deadline deadline = std::chrono::steady_clock::now() + linger_time;
  std::array<char, 4096> sink{};
  std::size_t drained = 0;
  while (drained < linger_bytes) {
    if (!wait_ready(fd, POLLIN, deadline)) return;
    const ssize_t count = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (count == 0) return;
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return;
    }
    drained += static_cast<std::size_t>(count);
  }
}

}  // namespace tolvar
