#pragma once

#include <cstdint>
#include <string>

namespace tolvar {

// The listener job of a TLS port: logs "Listening on ssl port: " with the
// port text, converts the text (an optional "+" and decimal digits) and runs
// the TLS listener. Returns only when the listener could not start or ended;
// the reason has then been written to standard error, naming the port.
void run_tls_listener_job(std::string port_text);

// The listener of one TLS port: builds the port's TLS contexts from the record
// of CONFIG's TLS table stored under the port's decimal text and the pairs of
// the port's hosts that have their own (make_tls_context; TlsSetupError when
// any of them fails, before anything is opened), then opens the port
// (open_port_socket) and serves it with its event loop and pool of connection
// workers: the handshake and the head within the head deadline of accept, a
// failed handshake logged at debug as "Not an HTTPS request" and closed
// without an HTTP answer, requests answered with handle_request, the default
// port "443" and `port_text`. Never sends a TLS close alert. Does not return
// while it serves; throws when it cannot start.
void run_tls_server(std::uint64_t port, const std::string& port_text);

}  // namespace tolvar
