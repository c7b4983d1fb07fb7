#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/socket.hpp"

namespace tolvar::test {

// A TCP connection to 127.0.0.1:port; throws when it cannot be made.
Socket connect_loopback(std::uint16_t port);

// A socket listening on 127.0.0.1:port (holds the port busy; port 0: a free
// one, see local_port); throws when the port cannot be bound.
Socket listen_loopback(std::uint16_t port, int backlog = 4);

// The local port of a bound socket.
std::uint16_t local_port(const Socket& socket);

// Whether a connection to 127.0.0.1:port is accepted.
bool port_accepts(std::uint16_t port);

// A connection whose receive buffer is set to `receive_buffer` bytes before
// connecting, so a large response cannot disappear into the client's socket
// buffer. An invalid socket when it cannot be made.
Socket connect_with_small_window(std::uint16_t port, int receive_buffer = 4096);

// Closes the connection with a reset (SO_LINGER with a zero time).
void reset_connection(Socket& connection);

// Sends all bytes; false when the connection failed.
bool send_all(const Socket& connection, std::string_view bytes);

// What a client read from a connection until the server closed it.
struct Received {
  std::string bytes;
  bool closed = false;     // the server closed the connection (end of stream)
  bool reset = false;      // the connection was reset
  bool timed_out = false;  // `limit` passed first
};

// Reads until the server closes the connection, at most `limit` in all.
Received read_until_close(const Socket& connection,
                          std::chrono::milliseconds limit = std::chrono::seconds(5));

// Reads until `size` bytes have come in all, the server closes, or `limit`
// passes; never reads beyond `size`, so what follows stays for the next call.
Received read_bytes(const Socket& connection, std::size_t size,
                    std::chrono::milliseconds limit = std::chrono::seconds(5));

// Connects, sends `request`, reads until the server closes.
Received exchange(std::uint16_t port, std::string_view request,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tolvar::test
