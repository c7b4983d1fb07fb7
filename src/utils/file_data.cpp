#include "utils/file_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "lib/file_descriptor.hpp"
#include "utils/sha256.hpp"

namespace tolvar {

namespace {

// Reads up to `content.size()` bytes; the string is cut to what the file
// held. False when a read fails.
bool read_all(int fd, std::string& content) {
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t got = ::read(fd, content.data() + done, content.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;  // the file shrank since fstat
    done += static_cast<std::size_t>(got);
  }
  content.resize(done);
  return true;
}

}  // namespace

std::optional<FileData> get_file_data(const std::string& path) {
  // A NUL would cut the path short in the system call and name another file.
  if (path.find('\0') != std::string::npos) return std::nullopt;

  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) return std::nullopt;

  // Size and time from the open file itself, so they belong to the bytes read.
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::nullopt;
  if (!S_ISREG(status.st_mode)) return std::nullopt;

  FileData data;
  data.content.resize(static_cast<std::size_t>(status.st_size));
  if (!read_all(file.get(), data.content)) return std::nullopt;

  using namespace std::chrono;
  data.modified = TimePoint{duration_cast<TimePoint::duration>(
      seconds{status.st_mtim.tv_sec} + nanoseconds{status.st_mtim.tv_nsec})};
  data.modified_truncated = floor<seconds>(data.modified);
  data.hash = sha256_hex(data.content);
  return data;
}

}  // namespace tolvar
