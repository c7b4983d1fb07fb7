/*
 * Reads a file into memory and replaces one through a temporary file and a rename. Failed system
 * calls are handed back as values: the reader gives the step and errno, the writer a message. A
 * separate check tests beforehand whether the folder allows a replacement; it changes nothing, and
 * a later replacement can still fail.
 */
#include "lib/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "lib/file_descriptor.hpp"

namespace tolvar {

WholeFile read_whole_file(const std::string& path) {
  WholeFile result;
  const auto fail = [&result](WholeFile::Failure failure, int error) {
    // Drops what was read before the failure, so a failed result never carries part of a file.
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
  // Reads until the end of the file instead of relying on the size from fstat, so a file that
  // grows meanwhile or reports size 0 is read too.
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

bool replace_whole_file(const std::string& path, std::string_view text, mode_t mode,
                        std::string& failure) {
  // Staying in the same folder keeps the rename within one file system. The name varies only with
  // path and PID, so calls for one path within a process must not overlap.
  const std::string temporary = path + ".tmp." + std::to_string(::getpid());
  // A file of that name is what an earlier process of this PID left.
  ::unlink(temporary.c_str());
  const auto fail = [&](const char* step) {
    // The message is built before the unlink, which may change errno.
    failure = std::string(step) + " " + temporary + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  };
  {
    const FileDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!file) return fail("cannot create");
    std::size_t written = 0;
    while (written < text.size()) {
      const ssize_t count = ::write(file.get(), text.data() + written, text.size() - written);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return fail("cannot write");
      written += static_cast<std::size_t>(count);
    }
    // Renamed only once its bytes are on the disk: a crash never leaves a
    // file of the new name with some of the old bytes.
    if (::fsync(file.get()) != 0) return fail("cannot flush");
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    failure = "cannot rename " + temporary + " to " + path + ": " + std::strerror(error);
    return false;
  }
  return true;
}

int replace_fault(const std::string& path) {
  const std::filesystem::path file(path);
  // A bare name such as "a.txt" has no parent path, so the current folder is checked.
  const std::filesystem::path parent = file.parent_path().empty() ? "." : file.parent_path();
  struct stat status {};
  if (::stat(parent.c_str(), &status) != 0) return errno;
  if (!S_ISDIR(status.st_mode)) return ENOTDIR;
  // The temporary file is created there and renamed over the file.
  if (::access(parent.c_str(), W_OK | X_OK) != 0) return errno;
  // A path that does not exist yet is no fault.
  if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return EISDIR;
  return 0;
}

}  // namespace tolvar
