#include "net/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "lib/limits.hpp"
#include "lib/listen_address.hpp"

namespace tolvar {

namespace {

[[noreturn]] void fail(std::uint64_t port, const char* step, const std::string& where = "0.0.0.0") {
  const int error = errno;
  throw std::system_error(error, std::generic_category(),
                          std::string(step) + " " + where + ":" + std::to_string(port));
}

void check_port_range(std::uint64_t port) {
  // sin_port has 16 bits: a larger number would wrap to another port.
  if (port > 65535) {
    throw std::invalid_argument(std::to_string(port) + " is not a TCP port number (above 65535)");
  }
}

// Binds a new socket of `bound`'s family to it and listens. With
// `share_port`, SO_REUSEPORT is on for the bind alone: it lets the socket
// be bound beside another of ours that listens on an overlapping address
// (which must allow it too), and is cleared once the socket listens.
Socket bind_and_listen(std::uint64_t port, const SocketAddress& bound, const std::string& where,
                       bool share_port) {
  Socket socket(::socket(bound.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) fail(port, "socket", where);
  const int on = 1;
  const int off = 0;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
    fail(port, "SO_REUSEADDR on", where);
  }
  if (bound.family() == AF_INET6) {
    // The unspecified address takes IPv4 clients too; a specific IPv6
    // address can only be reached over IPv6 anyway. Set either way, so the
    // system's default (net.ipv6.bindv6only) does not decide.
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(bound.get());
    const int v6_only = IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr) ? 0 : 1;
    if (::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof(v6_only)) != 0) {
      fail(port, "IPV6_V6ONLY on", where);
    }
  }
  if (share_port && ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
    fail(port, "SO_REUSEPORT on", where);
  }
  if (::bind(socket.get(), bound.get(), bound.length) != 0) fail(port, "bind", where);
  if (::listen(socket.get(), listen_backlog) != 0) fail(port, "listen", where);
  if (share_port && ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &off, sizeof(off)) != 0) {
    fail(port, "SO_REUSEPORT off", where);
  }
  return socket;
}

// The address to bind for `address` (empty: all IPv4 interfaces) and its
// text for messages.
std::pair<SocketAddress, std::string> address_to_bind(std::uint64_t port,
                                                      const std::string& address) {
  check_port_range(port);
  const std::string literal = address.empty() ? "0.0.0.0" : address;
  const std::string where = address_for_port(literal);
  const std::optional<SocketAddress> bound =
      listen_address(literal, static_cast<std::uint16_t>(port));
  if (!bound) {
    throw std::invalid_argument(where + " is not a literal IPv4 or IPv6 address");
  }
  return {*bound, where};
}

}  // namespace

Socket open_listening_socket(std::uint64_t port) {
  return open_listening_socket(port, std::string());
}

void send_without_delay(int fd) {
  const int on = 1;
  static_cast<void>(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
}

Socket open_listening_socket(std::uint64_t port, const std::string& address) {
  const auto [bound, where] = address_to_bind(port, address);
  return bind_and_listen(port, bound, where, false);
}

Socket open_listening_socket_beside(std::uint64_t port, const std::string& address, int other) {
  const auto [bound, where] = address_to_bind(port, address);
  const int on = 1;
  if (::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
    fail(port, "SO_REUSEPORT on", where);
  }
  // Cleared whatever happens: the other socket never shares its port for
  // longer than this bind.
  struct Unshare {
    int fd;
    ~Unshare() { refuse_port_sharing(fd); }
  } unshare{other};
  return bind_and_listen(port, bound, where, true);
}

Socket open_shared_listening_socket(std::uint64_t port, const std::string& address) {
  const auto [bound, where] = address_to_bind(port, address);
  Socket socket = bind_and_listen(port, bound, where, true);
  // On again for good, as a socket a reload's copy binds beside finds it.
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
    fail(port, "SO_REUSEPORT on", where);
  }
  return socket;
}

void refuse_port_sharing(int fd) {
  const int off = 0;
  static_cast<void>(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &off, sizeof(off)));
}

}  // namespace tolvar
