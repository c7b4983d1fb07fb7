#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/clock.hpp"
#include "store/file_system.hpp"

namespace tolvar {

// Result of the Basic check for a host with an authentication file.
enum class AuthOutcome {
  first_attempt,  // no or too short Authorization value: the file is not read
  authorized,     // user and password found in the file
  wrong,          // anything else, undecodable credentials and unreadable files included
};

// The debug line that reports an outcome. It never holds a user name, a
// password or any part of the file.
std::string_view auth_log_message(AuthOutcome outcome);

// The lines of an authentication file that can match: user -> secret, for
// every line that splits at ":" into exactly two pieces. A secret is the
// Base64 of the password, or a crypt hash ("$2y$...", "$2b$...", "$5$...",
// "$6$...", "$y$..."), which Base64 never begins with.
using AuthUsers = std::unordered_multimap<std::string, std::string>;

// A line that looks like an entry but can never match: its number (from 1)
// and why.
struct AuthLineProblem {
  std::size_t line;
  std::string reason;

  bool operator==(const AuthLineProblem&) const = default;
};

// Parses the text of an authentication file. Lines longer than
// max_auth_line_bytes and crypt secrets of an unknown kind or the wrong shape
// (truncated, say) are left out, each noted in `problems` when given.
AuthUsers parse_auth_file(std::string_view text, std::vector<AuthLineProblem>* problems = nullptr);

// Why a crypt secret (beginning with "$") can never match, or nullopt when
// it has the shape of its kind.
std::optional<std::string> crypt_secret_problem(std::string_view secret);

// Correct (user, password) pairs of one version of a file checked against
// crypt secrets, remembered by their SHA-256 for auth_verdict_lifetime (at
// most max_auth_verdicts, the soonest to expire forgotten first), so a page
// of many assets costs one slow check. Thread-safe.
class AuthVerdicts {
 public:
  bool holds(const std::string& digest, TimePoint now) const;
  void remember(const std::string& digest, TimePoint now);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, TimePoint> expiries_;
};

// The check against the parsed file; `users` is null when the file could not
// be read. The first six bytes of `authorization` (normally "Basic ") are
// skipped unexamined; the rest must be strict Base64 of UTF-8 text holding a
// ":". The user is the text before the first ":", the password the text up
// to the next ":". A file line matches when its user is the user and its
// password the Base64 of the password, byte for byte; passwords are compared
// in constant time for equal lengths.
AuthOutcome check_credentials(std::string_view authorization, const AuthUsers* users);

// The user name of Basic credentials (the decoded text before the first
// ":", after the six bytes of the scheme), or empty when they do not decode.
std::string basic_user(std::string_view authorization);

// The same against the text of the file (nullopt: it could not be read).
AuthOutcome check_credentials(std::string_view authorization,
                              const std::optional<std::string>& file_text);

// The whole file as text: nullopt when the path holds a NUL, the file is not
// a readable regular file, or it is not UTF-8. Throws ResourceShortage when
// the open or a read fails for want of descriptors or memory.
std::optional<std::string> read_auth_file(const std::string& path,
                                          const FileSystem& files = system_file_system());

// One version of an authentication file: its entries (null when it cannot
// be read) and the verdicts remembered for it.
struct AuthFileVersion {
  std::shared_ptr<const AuthUsers> users;
  std::shared_ptr<AuthVerdicts> verdicts;
};

// Authentication files parsed once and reused while the file keeps its
// identity and version (the key of a stat by path); a file changed within
// the last second is read again on every check until it settles. A changed
// file thus takes effect on the next request, and its remembered verdicts
// go with the old version. Lines that can never match are warned about once
// per version. Thread-safe.
class AuthFileCache {
 public:
  // The parsed file at `path`, null when it cannot be read. Throws
  // ResourceShortage as read_auth_file does.
  std::shared_ptr<const AuthUsers> get(const std::string& path, const FileSystem& files,
                                       TimePoint now);

  // The same with the verdicts of the version.
  AuthFileVersion get_version(const std::string& path, const FileSystem& files, TimePoint now);

 private:
  struct Entry {
    FileKey key;
    AuthFileVersion version;
  };
  // Warns about the problems of a version once.
  void warn_once(const std::string& path, const FileKey& key,
                 const std::vector<AuthLineProblem>& problems);

  std::mutex mutex_;
  // Keyed by the paths of the configuration, so bounded by it.
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, FileKey> warned_;
};

// The cache of the running server.
AuthFileCache& process_auth_cache();

// The check for a request: the file is consulted only when credentials were
// sent, through `cache`. Throws ResourceShortage (see read_auth_file).
// Without `may_wait`, a crypt secret whose verdict is not remembered is not
// checked here: it throws MustWait instead, as a check may take hundreds of
// milliseconds.
AuthOutcome authenticate(std::string_view authorization, const std::string& authfile,
                         AuthFileCache& cache, const FileSystem& files, TimePoint now,
                         bool may_wait = true);

// The same with the server's cache, the real file system and the system clock.
AuthOutcome authenticate(std::string_view authorization, const std::string& authfile);

}  // namespace tolvar
