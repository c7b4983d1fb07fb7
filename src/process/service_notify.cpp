/*
 * Sends one state text to the service manager's datagram socket, building the Unix address from
 * the environment on each call.
 */
#include "process/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/file_descriptor.hpp"

namespace tolvar {

bool notify_service_manager(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return true;
  const std::string_view path(name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // At least one character must follow the "/" or "@", and one byte of sun_path stays zero to end
  // a path.
  if (path.size() < 2 || path.size() > sizeof(address.sun_path) - 1) return false;
  if (path[0] != '/' && path[0] != '@') return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  // An abstract name starts with a zero byte, written "@" in the variable.
  if (path[0] == '@') address.sun_path[0] = '\0';
  // The length covers just the bytes of the name, since in an abstract name trailing zero bytes
  // would count as part of it. "@ab" gives the offset of sun_path plus 3.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  const FileDescriptor socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return false;
  const ssize_t sent = ::sendto(socket.get(), state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace tolvar
