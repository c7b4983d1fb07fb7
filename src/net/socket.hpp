#pragma once

#include <cstdint>
#include <string>

#include "lib/file_descriptor.hpp"

namespace tolvar {

// An accepted or listening socket.
using Socket = FileDescriptor;

// A TCP socket listening on all IPv4 interfaces at `port`: close-on-exec,
// SO_REUSEADDR, the listen backlog of limits.hpp. A port above 65535 is
// refused before anything is bound. Throws std::system_error (or
// std::invalid_argument for the port range) whose text names the address and
// the system's error ("bind 0.0.0.0:80: Permission denied").
Socket open_listening_socket(std::uint64_t port);

// Turns Nagle's algorithm off on an accepted socket (TCP_NODELAY): on a
// connection that carries more than one answer, the small last segment of
// an answer (or an HTTP/2 frame) would otherwise wait for the client's
// acknowledgement of what came before, up to its delayed-ACK time. A
// connection closed after one answer keeps the default: the close pushes
// the last segment anyway. Failure only costs that latency, so it is ignored.
void send_without_delay(int fd);

// The same on the literal address `address` ("::", "::1", "127.0.0.1"); an
// empty one is all IPv4 interfaces, exactly as above. "::" listens on IPv6
// and, dual-stack, on IPv4. Messages name the address ("bind [::1]:80: ...").
Socket open_listening_socket(std::uint64_t port, const std::string& address);

// The same while `other`, a listening socket of ours (inherited from the
// process a reload replaces, which still serves it), holds the port on an
// overlapping address: binding 127.0.0.1 while 0.0.0.0 listens fails even
// with SO_REUSEADDR. Both sockets allow sharing the port (SO_REUSEPORT) for
// the bind alone, which the kernel grants to sockets of the same user
// only. (It goes on remembering that the port's exact new address was
// shared by this user: another process of the same user could bind there
// too, as it could take over the process anyway; another user cannot.)
// Connections to the new address reach the new socket at once (the more
// specific address wins); `other` takes the rest until it is closed.
Socket open_listening_socket_beside(std::uint64_t port, const std::string& address, int other);

// The same with SO_REUSEPORT left on: another socket of this user may listen
// on the port too (the process a reload starts, before this one closes its
// socket); the kernel shares a port among sockets of one user only.
Socket open_shared_listening_socket(std::uint64_t port, const std::string& address);

// Clears SO_REUSEPORT on a listening socket of ours: no other socket may be
// bound to its port beside it. Failure is ignored (the option was off).
void refuse_port_sharing(int fd);

}  // namespace tolvar
