#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/socket.hpp"

namespace tolvar {

// A process started by a reload inherits the listening sockets of the one
// it replaces: their descriptors stay open across exec, and an environment
// variable names them as "PORT:FD" entries separated by commas
// ("8080:5,8443:6"). Connections waiting in a socket's queue belong to the
// socket, so none is lost while the processes change places (unless the
// port's address changed: the old address's queue goes with it).
inline constexpr const char* inherited_sockets_variable = "TOLVAR_LISTENERS";

// The port-to-descriptor entries of such a value; nullopt when any entry is
// malformed (not two decimal numbers, a port above 65535, a descriptor
// below 3 or above INT_MAX, a port given twice).
std::optional<std::map<std::uint64_t, int>> parse_inherited_sockets(std::string_view text);

// The value naming `sockets`, which parse_inherited_sockets reads back.
std::string format_inherited_sockets(const std::map<std::uint64_t, int>& sockets);

// Takes the variable from the environment (once, at start-up; it is then
// removed so it does not reach a later copy by accident) and keeps every
// named descriptor that is a listening TCP socket bound to its port (made
// close-on-exec again); the others are left alone. A malformed value is
// ignored as a whole.
void adopt_inherited_sockets();

// Whether `fd` is a TCP socket listening on `port` at the literal
// `address` (empty: all IPv4 interfaces) as open_listening_socket binds it:
// the same family and address, and for IPv6 the same dual-stack setting.
bool listens_as(int fd, std::uint64_t port, const std::string& address);

// The listening socket of `port` on `address` (empty: all IPv4
// interfaces): the inherited one when it listens there (listens_as),
// otherwise a new one (open_listening_socket, which throws as described
// there). An inherited socket of the port on another address is closed
// here once the new one listens beside it (open_listening_socket_beside),
// logged at info as "Port P: listen address changed from OLD to NEW, new
// socket opened"; the old process keeps serving it until it drains.
Socket take_listening_socket(std::uint64_t port, const std::string& address = {});

// Closes the inherited sockets no port took: ports the new configuration
// no longer has.
void close_untaken_inherited_sockets();

}  // namespace tolvar
