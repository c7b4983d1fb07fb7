#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvar {

// Where the bytes received so far stand as a PROXY protocol header.
enum class ProxyHeaderStatus {
  complete,    // a whole, valid header: `length` bytes of it
  incomplete,  // every byte so far can begin a valid header: more must come
  invalid,     // these bytes can never be a valid header
};

struct ProxyHeader {
  ProxyHeaderStatus status = ProxyHeaderStatus::incomplete;
  std::size_t length = 0;
  // The client's address as text ("192.0.2.1", "2001:db8::1"); empty when
  // the header names none (version 1 UNKNOWN, version 2 LOCAL, UNSPEC or a
  // UNIX socket): the connection's own peer address stands.
  std::string client;
};

// Reads a PROXY protocol header, version 1 (text: "PROXY TCP4|TCP6|UNKNOWN
// ...\r\n", at most max_proxy_v1_bytes) or version 2 (binary: the 12-byte
// signature, version 2 with command LOCAL or PROXY, family UNSPEC, TCP over
// IPv4 or IPv6, or a UNIX stream socket, and a length within
// max_proxy_header_bytes in all), from the start of `bytes`. Bytes after a
// complete header are not looked at.
ProxyHeader parse_proxy_header(std::string_view bytes);

}  // namespace tolvar
