/*
 * Decides from the first bytes of a connection whether they form a PROXY header, and whose address
 * it carries. parse_proxy_header picks the version by its opening bytes and hands over to parse_v1
 * or parse_v2 once that opening is whole. Nothing is remembered between calls: after incomplete,
 * the caller passes the same bytes again from the start with more behind them.
 */
#include "net/proxy_header.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "lib/limits.hpp"

namespace tolvar {

namespace {

constexpr std::string_view v1_prefix = "PROXY ";
// The length is given because the signature holds a NUL; measured as a C string it would end after
// four bytes.
constexpr std::string_view v2_signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t v2_fixed_bytes = 16;

ProxyHeader invalid() {
  return {ProxyHeaderStatus::invalid, 0, {}};
}
ProxyHeader incomplete() {
  return {ProxyHeaderStatus::incomplete, 0, {}};
}

// Whether `bytes` and `expected` agree on their common length.
bool agrees_with(std::string_view bytes, std::string_view expected) {
  // Comparing only the common length lets a beginning count as agreement: "PRO" agrees with "PROXY
  // ", and so does a whole line.
  const std::size_t common = std::min(bytes.size(), expected.size());
  return bytes.substr(0, common) == expected.substr(0, common);
}

// The fields of a version 1 line, split at single spaces.
std::optional<std::array<std::string_view, 5>> split_fields(std::string_view text) {
  std::array<std::string_view, 5> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t space = text.find(' ');
    // A space must be missing at the last field and nowhere else. Four fields fail at i = 3, where
    // no space is left, and a sixth fails at i = 4, where one still follows.
    if ((space == std::string_view::npos) != (i + 1 == fields.size())) return std::nullopt;
    fields[i] = text.substr(0, space);
    if (fields[i].empty()) return std::nullopt;
    if (space != std::string_view::npos) text.remove_prefix(space + 1);
  }
  return fields;
}

bool is_port(std::string_view text) {
  // Five digits at most keep the value within 99999, so the sum below cannot overflow.
  if (text.empty() || text.size() > 5) return false;
  // One spelling per number: "0" passes, "080" does not.
  if (text.size() > 1 && text.front() == '0') return false;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value <= 65535;
}

// The address text when it is a literal of `family`, as inet_ntop writes it.
std::optional<std::string> address_of(std::string_view text, int family) {
  char buffer[INET6_ADDRSTRLEN + 1] = {};
  // inet_pton reads up to a NUL, so at least one zero byte of the buffer must stay behind the
  // text.
  if (text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  std::array<unsigned char, sizeof(in6_addr)> binary{};
  if (::inet_pton(family, buffer, binary.data()) != 1) return std::nullopt;
  // Writing the binary form back gives one spelling per address: "2001:DB8:0:0::1" becomes
  // "2001:db8::1".
  char shown[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, binary.data(), shown, sizeof shown) == nullptr) return std::nullopt;
  return std::string(shown);
}

ProxyHeader parse_v1(std::string_view bytes) {
  const std::size_t end = bytes.substr(0, max_proxy_v1_bytes).find("\r\n");
  if (end == std::string_view::npos) {
    // A bare CR or LF inside the line can never become its end.
    const std::string_view seen = bytes.substr(0, max_proxy_v1_bytes);
    const std::size_t lf = seen.find('\n');
    const std::size_t cr = seen.find('\r');
    if (lf != std::string_view::npos) return invalid();
    // A CR as the last byte seen may still be the first half of the line's end, so only one with a
    // byte after it is refused.
    if (cr != std::string_view::npos && cr + 1 < seen.size()) return invalid();
    return bytes.size() >= max_proxy_v1_bytes ? invalid() : incomplete();
  }
  // The caller has matched the whole prefix, which holds no CR, so `end` is at least its size and
  // the subtraction cannot wrap.
  const std::string_view line = bytes.substr(v1_prefix.size(), end - v1_prefix.size());
  const std::size_t length = end + 2;
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) {
    return {ProxyHeaderStatus::complete, length, {}};
  }
  const auto fields = split_fields(line);
  if (!fields) return invalid();
  const auto& [protocol, source, destination, source_port, destination_port] = *fields;
  int family = 0;
  if (protocol == "TCP4") {
    family = AF_INET;
  } else if (protocol == "TCP6") {
    family = AF_INET6;
  } else {
    return invalid();
  }
  std::optional<std::string> client = address_of(source, family);
  if (!client || !address_of(destination, family) || !is_port(source_port) ||
      !is_port(destination_port)) {
    return invalid();
  }
  return {ProxyHeaderStatus::complete, length, std::move(*client)};
}

ProxyHeader parse_v2(std::string_view bytes) {
  if (bytes.size() < v2_fixed_bytes) return incomplete();
  // char may be signed; without the cast a byte of 0x80 or more would turn negative and spoil the
  // shifts and comparisons.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned version = byte(12) >> 4;
  const unsigned command = byte(12) & 0x0f;
  if (version != 2 || command > 1) return invalid();
  // The length is big-endian and counts only what follows the fixed part: 0x00 0x0c is 12, which
  // makes a header of 28 bytes.
  const std::size_t address_bytes = (std::size_t{byte(14)} << 8) | byte(15);
  const std::size_t length = v2_fixed_bytes + address_bytes;
  // Refused before the rest is awaited, so an oversized header never keeps the caller collecting
  // bytes.
  if (length > max_proxy_header_bytes) return invalid();
  std::size_t needed = 0;
  int family = 0;
  switch (byte(13)) {
    case 0x00:  // UNSPEC
      break;
    case 0x11:  // TCP over IPv4
      // Two addresses of 4 bytes and two ports of 2; for IPv6 the addresses take 16 each, which
      // makes 36.
      needed = 12;
      family = AF_INET;
      break;
    case 0x21:  // TCP over IPv6
      needed = 36;
      family = AF_INET6;
      break;
    case 0x31:  // UNIX stream
      needed = 216;
      break;
    default:
      return invalid();
  }
  // Only too few bytes are an error. Extra ones after the addresses are skipped, as `length`
  // covers them.
  if (address_bytes < needed) return invalid();
  if (bytes.size() < length) return incomplete();
  const bool local = command == 0;
  if (local || family == 0) return {ProxyHeaderStatus::complete, length, {}};
  char shown[INET6_ADDRSTRLEN] = {};
  // The source address comes first in the block, already in the network byte order inet_ntop
  // expects.
  if (::inet_ntop(family, bytes.data() + v2_fixed_bytes, shown, sizeof shown) == nullptr) {
    return invalid();
  }
  return {ProxyHeaderStatus::complete, length, shown};
}

}  // namespace

ProxyHeader parse_proxy_header(std::string_view bytes) {
  // Empty input would agree with both openings below. With one byte or more at most one can match,
  // since they start with different characters.
  if (bytes.empty()) return incomplete();
  if (agrees_with(bytes, v2_signature)) {
    if (bytes.size() < v2_signature.size()) return incomplete();
    return parse_v2(bytes);
  }
  if (agrees_with(bytes, v1_prefix)) {
    if (bytes.size() < v1_prefix.size()) return incomplete();
    return parse_v1(bytes);
  }
  return invalid();
}

}  // namespace tolvar
