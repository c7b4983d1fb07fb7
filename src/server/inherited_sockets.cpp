/*
 * Hands listening sockets from one process to the next through an environment variable. At
 * start-up the value is parsed, and descriptors that prove to listen on their stated port go into
 * a table shared under a mutex. Each port then takes its socket out of that table or opens a new
 * one. What remains can be closed once the ports have taken theirs.
 */
#include "server/inherited_sockets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>

namespace tolvar {

namespace {

// The whole text must be the number: "80x", "+80" and values too large for Number give nullopt. A
// signed Number accepts a minus, so callers check the range.
template <class Number>
std::optional<Number> decimal(std::string_view text) {
  Number value{};
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Inherited {
  std::mutex mutex;
  std::map<std::uint64_t, Socket> sockets;
};

Inherited& inherited() {
  static Inherited kept;
  return kept;
}

// Whether `fd` is a TCP socket listening on `port`.
bool listens_on(int fd, std::uint64_t port) {
  int listening = 0;
  socklen_t size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
    return false;
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  if (address.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == port;
  }
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port) == port;
  }
  return false;
}

}  // namespace

// Empty text is valid and gives an empty map. A trailing comma is not: after "8080:5," an empty
// entry without ":" remains.
std::optional<std::map<std::uint64_t, int>> parse_inherited_sockets(std::string_view text) {
  std::map<std::uint64_t, int> sockets;
  if (text.empty()) return sockets;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    const std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = decimal<std::uint64_t>(entry.substr(0, colon));
    const auto fd = decimal<int>(entry.substr(colon + 1));
    if (!port || !fd || *port > 65535 || *fd < 3) return std::nullopt;
    if (!sockets.emplace(*port, *fd).second) return std::nullopt;
    if (comma == std::string_view::npos) return sockets;
    text.remove_prefix(comma + 1);
  }
}

// Entries come out in ascending port order, the order of the map.
std::string format_inherited_sockets(const std::map<std::uint64_t, int>& sockets) {
  std::string text;
  for (const auto& [port, fd] : sockets) {
    if (!text.empty()) text += ',';
    text += std::to_string(port) + ':' + std::to_string(fd);
  }
  return text;
}

void adopt_inherited_sockets() {
  const char* value = std::getenv(inherited_sockets_variable);
  if (value == nullptr) return;
  // Parsed before the variable is removed, because value points into the environment.
  const auto parsed = parse_inherited_sockets(value);
  ::unsetenv(inherited_sockets_variable);
  if (!parsed) return;
  Inherited& kept = inherited();
  const std::lock_guard lock(kept.mutex);
  for (const auto& [port, fd] : *parsed) {
    // The number is only a claim by the environment; without this check the process could take
    // over, and later close, a descriptor that serves something else.
    if (!listens_on(fd, port)) continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    kept.sockets.insert_or_assign(port, Socket(fd));
  }
}

// An inherited socket can be taken once; a second call for the same port opens a new one. The lock
// is released before opening.
Socket take_listening_socket(std::uint64_t port, const std::string& address) {
  {
    Inherited& kept = inherited();
    const std::lock_guard lock(kept.mutex);
    const auto found = kept.sockets.find(port);
    if (found != kept.sockets.end()) {
      // Moved out before the erase, which would otherwise destroy the Socket still holding the
      // descriptor.
      Socket socket = std::move(found->second);
      kept.sockets.erase(found);
      return socket;
    }
  }
  return open_listening_socket(port, address);
}

// To be called after the ports have taken their sockets; a port that asks later gets a newly
// opened one.
void close_untaken_inherited_sockets() {
  Inherited& kept = inherited();
  const std::lock_guard lock(kept.mutex);
  kept.sockets.clear();
}

}  // namespace tolvar
