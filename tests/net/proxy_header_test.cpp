/*
 * Feeds parse_proxy_header text (version 1) and binary (version 2) headers and checks the status,
 * the header's length and the client address it returns. One test runs a table of whole, cut and
 * malformed inputs; the other cuts valid headers at each byte, as a slow connection would. The
 * helpers build binary headers from separate parts, so a declared length can disagree with the
 * bytes that follow it.
 */
#include "net/proxy_header.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lib/limits.hpp"

namespace tolvar {
namespace {

using namespace std::string_literals;

// The s suffix keeps all 12 bytes; built from a plain character pointer, the string would end at
// the zero byte after the first four.
const std::string v2_signature = "\r\n\r\n\0\r\nQUIT\n"s;

// A version 2 header: signature, version/command byte, family byte, the
// given length and then `block` (which may be shorter or longer than it).
std::string v2(std::uint8_t version_command, std::uint8_t family, std::uint16_t length,
               const std::string& block) {
  std::string header = v2_signature;
  header += static_cast<char>(version_command);
  header += static_cast<char>(family);
  // The length goes high byte first: 216 becomes 0x00 0xd8. Signature, two single bytes and length
  // make a fixed part of 16 bytes, so a complete header is 16 + length long.
  header += static_cast<char>(length >> 8);
  header += static_cast<char>(length & 0xff);
  // Nothing ties the block to the length: length 12 with a block of 5 bytes gives 21 of the 28
  // bytes promised, a truncated header.
  return header + block;
}

// Takes int because a constant such as 0xb3 would be a narrowing error in a list of signed char.
// Zero bytes are kept.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int value : values) out += static_cast<char>(value);
  return out;
}

// 12 bytes that begin with the client's address, expected back as 192.0.2.7. With the fixed part
// the header has 28 bytes; the IPv6 block has 36 and gives 52.
const std::string v4_block = bytes({192, 0, 2, 7, 10, 0, 0, 1, 0x15, 0xb3, 0x1f, 0x90});
const std::string v6_block =
    bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    1,    0x20, 0x01,
           0x0d, 0xb8, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x15, 0xb3, 0x1f, 0x90});

struct Case {
  std::string name;
  std::string input;
  ProxyHeaderStatus status;
  std::size_t length;  // when complete
  std::string client;  // when complete
};

const std::string v1_tcp4 = "PROXY TCP4 192.0.2.7 10.0.0.1 5555 80\r\n";
const std::string v1_tcp6 = "PROXY TCP6 2001:db8::1 2001:db8::2 5555 443\r\n";
// Exactly 107 bytes: 14 up to the first address, 39 + 1 + 39 for the addresses, 12 for the ports
// with their spaces, and CR LF.
const std::string v1_longest =
    "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
    "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";

