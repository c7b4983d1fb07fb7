#pragma once

#include <cstdint>
#include <utility>

namespace tolvar {

// Owns one file descriptor and closes it when it goes away.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { reset(); }

  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// A TCP socket listening on all IPv4 interfaces at `port`: close-on-exec,
// SO_REUSEADDR, the listen backlog of limits.hpp. A port above 65535 is
// refused before anything is bound. Throws std::system_error (or
// std::invalid_argument for the port range) whose text names the address and
// the system's error ("bind 0.0.0.0:80: Permission denied").
Socket open_listening_socket(std::uint64_t port);

}  // namespace tolvar
