#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "server/socket.hpp"
#include "server/transport.hpp"
#include "utils/response.hpp"

namespace tolvar {

// Turns the bytes received for one request and the default port into the
// response (handle_request in the server; stubs in tests).
using RequestHandler =
    std::function<Response(std::string_view bytes, std::string_view default_port)>;

// Where the head ends in `bytes`: the offset just after the first line after
// the request line that is empty or holds only CR (the end of "\n\n" or
// "\n\r\n"). The text before `search_from` - 2 is known to hold no end of
// head, so a caller that reads in pieces scans each byte about once.
std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t search_from = 0);

// Serves one connection: reads the request head into a buffer of
// max_head_bytes until it is complete, the buffer is full or the peer closes,
// all before `deadline`; hands exactly the bytes received to `handler`; writes
// head and body; and, when input is still pending, half-closes and drains
// for a bounded time so the client's reset cannot destroy the response. Logs
// only "Write content successfull" (debug) and "Could not write buffer!"
// (warning, body not written), plus debug lines about the connection.
void serve_connection(Transport& transport, std::string_view default_port, Deadline deadline,
                      const RequestHandler& handler);

// One accepted plain connection: served with handle_request and the default
// port "80", head deadline counted from now; closed before returning.
void handle_connection(Socket connection);

}  // namespace tolvar
