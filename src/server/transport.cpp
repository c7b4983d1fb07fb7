#include "server/transport.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include "lib/limits.hpp"
#include "server/plain_transport.hpp"

namespace tolvar {

void Transport::linger_close() {
  tolvar::linger_close(fd());
}

bool Transport::input_pending() {
  char byte = 0;
  for (;;) {
    const ssize_t count = ::recv(fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (count < 0 && errno == EINTR) continue;
    return count > 0;
  }
}

void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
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
