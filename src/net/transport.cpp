/*
 * Holds what is common to connections of either kind: the progress through a response, and socket
 * calls that return at once.
 */
#include "net/transport.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace tolvar {

Outgoing::Outgoing(std::string head_text, Body body_data)
    : head(std::move(head_text)), body(std::move(body_data)) {
  total = head.size() + body_size(body);
}

std::string_view Outgoing::bytes_rest() const {
  if (const auto* bytes = std::get_if<std::string>(&body)) {
    return std::string_view(*bytes).substr(bytes_taken);
  }
  return {};
}

ReadResult receive_some(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (count > 0) return {ReadStatus::data, static_cast<std::size_t>(count)};
    // An empty buffer may also give 0 here and would pass for a close.
    if (count == 0) return {ReadStatus::closed, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ReadStatus::want_read, 0};
    return {ReadStatus::failed, 0};
  }
}

bool Transport::input_pending() {
  char byte = 0;
  for (;;) {
    // MSG_PEEK leaves the byte in the socket for the next read. End of stream and errors both
    // count as no input.
    const ssize_t count = ::recv(fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (count < 0 && errno == EINTR) continue;
    return count > 0;
  }
}

}  // namespace tolvar
