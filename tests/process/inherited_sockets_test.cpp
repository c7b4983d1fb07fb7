// A reload's listening sockets: an inherited socket serves a port only when
// it listens on the configured address; otherwise a new socket listens
// beside it, while the old process still serves the old one.
#include "process/inherited_sockets.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "lib/listen_address.hpp"
#include "net/socket.hpp"

namespace tolvar {
namespace {

// Whether ::1 can be bound here (a machine or container may lack IPv6).
bool has_ipv6_loopback() {
  const Socket probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  const std::optional<SocketAddress> address = listen_address("::1", 0);
  return ::bind(probe.get(), address->get(), address->length) == 0;
}

bool needs_ipv6(const std::string& address) {
  return address.find(':') != std::string::npos;
}

SocketAddress bound_address(int fd) {
  SocketAddress address;
  address.length = sizeof address.storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length);
  return address;
}

std::uint16_t port_of(int fd) {
  const SocketAddress address = bound_address(fd);
  return ntohs(address.family() == AF_INET
                   ? reinterpret_cast<const sockaddr_in&>(address.storage).sin_port
                   : reinterpret_cast<const sockaddr_in6&>(address.storage).sin6_port);
}

int option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  ::getsockopt(fd, level, name, &value, &size);
  return value;
}

ino_t inode_of(int fd) {
  struct stat status {};
  ::fstat(fd, &status);
  return status.st_ino;
}

TEST(ListensAs, ComparesFamilyAddressAndDualStack) {
  struct Case {
    std::string bound;   // as configured when the socket was opened
    std::string wanted;  // as configured now
    bool same;
  };
  const Case cases[] = {
      {"", "", true},
      {"", "0.0.0.0", true},
      {"0.0.0.0", "", true},
      {"", "127.0.0.1", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "::ffff:127.0.0.1", false},
      {"::", "::", true},
      {"::", "", false},
      {"", "::", false},
      {"::", "::1", false},
      {"::1", "::1", true},
      {"::1", "::", false},
  };
  const bool ipv6 = has_ipv6_loopback();
  for (const Case& c : cases) {
    SCOPED_TRACE("bound " + c.bound + ", wanted " + c.wanted);
    if (!ipv6 && (needs_ipv6(c.bound) || needs_ipv6(c.wanted))) continue;
    const Socket socket = open_listening_socket(0, c.bound);
    const std::uint16_t port = port_of(socket.get());
    EXPECT_EQ(listens_as(socket.get(), port, c.wanted), c.same);
    // Another port never matches.
    EXPECT_FALSE(listens_as(socket.get(), port == 65535 ? 1 : port + 1, c.wanted));
  }
}

TEST(ListensAs, AnUnspecifiedIpv6AddressOnlyForIpv6IsNotDualStack) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 here";
  const Socket socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ASSERT_EQ(::setsockopt(socket.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on), 0);
  const std::optional<SocketAddress> any = listen_address("::", 0);
  ASSERT_EQ(::bind(socket.get(), any->get(), any->length), 0);
  ASSERT_EQ(::listen(socket.get(), 1), 0);
  EXPECT_FALSE(listens_as(socket.get(), port_of(socket.get()), "::"));
}

TEST(TakeListeningSocket, AnotherAddressListensBesideTheInheritedSocket) {
  struct Case {
    std::string before;
    std::string after;
    bool kept;  // the inherited socket itself serves on
  };
  const Case cases[] = {
      {"", "", true},           {"127.0.0.1", "127.0.0.1", true}, {"", "127.0.0.1", false},
      {"127.0.0.1", "", false}, {"::", "127.0.0.1", false},       {"::", "::1", false},
  };
  const bool ipv6 = has_ipv6_loopback();
  for (const Case& c : cases) {
    SCOPED_TRACE("before " + c.before + ", after " + c.after);
    if (!ipv6 && (needs_ipv6(c.before) || needs_ipv6(c.after))) continue;
    // The old process's descriptor, and the one the copy inherits.
    const Socket old = open_listening_socket(0, c.before);
    const std::uint16_t port = port_of(old.get());
    const int inherited = ::fcntl(old.get(), F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(inherited, 3);
    const std::string entry = std::to_string(port) + ":" + std::to_string(inherited);
    ASSERT_EQ(::setenv(inherited_sockets_variable, entry.c_str(), 1), 0);
    adopt_inherited_sockets();

    const Socket taken = take_listening_socket(port, c.after);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(listens_as(taken.get(), port, c.after));
    EXPECT_EQ(inode_of(taken.get()) == inode_of(old.get()), c.kept);
    if (c.kept) continue;
    // The copy's descriptor of the old socket is closed; the old process
    // still listens on it, and neither socket lets another share the port.
    EXPECT_EQ(::fcntl(inherited, F_GETFD), -1);
    EXPECT_EQ(option(old.get(), SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(option(old.get(), SOL_SOCKET, SO_REUSEPORT), 0);
    EXPECT_EQ(option(taken.get(), SOL_SOCKET, SO_REUSEPORT), 0);
    // A client of the new address reaches the new socket (on all
    // interfaces, through one the old socket does not listen on).
    const std::string address = address_text(bound_address(taken.get()));
    const std::string reach = address == "0.0.0.0" ? "127.0.0.2" : address;
    const std::optional<SocketAddress> target = listen_address(reach, port);
    const Socket client(::socket(target->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), target->get(), target->length), 0);
    pollfd ready{taken.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 5000), 1);
  }
}

}  // namespace
}  // namespace tolvar
