/*
 * Converts literal IPv4 and IPv6 text to socket addresses and back, with no name lookup. Incoming
 * text is first copied into a bounded, terminated buffer, then parsed as IPv4 and, if that fails,
 * as IPv6, so the check and the conversion accept the same texts. The way back goes by the family
 * and length stored in the address.
 */
#include "lib/listen_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace tolvar {

namespace {

// inet_pton needs a terminated string; no literal address is longer.
constexpr std::size_t longest_literal = INET6_ADDRSTRLEN;

bool terminated_copy(std::string_view text, char (&buffer)[longest_literal + 1]) {
  // The buffer has one byte more than the longest accepted text, which leaves room for the
  // terminator.
  if (text.empty() || text.size() > longest_literal) return false;
  // inet_pton stops at the first NUL, so "::1" followed by a NUL and other bytes would otherwise
  // pass as "::1".
  if (text.find('\0') != std::string_view::npos) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

}  // namespace

bool is_literal_address(std::string_view text) {
  char buffer[longest_literal + 1];
  if (!terminated_copy(text, buffer)) return false;
  in6_addr scratch{};
  return ::inet_pton(AF_INET, buffer, &scratch) == 1 ||
         ::inet_pton(AF_INET6, buffer, &scratch) == 1;
}

std::optional<SocketAddress> listen_address(std::string_view text, std::uint16_t port) {
  char buffer[longest_literal + 1];
  if (!terminated_copy(text, buffer)) return std::nullopt;
  SocketAddress address;
  auto* const v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (::inet_pton(AF_INET, buffer, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    return address;
  }
  // The IPv6 attempt starts from zeros, so the flow and scope fields of a returned address are
  // zero.
  address.storage = {};
  auto* const v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  if (::inet_pton(AF_INET6, buffer, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  return std::nullopt;
}

std::string address_text(const SocketAddress& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  // The length is tested as well as the family, so a fresh address of length 0 ends at the dash.
  if (address.family() == AF_INET && address.length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    if (::inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer) != nullptr) return buffer;
  } else if (address.family() == AF_INET6 && address.length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      // A dual-stack socket's IPv4 client, shown as log analysers expect.
      if (::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], buffer, sizeof buffer) != nullptr) {
        return buffer;
      }
    } else if (::inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer) != nullptr) {
      return buffer;
    }
  }
  return "-";
}

std::string address_for_port(std::string_view literal) {
  // Only the colon is looked for; the text is not checked to be an address.
  if (literal.find(':') != std::string_view::npos) return "[" + std::string(literal) + "]";
  return std::string(literal);
}

}  // namespace tolvar
