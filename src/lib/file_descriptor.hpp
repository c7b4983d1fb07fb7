#pragma once

#include <string>
#include <utility>

namespace tolvar {

// Owns one file descriptor (a file or a socket) and closes it when it goes
// away.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }

  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Opens `path` for appending (created with mode 644 when missing,
// close-on-exec); an invalid descriptor with errno set when that fails.
FileDescriptor open_for_appending(const std::string& path);

// Puts `fd` in non-blocking mode (a call only when it is not already);
// false when that fails.
bool set_non_blocking(int fd);

}  // namespace tolvar
