/*
 * Checks Basic credentials against the lines of an authentication file. authenticate decodes the
 * header, gets the parsed users from AuthFileCache and lets `lists` compare the password, first
 * with the Base64 lines and then with the slower crypt ones. The cache keeps one version for each
 * path, matched by the file's key, together with the verdicts on pairs found correct under it.
 * Cache and verdicts each have a mutex of their own, held for lookups and stores but not while a
 * file is read or a password hashed. A shortage met when opening or reading a file leaves as an
 * exception, so it is not mistaken for a wrong password.
 */
#include "site/authentication.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "lib/base64.hpp"
#include "lib/limits.hpp"
#include "lib/log_escape.hpp"
#include "lib/sha256.hpp"
#include "lib/utf8.hpp"
#include "log/log.hpp"

namespace tolvar {

namespace {

// Bytes skipped before the credentials: the scheme name and its space.
constexpr std::size_t scheme_prefix_bytes = 6;

struct Credentials {
  std::string user;
  std::string password;
  std::string encoded_password;
};

// Needs at least scheme_prefix_bytes characters, since substr throws past the end; the callers
// check this first.
std::optional<Credentials> decode_credentials(std::string_view authorization) {
  const std::optional<std::string> decoded =
      base64_decode(authorization.substr(scheme_prefix_bytes));
  if (!decoded || !is_valid_utf8(*decoded)) return std::nullopt;
  const std::string_view text = *decoded;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(colon + 1);
  const std::string_view password = rest.substr(0, rest.find(':'));
  // The password is encoded again on its own because the header encodes user and password as one
  // text: "pass" gives "cGFzcw==", the form a Base64 line holds.
  return Credentials{std::string(text.substr(0, colon)), std::string(password),
                     base64_encode(password)};
}

// Equal lengths are compared in constant time, so the time of a refusal
// tells nothing about how much of a password was right.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// A dollar sign is not in the Base64 alphabet, so it tells the two kinds of line apart.
bool is_crypt_secret(std::string_view secret) {
  return !secret.empty() && secret.front() == '$';
}

// Whether the password hashes to the crypt secret. A password holding a NUL
// would be cut short by crypt, so it never matches.
bool crypt_matches(const std::string& password, const std::string& secret) {
  if (password.find('\0') != std::string::npos) return false;
  // Large (tens of kilobytes) and zeroed, as crypt_r requires on first use.
  const auto data = std::make_unique<crypt_data>();
  // The secret doubles as the setting: crypt_r reads method, cost and salt from its front. Some
  // failures return a string beginning with an asterisk instead of null; it cannot equal a secret,
  // which begins with a dollar sign.
  const char* hashed = ::crypt_r(password.c_str(), secret.c_str(), data.get());
  return hashed != nullptr && same_secret(hashed, secret);
}

// The key under which a correct pair is remembered: a digest, so no
// password is kept in memory.
std::string verdict_digest(const Credentials& credentials) {
  std::string joined = credentials.user;
  // The separator keeps user "ab" with password "c" apart from user "a" with password "bc".
  joined += '\0';
  joined += credentials.password;
  return sha256_hex(joined);
}

// Every Base64 line of the user is compared, so the time taken tells nothing
// about which one matched. Crypt lines are tried only when none did, and
// only when the pair is not remembered as correct for this version.
bool lists(const AuthUsers& users, const Credentials& credentials, AuthVerdicts* verdicts,
           TimePoint now, bool may_wait) {
  const auto [first, last] = users.equal_range(credentials.user);
  bool found = false;
  bool has_crypt = false;
  for (auto entry = first; entry != last; ++entry) {
    if (is_crypt_secret(entry->second)) {
      has_crypt = true;
      continue;
    }
    // The comparison stands first: the other way round, || would skip it once a line had matched.
    found = same_secret(entry->second, credentials.encoded_password) || found;
  }
  if (found || !has_crypt) return found;
  const std::string digest = verdict_digest(credentials);
  // Asked before the wait check, so a remembered pair is accepted even for a caller that may not
  // wait.
  if (verdicts != nullptr && verdicts->holds(digest, now)) return true;
  if (!may_wait) throw MustWait{};
  for (auto entry = first; entry != last; ++entry) {
    if (is_crypt_secret(entry->second) && crypt_matches(credentials.password, entry->second)) {
      // Only correct pairs are kept. A wrong password runs through all the user's crypt lines on
      // each attempt.
      if (verdicts != nullptr) verdicts->remember(digest, now);
      return true;
    }
  }
  return false;
}

constexpr std::string_view hash_alphabet =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// True for an empty text, so callers check the length themselves.
bool in_hash_alphabet(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return hash_alphabet.find(c) != std::string_view::npos; });
}

// Splits a crypt secret after its "$id$" into its "$"-separated fields.
std::vector<std::string_view> crypt_fields(std::string_view rest) {
  // Empty fields are kept: "a$" gives "a" and an empty one. The views point into the caller's
  // text.
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t dollar = rest.find('$');
    fields.push_back(rest.substr(0, dollar));
    if (dollar == std::string_view::npos) return fields;
    rest = rest.substr(dollar + 1);
  }
}

bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// bcrypt: "$2b$" or "$2y$", a two-digit cost, "$", 22 characters of salt and
// 31 of hash.
bool is_bcrypt_shape(std::string_view rest) {
  const std::vector<std::string_view> fields = crypt_fields(rest);
  return fields.size() == 2 && fields[0].size() == 2 && is_digits(fields[0]) &&
         fields[1].size() == 53 && in_hash_alphabet(fields[1]);
}

// SHA-crypt: an optional "rounds=N$", a salt of 1 to 16 characters, "$" and
// the hash of `hash_length` characters.
bool is_sha_crypt_shape(std::string_view rest, std::size_t hash_length) {
  std::vector<std::string_view> fields = crypt_fields(rest);
  // The rounds field is dropped after its check, so both forms end as salt and hash:
  // "rounds=5000$salt$..." has three fields and leaves two. The 7 is the length of "rounds=".
  if (!fields.empty() && fields[0].starts_with("rounds=")) {
    if (!is_digits(fields[0].substr(7))) return false;
    fields.erase(fields.begin());
  }
  return fields.size() == 2 && !fields[0].empty() && fields[0].size() <= 16 &&
         fields[1].size() == hash_length && in_hash_alphabet(fields[1]);
}

// yescrypt: parameters, salt and a hash of 43 characters.
bool is_yescrypt_shape(std::string_view rest) {
  const std::vector<std::string_view> fields = crypt_fields(rest);
  return fields.size() == 3 && !fields[0].empty() && in_hash_alphabet(fields[0]) &&
         !fields[1].empty() && in_hash_alphabet(fields[1]) && fields[2].size() == 43 &&
         in_hash_alphabet(fields[2]);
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

std::optional<std::string> crypt_secret_problem(std::string_view secret) {
  struct Kind {
    std::string_view prefix;
    bool (*shape)(std::string_view rest);
  };
  static constexpr std::array<Kind, 5> kinds = {{
      {"$2y$", is_bcrypt_shape},
      {"$2b$", is_bcrypt_shape},
      {"$5$", [](std::string_view rest) { return is_sha_crypt_shape(rest, 43); }},
      {"$6$", [](std::string_view rest) { return is_sha_crypt_shape(rest, 86); }},
      {"$y$", is_yescrypt_shape},
  }};
  for (const Kind& kind : kinds) {
    if (!secret.starts_with(kind.prefix)) continue;
    // nullopt says that the shape is right, not that a password can match: nothing is hashed here.
    if (kind.shape(secret.substr(kind.prefix.size()))) return std::nullopt;
    return "a malformed " + std::string(kind.prefix) + " hash (truncated?)";
  }
  return std::string("an unknown kind of hash");
}

std::string basic_user(std::string_view authorization) {
  if (authorization.size() < scheme_prefix_bytes) return {};
  std::optional<Credentials> credentials = decode_credentials(authorization);
  return credentials ? std::move(credentials->user) : std::string();
}

AuthUsers parse_auth_file(std::string_view text, std::vector<AuthLineProblem>* problems) {
  AuthUsers users;
  std::size_t start = 0;
  std::size_t number = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::size_t colon = line.find(':');
    // Lines with no colon or more than one are passed over without a report, yet they are counted,
    // so the numbers in the problems match the file.
    if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) {
      continue;
    }
    std::optional<std::string> problem;
    const std::string_view secret = line.substr(colon + 1);
    if (line.size() > max_auth_line_bytes) {
      problem = "longer than " + std::to_string(max_auth_line_bytes) + " bytes";
    } else if (is_crypt_secret(secret)) {
      problem = crypt_secret_problem(secret);
    }
    if (!problem) {
      users.emplace(line.substr(0, colon), secret);
    } else if (problems != nullptr) {
      problems->push_back({number, std::move(*problem)});
    }
  }
  return users;
}

bool AuthVerdicts::holds(const std::string& digest, TimePoint now) const {
  const std::lock_guard lock(mutex_);
  const auto found = expiries_.find(digest);
  // At the exact expiry time a verdict no longer counts. It stays in the map until remember renews
  // or evicts it.
  return found != expiries_.end() && now < found->second;
}

