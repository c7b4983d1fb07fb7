#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/clock.hpp"
#include "utils/file_system.hpp"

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

// The lines of an authentication file that can match: user -> Base64 of the
// password, for every line that splits at ":" into exactly two pieces.
using AuthUsers = std::unordered_multimap<std::string, std::string>;

// Parses the text of an authentication file.
AuthUsers parse_auth_file(std::string_view text);

// The check against the parsed file; `users` is null when the file could not
// be read. The first six bytes of `authorization` (normally "Basic ") are
// skipped unexamined; the rest must be strict Base64 of UTF-8 text holding a
// ":". The user is the text before the first ":", the password the text up
// to the next ":". A file line matches when its user is the user and its
// password the Base64 of the password, byte for byte; passwords are compared
// in constant time for equal lengths.
AuthOutcome check_credentials(std::string_view authorization, const AuthUsers* users);

// The same against the text of the file (nullopt: it could not be read).
AuthOutcome check_credentials(std::string_view authorization,
                              const std::optional<std::string>& file_text);

// The whole file as text: nullopt when the path holds a NUL, the file is not
// a readable regular file, or it is not UTF-8. Throws ResourceShortage when
// the open or a read fails for want of descriptors or memory.
std::optional<std::string> read_auth_file(const std::string& path,
                                          const FileSystem& files = system_file_system());

// Authentication files parsed once and reused while the file keeps its
// identity and version (the key of a stat by path); a file changed within
// the last second is read again on every check until it settles. A changed
// file thus takes effect on the next request. Thread-safe.
class AuthFileCache {
 public:
  // The parsed file at `path`, null when it cannot be read. Throws
  // ResourceShortage as read_auth_file does.
  std::shared_ptr<const AuthUsers> get(const std::string& path, const FileSystem& files,
                                       TimePoint now);

 private:
  struct Entry {
    FileKey key;
    std::shared_ptr<const AuthUsers> users;
  };
  std::mutex mutex_;
  // Keyed by the paths of the configuration, so bounded by it.
  std::unordered_map<std::string, Entry> entries_;
};

// The cache of the running server.
AuthFileCache& process_auth_cache();

// The check for a request: the file is consulted only when credentials were
// sent, through `cache`. Throws ResourceShortage (see read_auth_file).
AuthOutcome authenticate(std::string_view authorization, const std::string& authfile,
                         AuthFileCache& cache, const FileSystem& files, TimePoint now);

// The same with the server's cache, the real file system and the system clock.
AuthOutcome authenticate(std::string_view authorization, const std::string& authfile);

}  // namespace tolvar
