#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The check against the text of the authentication file; `file_text` is
// nullopt when the file could not be read. The first six bytes of
// `authorization` (normally "Basic ") are skipped unexamined; the rest must
// be strict Base64 of UTF-8 text holding a ":". The user is the text before
// the first ":", the password the text up to the next ":". A file line
// matches when it splits at ":" into exactly two pieces: the user and the
// Base64 of the password, byte for byte.
AuthOutcome check_credentials(std::string_view authorization,
                              const std::optional<std::string>& file_text);

// The whole file as text, read anew on every call: nullopt when the path
// holds a NUL, the file is not a readable regular file, or it is not UTF-8.
std::optional<std::string> read_auth_file(const std::string& path);

// The check for a request: reads the file only when credentials were sent.
AuthOutcome authenticate(std::string_view authorization, const std::string& authfile);

}  // namespace tolvar
