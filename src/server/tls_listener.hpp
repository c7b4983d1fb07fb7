#pragma once

#include <cstdint>
#include <string>

#include "server/socket.hpp"
#include "server/tls_context.hpp"

namespace tolvar {

// The listener job of a TLS port: logs "Listening on ssl port: " with the
// port text, converts the text (an optional "+" and decimal digits) and runs
// the TLS listener. Returns only when the listener could not start or ended;
// the reason has then been written to standard error, naming the port.
void run_tls_listener_job(std::string port_text);

// The listener of one TLS port: builds the port's TLS context from the record
// of CONFIG's TLS table stored under the port's decimal text (TlsSetupError
// when that fails, before anything is opened), then opens the port on all
// IPv4 interfaces, starts its pool of connection workers and serves every
// connection with handle_tls_connection. Does not return while it serves;
// throws when it cannot start.
[[noreturn]] void run_ssl_server(std::uint64_t port);

// One accepted connection of a TLS port: the handshake and the request head
// within the head deadline counted from now, then the request is served with
// handle_request and the default port "443". A failed handshake is logged at
// debug as "Not an HTTPS request" and the connection closed without an HTTP
// answer. Never sends a TLS close alert; closes the socket before returning.
void handle_tls_connection(Socket connection, const TlsContext& context);

}  // namespace tolvar
