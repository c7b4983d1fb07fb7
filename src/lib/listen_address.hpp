#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvar {

// Whether `text` is a literal IPv4 address in dotted decimal ("127.0.0.1")
// or a literal IPv6 address ("::", "::1", "2001:db8::5"), with nothing else
// around it (no brackets, no port, no zone, no name).
bool is_literal_address(std::string_view text);

// A socket address to bind or one a connection came from.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
};

// The address to listen on for a literal address and a port; nullopt when
// `text` is not a literal address.
std::optional<SocketAddress> listen_address(std::string_view text, std::uint16_t port);

// The address as text, without its port: "127.0.0.1", "::1"; an IPv4
// address reached through an IPv6 socket ("::ffff:10.0.0.1") as the IPv4
// address it is; "-" for anything else (a connection with no address known).
std::string address_text(const SocketAddress& address);

// The bracketed form for messages with a port: "[::1]" for IPv6, the text
// itself for IPv4.
std::string address_for_port(std::string_view literal);

}  // namespace tolvar
