#include "server/authentication.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/file_descriptor.hpp"
#include "utils/base64.hpp"
#include "utils/utf8.hpp"

namespace tolvar {

namespace {

// Bytes skipped before the credentials: the scheme name and its space.
constexpr std::size_t scheme_prefix_bytes = 6;

struct Credentials {
  std::string user;
  std::string encoded_password;
};

std::optional<Credentials> decode_credentials(std::string_view authorization) {
  const std::optional<std::string> decoded =
      base64_decode(authorization.substr(scheme_prefix_bytes));
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
  const std::string_view text = *decoded;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(colon + 1);
  const std::string_view password = rest.substr(0, rest.find(':'));
  return Credentials{std::string(text.substr(0, colon)), base64_encode(password)};
}

bool file_lists(std::string_view file_text, const Credentials& credentials) {
  std::size_t start = 0;
  while (start <= file_text.size()) {
    std::size_t end = file_text.find('\n', start);
    if (end == std::string_view::npos) end = file_text.size();
    const std::string_view line = file_text.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && line.find(':', colon + 1) == std::string_view::npos &&
        line.substr(0, colon) == credentials.user &&
        line.substr(colon + 1) == credentials.encoded_password) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string_view auth_log_message(AuthOutcome outcome) {
  switch (outcome) {
    case AuthOutcome::first_attempt:
      return "User not authorized: First attempt, not asked for password/username";
    case AuthOutcome::authorized:
      return "User authorized";
    case AuthOutcome::wrong:
      break;
  }
  return "User not authorized: Wrong password/username";
}

AuthOutcome check_credentials(std::string_view authorization,
                              const std::optional<std::string>& file_text) {
  if (authorization.size() < scheme_prefix_bytes) return AuthOutcome::first_attempt;
  const std::optional<Credentials> credentials = decode_credentials(authorization);
  if (!credentials || !file_text) return AuthOutcome::wrong;
  return file_lists(*file_text, *credentials) ? AuthOutcome::authorized : AuthOutcome::wrong;
}

std::optional<std::string> read_auth_file(const std::string& path) {
  // A NUL would cut the path short at the system call.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // Non-blocking, so that a FIFO in its place cannot hold the worker.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string text;
  text.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[4096];
  while (true) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(count));
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

AuthOutcome authenticate(std::string_view authorization, const std::string& authfile) {
  if (authorization.size() < scheme_prefix_bytes) return AuthOutcome::first_attempt;
  const std::optional<Credentials> credentials = decode_credentials(authorization);
  if (!credentials) return AuthOutcome::wrong;
  const std::optional<std::string> file_text = read_auth_file(authfile);
  if (!file_text) return AuthOutcome::wrong;
  return file_lists(*file_text, *credentials) ? AuthOutcome::authorized : AuthOutcome::wrong;
}

}  // namespace tolvar
