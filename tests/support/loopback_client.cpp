/*
 * Opens IPv4 TCP sockets on the loopback address and moves bytes over them, with a time limit on
 * reading. Failures while setting up are thrown with their errno, except in
 * connect_with_small_window, which returns an empty Socket. Failures during a transfer come back
 * as false or as flags in Received, beside the bytes that had already arrived.
 */
#include "support/loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>

namespace tolvar::test {
namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

Socket connect_loopback(std::uint16_t port) {
  Socket connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) throw std::system_error(errno, std::generic_category(), "socket");
  const sockaddr_in address = loopback_address(port);
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
      0) {
    throw std::system_error(errno, std::generic_category(),
                            "connect 127.0.0.1:" + std::to_string(port));
  }
  return connection;
}

// With port 0 the kernel picks a free port, which local_port then reports.
Socket listen_loopback(std::uint16_t port, int backlog) {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) throw std::system_error(errno, std::generic_category(), "socket");
  const sockaddr_in address = loopback_address(port);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.get(), backlog) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "listen 127.0.0.1:" + std::to_string(port));
  }
  return listener;
}

std::uint16_t local_port(const Socket& socket) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::system_error(errno, std::generic_category(), "getsockname");
  }
  return ntohs(address.sin_port);
}

// The receive buffer is set before connecting, because TCP settles its window scaling in the
// handshake. A small buffer makes the sender stall early when this side does not read.
Socket connect_with_small_window(std::uint16_t port, int receive_buffer) {
  Socket connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  const sockaddr_in address = loopback_address(port);
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
      0) {
    return Socket();
  }
  return connection;
}

void reset_connection(Socket& connection) {
  // Linger switched on with a time of zero makes the close drop unsent data and send RST instead
  // of FIN, so it must be set before the socket is closed.
  const linger abort{1, 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  connection.reset();
}

// The probe is a real connection that the listener gets to see. Every system_error counts as no,
// even a failure to create the socket.
bool port_accepts(std::uint16_t port) {
  try {
    connect_loopback(port);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool send_all(const Socket& connection, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // test process. A send may take only part of the bytes, so the loop goes on with the rest.
    const ssize_t count = ::send(connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return true;
}

Received read_until_close(const Socket& connection, std::chrono::milliseconds limit) {
  // A size that cannot be reached leaves close, error or time limit as the ways to finish.
  return read_bytes(connection, std::numeric_limits<std::size_t>::max(), limit);
}

Received read_bytes(const Socket& connection, std::size_t size, std::chrono::milliseconds limit) {
  Received received;
  const auto end = std::chrono::steady_clock::now() + limit;
  std::array<char, 16384> buffer{};
  // A size of 0 returns at once, with no flag set and the socket untouched.
  while (received.bytes.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      received.timed_out = true;
      return received;
    }
    pollfd entry{connection.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    // Never takes more than was asked for: of 20000 bytes the first read gets at most 16384, and
    // after a full one the next at most 3616. Anything beyond stays in the socket for a later
    // call.
    const std::size_t want = std::min(buffer.size(), size - received.bytes.size());
    // Poll may report data that is then not there; without MSG_DONTWAIT such a read could block
    // past the limit.
    const ssize_t count = ::recv(connection.get(), buffer.data(), want, MSG_DONTWAIT);
    if (count > 0) {
      received.bytes.append(buffer.data(), static_cast<std::size_t>(count));
      continue;
    }
    if (count == 0) {
      received.closed = true;
      return received;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    // Any other error counts as a reset, not only ECONNRESET.
    received.reset = true;
    return received;
  }
  return received;
}

Received exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds limit) {
  const Socket connection = connect_loopback(port);
  // A failed send does not end the exchange: whatever can still be received is read and returned.
  send_all(connection, request);
  return read_until_close(connection, limit);
}

}  // namespace tolvar::test
