/*
 * Checks which texts count as literal IP addresses and how socket addresses turn back into text.
 * The first test puts each text through both the yes-or-no check and the conversion, which must
 * agree. The second converts literals and compares the text made from the result.
 */
#include "lib/listen_address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

namespace tolvar {
namespace {

using namespace std::string_literals;

struct Case {
  std::string name;
  std::string text;
  bool literal;
  int family;  // of the listen address, when literal
};

TEST(ListenAddress, OnlyLiteralAddressesAreTaken) {
  // The s suffix keeps all five bytes of the NUL row; a parser that stopped at the NUL would see a
  // good "::1". An IPv4 address inside IPv6 stays AF_INET6 here, though address_text shows it as
  // plain IPv4.
  const Case cases[] = {
      {"every IPv4 interface", "0.0.0.0", true, AF_INET},
      {"IPv4 loopback", "127.0.0.1", true, AF_INET},
      {"every IPv6 interface", "::", true, AF_INET6},
      {"IPv6 loopback", "::1", true, AF_INET6},
      {"IPv6 written out", "2001:0db8:0000:0000:0000:0000:0000:0001", true, AF_INET6},
      {"IPv4 inside IPv6", "::ffff:192.0.2.1", true, AF_INET6},
      {"a name", "localhost", false, 0},
      {"brackets", "[::1]", false, 0},
      {"with a port", "127.0.0.1:80", false, 0},
      {"with a zone", "fe80::1%lo", false, 0},
      {"short IPv4", "127.1", false, 0},
      {"IPv4 octet too large", "256.0.0.1", false, 0},
      {"surrounding space", " ::1", false, 0},
      {"empty", "", false, 0},
      {"a NUL inside", "::1\0x"s, false, 0},
      {"longer than any address", std::string(100, '1'), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_literal_address(c.text), c.literal);
    const auto address = listen_address(c.text, 8080);
    // Ends the test on a disagreement, since the lines below need an address.
    ASSERT_EQ(address.has_value(), c.literal);
    if (!address) continue;
    EXPECT_EQ(address->family(), c.family);
    // The family decides which struct the bytes are read as; in both the port is in network byte
    // order.
    const auto* port = c.family == AF_INET
                           ? &reinterpret_cast<const sockaddr_in*>(address->get())->sin_port
                           : &reinterpret_cast<const sockaddr_in6*>(address->get())->sin6_port;
    EXPECT_EQ(ntohs(*port), 8080);
  }
}

TEST(ListenAddress, ClientAddressesAsText) {
  const struct {
    std::string name;
    std::string literal;
    std::string expected;
  } cases[] = {
      {"IPv4", "192.0.2.7", "192.0.2.7"},
      {"IPv6 shortened", "2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"IPv4 through a dual-stack socket", "::ffff:192.0.2.7", "192.0.2.7"},
      {"IPv6 loopback", "::1", "::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is dereferenced unchecked, so each row must hold a literal that converts.
    EXPECT_EQ(address_text(*listen_address(c.literal, 1)), c.expected);
  }
  EXPECT_EQ(address_text(SocketAddress{}), "-");
}

}  // namespace
}  // namespace tolvar
