/*
 * Checks the user and password of an HTTP Authorization value against a text file of users. The
 * value is decoded first, then the file is parsed into a table, and the decoded user's entries are
 * compared with the password sent. Passwords are compared in their Base64 form, so the file's
 * entries are never decoded. For requests the table comes from a mutex-guarded cache keyed by
 * path, which checks a file's key before reusing its table. Lack of descriptors or memory leaves
 * as an exception, so it is not mistaken for a wrong password.
 */
#include "server/authentication.hpp"

#include <openssl/crypto.h>

#include <array>
#include <cerrno>

#include "utils/base64.hpp"
#include "utils/utf8.hpp"

namespace tolvar {

namespace {

// Bytes skipped before the credentials: the scheme name and its space.
constexpr std::size_t scheme_prefix_bytes = 6;

// The password is encoded again after decoding, so that it can be compared directly with the
// second field of a file line.
struct Credentials {
  std::string user;
  std::string encoded_password;
};

// The value must hold at least scheme_prefix_bytes bytes, or substr throws; both callers check
// this first. The result owns copies, because the views used here point into a local string.
std::optional<Credentials> decode_credentials(std::string_view authorization) {
  const std::optional<std::string> decoded =
      base64_decode(authorization.substr(scheme_prefix_bytes));
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
  const std::string_view text = *decoded;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(colon + 1);
  // Without a second ":" find gives npos and the whole rest is the password. "bob:pw:x" gives user
  // "bob" and password "pw", kept as "cHc=".
  const std::string_view password = rest.substr(0, rest.find(':'));
  return Credentials{std::string(text.substr(0, colon)), base64_encode(password)};
}

// Equal lengths are compared in constant time, so the time of a refusal
// tells nothing about how much of a password was right.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A user may stand on several lines, and a match with one of them is enough.
bool lists(const AuthUsers& users, const Credentials& credentials) {
  const auto [first, last] = users.equal_range(credentials.user);
  bool found = false;
  for (auto entry = first; entry != last; ++entry) {
    // The comparison stands left of || so that it runs for each entry, even after a match;
    // swapped, the loop would stop comparing once found is true.
    found = same_secret(entry->second, credentials.encoded_password) || found;
  }
  return found;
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

// Lines with no ":" or more than one are skipped without an error: "bob:cHc=" is kept, "a:b:c" is
// not. Repeated users all stay, since the table is a multimap.
AuthUsers parse_auth_file(std::string_view text) {
  AuthUsers users;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed ends at the end of the text; start then becomes size + 1,
    // which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && line.find(':', colon + 1) == std::string_view::npos) {
      users.emplace(line.substr(0, colon), line.substr(colon + 1));
    }
    start = end + 1;
  }
  return users;
}

// The length is tested before the table, so a short value counts as a first attempt even when
// users is null.
AuthOutcome check_credentials(std::string_view authorization, const AuthUsers* users) {
  if (authorization.size() < scheme_prefix_bytes) return AuthOutcome::first_attempt;
  const std::optional<Credentials> credentials = decode_credentials(authorization);
  if (!credentials || users == nullptr) return AuthOutcome::wrong;
  return lists(*users, *credentials) ? AuthOutcome::authorized : AuthOutcome::wrong;
}

AuthOutcome check_credentials(std::string_view authorization,
                              const std::optional<std::string>& file_text) {
  // A file that could not be read becomes a null table, which leaves the order of the checks to
  // the other overload.
  if (!file_text) return check_credentials(authorization, static_cast<const AuthUsers*>(nullptr));
  const AuthUsers users = parse_auth_file(*file_text);
  return check_credentials(authorization, &users);
}

namespace {

// The text of the open file, read to its end; nullopt when reading fails or
// the text is not UTF-8.
std::optional<std::string> read_text(const FileSystem& files, int fd, std::uint64_t size_hint) {
  std::string text;
  text.reserve(static_cast<std::size_t>(size_hint));
  std::array<char, 4096> buffer{};
  for (;;) {
    int error = 0;
    // The bytes collected so far are the next offset, so short reads simply continue. The size
    // hint only reserves memory; a file that has grown since is still read to its end.
    const long count = files.read_at(fd, buffer, text.size(), error);
    if (count == 0) break;
    if (count < 0) {
      if (is_shortage(error)) throw ResourceShortage{error};
      return std::nullopt;
    }
    text.append(buffer.data(), static_cast<std::size_t>(count));
  }
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> read_auth_file(const std::string& path, const FileSystem& files) {
  int error = 0;
  const FileDescriptor file = files.open(path, error);
  if (!file) {
    if (is_shortage(error)) throw ResourceShortage{error};
    return std::nullopt;
  }
  // Taken from the open descriptor, not the path, so the check and the read concern the same file
  // even if the path is replaced meanwhile.
  FileStatus status;
  if (!files.status(file.get(), status, error) || !status.regular) return std::nullopt;
  return read_text(files, file.get(), status.key.size);
}

// The lock covers only the lookup and the store, not file access or parsing. Two threads may
// therefore parse the same file at once, and the later store replaces the earlier one. Callers
// share ownership of the table, so replacing an entry does not invalidate one in use.
std::shared_ptr<const AuthUsers> AuthFileCache::get(const std::string& path,
                                                    const FileSystem& files, TimePoint now) {
  // A stat by path needs no descriptor: a check against a known file never
  // opens it.
  FileStatus current;
  int error = 0;
  if (!files.status_of(path, current, error)) {
    if (is_shortage(error)) throw ResourceShortage{error};
    return nullptr;
  }
  if (is_settled(current, now)) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    if (found != entries_.end() && found->second.key == current.key) return found->second.users;
  }

  const FileDescriptor file = files.open(path, error);
  if (!file) {
    if (is_shortage(error)) throw ResourceShortage{error};
    return nullptr;
  }
  FileStatus opened;
  if (!files.status(file.get(), opened, error) || !opened.regular) return nullptr;
  const std::optional<std::string> text = read_text(files, file.get(), opened.key.size);
  std::shared_ptr<const AuthUsers> users =
      text ? std::make_shared<const AuthUsers>(parse_auth_file(*text)) : nullptr;

  // Stored under the version read, and only once it has settled: a file
  // still being written is read again next time.
  FileStatus after;
  // The second status is taken after the read: a different key means the file changed meanwhile,
  // and the text may mix two versions.
  if (is_settled(opened, now) && files.status(file.get(), after, error) &&
      after.key == opened.key) {
    const std::lock_guard lock(mutex_);
    // A null table is stored too, so a settled file that is not UTF-8 is not read again until its
    // key changes.
    entries_[path] = Entry{opened.key, users};
  }
  return users;
}

AuthFileCache& process_auth_cache() {
  static AuthFileCache cache;
  return cache;
}

// Credentials are decoded before the cache is asked, so a malformed value costs no file access.
AuthOutcome authenticate(std::string_view authorization, const std::string& authfile,
                         AuthFileCache& cache, const FileSystem& files, TimePoint now) {
  if (authorization.size() < scheme_prefix_bytes) return AuthOutcome::first_attempt;
  const std::optional<Credentials> credentials = decode_credentials(authorization);
  if (!credentials) return AuthOutcome::wrong;
  const std::shared_ptr<const AuthUsers> users = cache.get(authfile, files, now);
  if (!users) return AuthOutcome::wrong;
  return lists(*users, *credentials) ? AuthOutcome::authorized : AuthOutcome::wrong;
}

AuthOutcome authenticate(std::string_view authorization, const std::string& authfile) {
  return authenticate(authorization, authfile, process_auth_cache(), system_file_system(),
                      system_now());
}

}  // namespace tolvar
