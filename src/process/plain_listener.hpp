#pragma once

#include <cstdint>
#include <string>

namespace tolvar {

// The listener job of a plain port: logs "Listening on normal port: " with
// the port text, converts the text (an optional "+" and decimal digits) and
// runs the plain listener. Returns only when the listener could not start or
// ended; the reason has then been written to standard error, naming the port.
void run_plain_listener_job(std::string port_text);

// The listener of one plain port: opens the port (open_port_socket) and
// serves it with its event loop and pool of connection workers, answering
// with handle_request, the default port "80" and `port_text`. Does not return
// while it serves; throws when the port cannot be opened (std::invalid_argument
// for a number above 65535, std::system_error otherwise; the text names the
// port) or its listening socket fails.
void run_server(std::uint64_t port, const std::string& port_text);

}  // namespace tolvar
