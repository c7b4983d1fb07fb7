#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "server/socket.hpp"

namespace tolvar {

// A process started by a reload inherits the listening sockets of the one
// it replaces: their descriptors stay open across exec, and an environment
// variable names them as "PORT:FD" entries separated by commas
// ("8080:5,8443:6"). Connections waiting in a socket's queue belong to the
// socket, so none is lost while the processes change places.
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

// The listening socket of `port`: the inherited one when there is one
// (whatever address it was bound to), otherwise a new one on `address`
// (open_listening_socket, which throws as described there; empty: all IPv4
// interfaces).
Socket take_listening_socket(std::uint64_t port, const std::string& address = {});

// Closes the inherited sockets no port took: ports the new configuration
// no longer has.
void close_untaken_inherited_sockets();

}  // namespace tolvar
