#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "core/connection_loop.hpp"
#include "net/socket.hpp"

namespace tolvar {

// One listener job of the start-up pool: converts the port text (an optional
// "+" and decimal digits) and runs `serve` with the number and the text.
// Returns only when the listener could not start or ended; the reason has
// then been written to standard error as one line naming the port.
void run_listener_job(const std::string& port_text,
                      void (*serve)(std::uint64_t port, const std::string& port_text));

// Logs `listening_message` followed by the port text: written by `serve` once
// the port's socket listens, so that a port that could not be opened is
// never reported as listening.
void log_listening(std::string_view listening_message, const std::string& port_text);

// What every served port sets alike: its text, its default port and
// handle_request as the handler, the port's PROXY setting and the process's
// access log; the caller adds the transport.
PortSettings served_port_settings(const std::string& port_text, std::string default_port);

// How many event loops serve each port: one, or with kept connections
// (keepalive_timeout set) one per processor, at most max_port_loops.
std::size_t loops_per_port(const Config& config);

// Serves `port` on `listener` with loops_per_port loops made from
// `settings` until they end (see serve_loop); every loop accepts on the one
// listening socket, and those beyond the first run on threads of their own.
// When the first loop fails (its listening socket did), the others are
// stopped and the failure is thrown.
void serve_port(Socket listener, std::uint64_t port, PortSettings settings);

// The entry of the "ports" mapping for a port text, or null.
const PortConfig* port_config(const Config& config, std::string_view port_text);

// The listening socket of a port: on the address of its "ports" entry, or
// on all IPv4 interfaces (see open_listening_socket).
Socket open_port_socket(std::uint64_t port, const std::string& port_text);

}  // namespace tolvar