void AuthVerdicts::remember(const std::string& digest, TimePoint now) {
  const std::lock_guard lock(mutex_);
  // A full map makes room by dropping the entry that expires soonest, so those already expired go
  // first. A digest already present only gets a new time and evicts nothing.
  if (expiries_.size() >= max_auth_verdicts && !expiries_.contains(digest)) {
    const auto soonest =
        std::min_element(expiries_.begin(), expiries_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    expiries_.erase(soonest);
  }
  expiries_[digest] = now + auth_verdict_lifetime;
}

AuthOutcome check_credentials(std::string_view authorization, const AuthUsers* users) {
  if (authorization.size() < scheme_prefix_bytes) return AuthOutcome::first_attempt;
  const std::optional<Credentials> credentials = decode_credentials(authorization);
  if (!credentials || users == nullptr) return AuthOutcome::wrong;
  return lists(*users, *credentials, nullptr, {}, /*may_wait=*/true) ? AuthOutcome::authorized
                                                                     : AuthOutcome::wrong;
}

AuthOutcome check_credentials(std::string_view authorization,
                              const std::optional<std::string>& file_text) {
  // Goes through the pointer overload so that a request without credentials is still a first
  // attempt when there is no file.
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
    // The size of the text is also the file offset, so a short read is continued where it stopped.
    // The size hint only reserves memory: a file that has grown is read to its real end.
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
    // Thrown, since nullopt would make a lack of resources look like a missing file.
    if (is_shortage(error)) throw ResourceShortage{error};
    return std::nullopt;
  }
  FileStatus status;
  if (!files.status(file.get(), status, error) || !status.regular) return std::nullopt;
  return read_text(files, file.get(), status.key.size);
}

std::shared_ptr<const AuthUsers> AuthFileCache::get(const std::string& path,
                                                    const FileSystem& files, TimePoint now) {
  return get_version(path, files, now).users;
}

void AuthFileCache::warn_once(const std::string& path, const FileKey& key,
                              const std::vector<AuthLineProblem>& problems) {
  {
    // The key is recorded before the message is written, so a second thread with the same version
    // returns early. This map is separate from entries_ because a version that has not settled is
    // not cached and would otherwise be reported on each read.
    const std::lock_guard lock(mutex_);
    const auto found = warned_.find(path);
    if (found != warned_.end() && found->second == key) return;
    warned_[path] = key;
  }
  // Said once per version, whichever pass of a request reads it first.
  log_warning([&] {
    std::string message = "Authentication file " + escape_for_log(path) + ": ";
    for (std::size_t i = 0; i < problems.size(); ++i) {
      if (i > 0) message += "; ";
      message +=
          "line " + std::to_string(problems[i].line) + " can never match: " + problems[i].reason;
    }
    return message;
  });
}

AuthFileVersion AuthFileCache::get_version(const std::string& path, const FileSystem& files,
                                           TimePoint now) {
  // A stat by path needs no descriptor: a check against a known file never
  // opens it.
  FileStatus current;
  int error = 0;
  if (!files.status_of(path, current, error)) {
    if (is_shortage(error)) throw ResourceShortage{error};
    return {};
  }
  if (is_settled(current, now)) {
    // The key must match as well, so a replaced file is read again; its old entry stays until a
    // new version is stored.
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(path);
    if (found != entries_.end() && found->second.key == current.key) return found->second.version;
  }

  const FileDescriptor file = files.open(path, error);
  if (!file) {
    if (is_shortage(error)) throw ResourceShortage{error};
    return {};
  }
  FileStatus opened;
  if (!files.status(file.get(), opened, error) || !opened.regular) return {};
  // When the text is unreadable or not UTF-8, users stays null and authenticate answers `wrong`.
  const std::optional<std::string> text = read_text(files, file.get(), opened.key.size);
  AuthFileVersion version;
  if (text) {
    std::vector<AuthLineProblem> problems;
    version.users = std::make_shared<const AuthUsers>(parse_auth_file(*text, &problems));
    if (!problems.empty()) warn_once(path, opened.key, problems);
  }
  // A fresh set, so a password accepted under the old file is not carried over to the new one.
  version.verdicts = std::make_shared<AuthVerdicts>();

  // Stored under the version read, and only once it has settled: a file
  // still being written is read again next time.
  FileStatus after;
  // The second status shows whether the file changed during the read. The lock was not held
  // meanwhile, so two threads may read the same version, and the later store replaces the earlier
  // one along with its verdicts.
  if (is_settled(opened, now) && files.status(file.get(), after, error) &&
      after.key == opened.key) {
    const std::lock_guard lock(mutex_);
    entries_[path] = Entry{opened.key, version};
  }
  return version;
}

AuthFileCache& process_auth_cache() {
  static AuthFileCache cache;
  return cache;
}

AuthOutcome authenticate(std::string_view authorization, const std::string& authfile,
                         AuthFileCache& cache, const FileSystem& files, TimePoint now,
                         bool may_wait) {
  if (authorization.size() < scheme_prefix_bytes) return AuthOutcome::first_attempt;
  // Decoded before the file is looked up, so malformed credentials cost no file access.
  const std::optional<Credentials> credentials = decode_credentials(authorization);
  if (!credentials) return AuthOutcome::wrong;
  // The returned version shares ownership of users and verdicts, so both outlive a replacement of
  // the cache entry by another thread.
  const AuthFileVersion version = cache.get_version(authfile, files, now);
  if (!version.users) return AuthOutcome::wrong;
  return lists(*version.users, *credentials, version.verdicts.get(), now, may_wait)
             ? AuthOutcome::authorized
             : AuthOutcome::wrong;
}

AuthOutcome authenticate(std::string_view authorization, const std::string& authfile) {
  return authenticate(authorization, authfile, process_auth_cache(), system_file_system(),
                      system_now());
}

}  // namespace tolvar