TEST(ProxyHeader, ValidAndMalformedHeaders) {
  using enum ProxyHeaderStatus;
  const std::string tlv = bytes({0x01, 0x00, 0x02, 'h', '2'});  // ALPN "h2"
  // Incomplete means that more bytes could still make the input valid; invalid means that none
  // could. So "PROX" waits while "X" is refused, and a line of 111 bytes without CR LF is refused
  // at once. In version 2 the declared length is judged before the bytes are awaited: one that
  // makes the header a single byte longer than max_proxy_header_bytes is invalid although only 12
  // bytes follow, and length 11 is too short for IPv4 although 12 bytes are there. LOCAL skips its
  // addresses but still counts them in the length.
  const Case cases[] = {
      // Version 1.
      {"v1 TCP4", v1_tcp4, complete, v1_tcp4.size(), "192.0.2.7"},
      {"v1 TCP4, the request after it is not read", v1_tcp4 + "GET / HTTP/1.1\r\n\r\n", complete,
       v1_tcp4.size(), "192.0.2.7"},
      {"v1 TCP6", v1_tcp6, complete, v1_tcp6.size(), "2001:db8::1"},
      {"v1 TCP6 written long is shown short", "PROXY TCP6 2001:0db8:0:0:0:0:0:0001 ::2 1 2\r\n",
       complete, 45, "2001:db8::1"},
      {"v1 longest line (107 bytes)", v1_longest, complete, 107, ""},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", complete, 15, ""},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN 1.2.3.4 5.6.7.8 1 2\r\n", complete, 35, ""},
      {"v1 truncated in the signature", "PROX", incomplete, 0, ""},
      {"v1 truncated in the addresses", "PROXY TCP4 192.0.2.7 10.0", incomplete, 0, ""},
      {"v1 truncated before LF", v1_tcp4.substr(0, v1_tcp4.size() - 1), incomplete, 0, ""},
      {"v1 without CR LF in 107 bytes", "PROXY TCP4 " + std::string(100, '1'), invalid, 0, ""},
      {"v1 longer than 107 bytes", "PROXY TCP6 " + std::string(96, 'f') + " 1 1 1\r\n", invalid, 0,
       ""},
      {"v1 bare LF", "PROXY TCP4 192.0.2.7 10.0.0.1 5555 80\n", invalid, 0, ""},
      {"v1 CR not followed by LF", "PROXY TCP4 1.2.3.4\rx", invalid, 0, ""},
      {"v1 lower-case signature", "proxy TCP4 192.0.2.7 10.0.0.1 5555 80\r\n", invalid, 0, ""},
      {"v1 unknown family", "PROXY UDP4 192.0.2.7 10.0.0.1 5555 80\r\n", invalid, 0, ""},
      {"v1 IPv6 under TCP4", "PROXY TCP4 ::1 ::2 5555 80\r\n", invalid, 0, ""},
      {"v1 IPv4 under TCP6", "PROXY TCP6 1.2.3.4 5.6.7.8 5555 80\r\n", invalid, 0, ""},
      {"v1 a name, not an address", "PROXY TCP4 example.org 10.0.0.1 5555 80\r\n", invalid, 0, ""},
      {"v1 port above 65535", "PROXY TCP4 192.0.2.7 10.0.0.1 65536 80\r\n", invalid, 0, ""},
      {"v1 port with a leading zero", "PROXY TCP4 192.0.2.7 10.0.0.1 0080 80\r\n", invalid, 0, ""},
      {"v1 port missing", "PROXY TCP4 192.0.2.7 10.0.0.1 5555\r\n", invalid, 0, ""},
      {"v1 a field too many", "PROXY TCP4 192.0.2.7 10.0.0.1 5555 80 9\r\n", invalid, 0, ""},
      {"v1 two spaces", "PROXY TCP4  192.0.2.7 10.0.0.1 5555 80\r\n", invalid, 0, ""},
      // Version 2.
      {"v2 TCP4", v2(0x21, 0x11, 12, v4_block), complete, 28, "192.0.2.7"},
      {"v2 TCP6", v2(0x21, 0x21, 36, v6_block), complete, 52, "2001:db8::1"},
      {"v2 TCP4 with a TLV", v2(0x21, 0x11, 17, v4_block + tlv), complete, 33, "192.0.2.7"},
      {"v2 TCP4, the request after it is not read", v2(0x21, 0x11, 12, v4_block) + "GET /",
       complete, 28, "192.0.2.7"},
      {"v2 LOCAL (a balancer's health check)", v2(0x20, 0x00, 0, ""), complete, 16, ""},
      {"v2 LOCAL with addresses", v2(0x20, 0x11, 12, v4_block), complete, 28, ""},
      {"v2 UNSPEC", v2(0x21, 0x00, 0, ""), complete, 16, ""},
      {"v2 UNIX stream", v2(0x21, 0x31, 216, std::string(216, 'u')), complete, 232, ""},
      {"v2 longest length taken",
       v2(0x21, 0x11, max_proxy_header_bytes - 16,
          v4_block + std::string(max_proxy_header_bytes - 28, '\0')),
       complete, max_proxy_header_bytes, "192.0.2.7"},
      {"v2 truncated in the signature", v2_signature.substr(0, 7), incomplete, 0, ""},
      {"v2 truncated in the fixed part", v2(0x21, 0x11, 12, "").substr(0, 14), incomplete, 0, ""},
      {"v2 truncated in the addresses", v2(0x21, 0x11, 12, v4_block.substr(0, 5)), incomplete, 0,
       ""},
      {"v2 truncated in a TLV", v2(0x21, 0x11, 17, v4_block + tlv.substr(0, 2)), incomplete, 0, ""},
      {"v2 wrong signature", "\r\n\r\n\0\r\nQUIZ\n\x21\x11\x00\x0c"s + v4_block, invalid, 0, ""},
      {"v2 version 1 in the binary form", v2(0x11, 0x11, 12, v4_block), invalid, 0, ""},
      {"v2 version 3", v2(0x31, 0x11, 12, v4_block), invalid, 0, ""},
      {"v2 unknown command", v2(0x22, 0x11, 12, v4_block), invalid, 0, ""},
      {"v2 unknown family", v2(0x21, 0x41, 12, v4_block), invalid, 0, ""},
      {"v2 UDP over IPv4", v2(0x21, 0x12, 12, v4_block), invalid, 0, ""},
      {"v2 unknown transport", v2(0x21, 0x13, 12, v4_block), invalid, 0, ""},
      {"v2 length shorter than the IPv4 block", v2(0x21, 0x11, 11, v4_block), invalid, 0, ""},
      {"v2 length shorter than the IPv6 block", v2(0x21, 0x21, 12, v6_block), invalid, 0, ""},
      {"v2 oversized length", v2(0x21, 0x11, max_proxy_header_bytes - 15, v4_block), invalid, 0,
       ""},
      {"v2 largest length", v2(0x21, 0x11, 0xffff, v4_block), invalid, 0, ""},
      // Neither.
      {"nothing yet", "", incomplete, 0, ""},
      {"a plain request", "GET / HTTP/1.1\r\n\r\n", invalid, 0, ""},
      {"a TLS ClientHello", bytes({0x16, 0x03, 0x01, 0x02, 0x00}), invalid, 0, ""},
      {"one wrong first byte", "X", invalid, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyHeader header = parse_proxy_header(c.input);
    EXPECT_EQ(header.status, c.status);
    if (c.status == complete) {
      EXPECT_EQ(header.length, c.length);
      EXPECT_EQ(header.client, c.client);
    }
  }
}

