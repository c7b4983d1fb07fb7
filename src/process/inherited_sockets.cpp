/*
 * Passes listening sockets from one process to the next through an environment variable of
 * "port:descriptor" pairs. adopt_inherited_sockets moves them into a process-wide store behind a
 * mutex, take_listening_socket hands out a port's socket or opens a new one, and
 * close_untaken_inherited_sockets drops the rest. Adoption therefore has to come before the first
 * take, and the closing after the last.
 */
#include "process/inherited_sockets.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/listen_address.hpp"
#include "log/log.hpp"

namespace tolvar {

namespace {

// The whole text must be a number that fits the type: "", "80x", "+80" and out-of-range values all
// give nullopt.
template <class Number>
std::optional<Number> decimal(std::string_view text) {
  Number value{};
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Sockets adopted but not yet claimed, by port. Each entry owns its descriptor.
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
  // This also fails for a descriptor that is closed or is no socket, so a stale number is turned
  // away.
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

// The address `fd` is bound to, or nullopt.
std::optional<SocketAddress> bound_address(int fd) {
  SocketAddress address;
  address.length = sizeof address.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length) != 0) {
    return std::nullopt;
  }
  return address;
}

}  // namespace

bool listens_as(int fd, std::uint64_t port, const std::string& address) {
  // The range check precedes the narrowing to 16 bits below, where 65616 would turn into 80.
  if (port > 65535 || !listens_on(fd, port)) return false;
  const std::optional<SocketAddress> wanted =
      listen_address(address.empty() ? "0.0.0.0" : address, static_cast<std::uint16_t>(port));
  const std::optional<SocketAddress> bound = bound_address(fd);
  if (!wanted || !bound || wanted->family() != bound->family()) return false;
  if (bound->family() == AF_INET) {
    const auto& have = reinterpret_cast<const sockaddr_in&>(bound->storage);
    const auto& want = reinterpret_cast<const sockaddr_in&>(wanted->storage);
    return have.sin_addr.s_addr == want.sin_addr.s_addr;
  }
  const auto& have = reinterpret_cast<const sockaddr_in6&>(bound->storage);
  const auto& want = reinterpret_cast<const sockaddr_in6&>(wanted->storage);
  if (std::memcmp(&have.sin6_addr, &want.sin6_addr, sizeof have.sin6_addr) != 0) return false;
  // "::" is dual-stack and every other address IPv6 only (see
  // open_listening_socket): a socket set otherwise listens elsewhere.
  int v6_only = 0;
  socklen_t size = sizeof v6_only;
  if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, &size) != 0) return false;
  // For "::" the option must be off, for an address such as "::1" it must be on.
  return (v6_only != 0) == !IN6_IS_ADDR_UNSPECIFIED(&want.sin6_addr);
}

std::optional<std::map<std::uint64_t, int>> parse_inherited_sockets(std::string_view text) {
  std::map<std::uint64_t, int> sockets;
  if (text.empty()) return sockets;
  // "80:3,443:5" gives 80 to 3 and 443 to 5. One bad entry rejects the whole text, as does a
  // trailing comma, which leaves an empty entry without a colon. Descriptors 0 to 2 are the
  // standard streams and are refused.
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

std::string format_inherited_sockets(const std::map<std::uint64_t, int>& sockets) {
  std::string text;
  // The map is ordered, so ports come out ascending, in the form parse_inherited_sockets reads.
  for (const auto& [port, fd] : sockets) {
    if (!text.empty()) text += ',';
    text += std::to_string(port) + ':' + std::to_string(fd);
  }
  return text;
}

void adopt_inherited_sockets() {
  const char* value = std::getenv(inherited_sockets_variable);
  if (value == nullptr) return;
  // Parsed before the variable is removed, since `value` points into the environment. The removal
  // happens even for a malformed value, so child processes do not see the list. No other thread
  // may be using the environment meanwhile.
  const auto parsed = parse_inherited_sockets(value);
  ::unsetenv(inherited_sockets_variable);
  if (!parsed) return;
  Inherited& kept = inherited();
  const std::lock_guard lock(kept.mutex);
  for (const auto& [port, fd] : *parsed) {
    // A descriptor that fails the check is left open, as its number may belong to something else.
    // An adopted one gets close-on-exec, so programs started later do not hold the port.
    if (!listens_on(fd, port)) continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    kept.sockets.insert_or_assign(port, Socket(fd));
  }
}

Socket take_listening_socket(std::uint64_t port, const std::string& address) {
  Socket socket;
  {
    // The lock covers only the lookup; opening a socket happens outside it. The entry leaves the
    // store with its socket, so a second take for the same port opens a new one.
    Inherited& kept = inherited();
    const std::lock_guard lock(kept.mutex);
    const auto found = kept.sockets.find(port);
    if (found != kept.sockets.end()) {
      socket = std::move(found->second);
      kept.sockets.erase(found);
    }
  }
  if (!socket) return open_listening_socket(port, address);
  if (listens_as(socket.get(), port, address)) return socket;
  // The old process serves the old address until it drains and then closes
  // its descriptor of the socket; this one's goes now.
  const std::optional<SocketAddress> old = bound_address(socket.get());
  // The inherited socket stays open during this call, which is given its descriptor, and is
  // released when this function returns.
  Socket opened = open_listening_socket_beside(port, address, socket.get());
  const std::optional<SocketAddress> now = bound_address(opened.get());
  log_info([&] {
    return "Port " + std::to_string(port) + ": listen address changed from " +
           (old ? address_text(*old) : "-") + " to " + (now ? address_text(*now) : "-") +
           ", new socket opened";
  });
  return opened;
}

void close_untaken_inherited_sockets() {
  Inherited& kept = inherited();
  const std::lock_guard lock(kept.mutex);
  kept.sockets.clear();
}

}  // namespace tolvar
