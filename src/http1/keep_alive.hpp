#pragma once

#include <cstdint>

#include "connection/keeping.hpp"
#include "http/request.hpp"

namespace tolvar {

// Whether a request, as its head was read, lets the connection carry a next
// request: HTTP/1.1 unless a Connection
// field says "close", HTTP/1.0 only when one says "keep-alive" (and none
// "close"); tokens in any letter case, in one or several lines. A head that
// announces a body (a Content-Length other than 0, any Transfer-Encoding)
// never does: its body must not be read as the next request. Neither does a
// head with a line the server does not frame exactly the way any proxy in
// front of it would (a folded line, a line without a colon, a name that is
// not a token, a NUL or a bare CR).
bool request_allows_keep_alive(const Request& request);

// What the connection does after the answer of status `status` to `request`:
// kept when the policy is on, the head was complete (`framed`), the request
// allows it, the answer is not a 400 and this is not the connection's last
// allowed answer (`answered` counts the answers before this one).
Persistence decide_persistence(const KeepAlivePolicy& policy, const Request& request, bool framed,
                               std::uint16_t status, std::uint64_t answered);

}  // namespace tolvar