// The loop reads a header as it comes, in pieces of any size: every proper
// prefix of a valid header is incomplete, never invalid or complete too
// early, and the whole is complete.
TEST(ProxyHeader, HeaderSplitAcrossSegments) {
  const std::string headers[] = {v1_tcp4,
                                 v1_tcp6,
                                 v1_longest,
                                 "PROXY UNKNOWN\r\n",
                                 v2(0x21, 0x11, 12, v4_block),
                                 v2(0x21, 0x21, 36, v6_block),
                                 v2(0x20, 0x00, 0, "")};
  for (const std::string& header : headers) {
    SCOPED_TRACE(header);
    // Starts at the empty prefix and stops one byte short of the end. Calling a prefix invalid
    // would refuse a client whose header merely came in pieces; calling it complete too early
    // would leave header bytes to be taken for the request.
    for (std::size_t cut = 0; cut < header.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(parse_proxy_header(header.substr(0, cut)).status, ProxyHeaderStatus::incomplete);
    }
    // Without this check a parser that answered incomplete to everything would pass the loop
    // above.
    const ProxyHeader whole = parse_proxy_header(header);
    EXPECT_EQ(whole.status, ProxyHeaderStatus::complete);
    EXPECT_EQ(whole.length, header.size());
  }
}

}  // namespace
}  // namespace tolvar
