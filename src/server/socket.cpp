/*
 * Creates the listening TCP socket in the order the system needs: socket, option, bind, listen. A
 * step that fails goes to fail(), which throws with the step's name and the system error, and the
 * Socket closes the descriptor as the exception leaves. Once the socket listens, ownership passes
 * to the caller.
 */
#include "server/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "lib/limits.hpp"

namespace tolvar {

namespace {

[[noreturn]] void fail(std::uint64_t port, const char* step) {
  // Copied first, since building the message could change errno.
  const int error = errno;
  throw std::system_error(error, std::generic_category(),
                          std::string(step) + " 0.0.0.0:" + std::to_string(port));
}

}  // namespace

Socket open_listening_socket(std::uint64_t port) {
  // sin_port has 16 bits: a larger number would wrap to another port.
  if (port > 65535) {
    throw std::invalid_argument(std::to_string(port) + " is not a TCP port number (above 65535)");
  }
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) fail(port, "socket");
  const int on = 1;
  // Must come before bind: it lets a restarted server take the port while old connections are
  // still in TIME_WAIT.
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    fail(port, "SO_REUSEADDR on");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    fail(port, "bind");
  }
  if (::listen(socket.get(), listen_backlog) != 0) fail(port, "listen");
  return socket;
}

// Turns off Nagle's algorithm, so small writes leave at once. The result is ignored because a
// failure costs only delay, not the connection.
void send_without_delay(int fd) {
  const int on = 1;
  static_cast<void>(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
}

}  // namespace tolvar
