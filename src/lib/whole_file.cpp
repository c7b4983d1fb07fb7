#include "lib/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "lib/file_descriptor.hpp"

namespace tolvar {

WholeFile read_whole_file(const std::string& path) {
  WholeFile result;
  const auto fail = [&result](WholeFile::Failure failure, int error) {
    result.content.clear();
    result.failure = failure;
    result.error = error;
    return result;
  };
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(WholeFile::Failure::open, errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(WholeFile::Failure::status, errno);
  if (S_ISDIR(status.st_mode)) return fail(WholeFile::Failure::directory, 0);
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(WholeFile::Failure::read, errno);
    }
    result.content.append(buffer.data(), static_cast<std::size_t>(count));
  }
  return result;
}

}  // namespace tolvar
