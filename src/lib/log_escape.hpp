#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/limits.hpp"

namespace tolvar {

// Makes text safe for one log line: backslash, CR, LF and tab become
// \\ \r \n \t; other C0 controls, DEL and the C1 controls U+0080..U+009F
// become \xNN (the code point); the bidirectional controls U+202A..U+202E
// and U+2066..U+2069, which reorder what a terminal shows, become \xNN for
// each of their UTF-8 bytes (U+202E as \xe2\x80\xae); bytes that are not
// valid UTF-8 become \xNN (the byte). All other UTF-8 is kept, so a client
// can neither forge log lines, nor send terminal escape sequences, nor make
// a line read differently from what it holds. Not capped: for configured
// values; text from a client goes through escape_client_text_for_log.
std::string escape_for_log(std::string_view text);

// Text that came from a client (a request head, a target, a host, a query,
// a path made from a target, an error message), for one log line: cut to
// its first `limit` bytes, escaped as escape_for_log does, then followed by
// " ... (N more bytes)" (N the bytes left out) when something was cut. The
// cut keeps a valid UTF-8 character whole: one that straddles the limit is
// left out entirely; invalid bytes are cut anywhere (each is escaped alone).
// Each byte escapes to at most four, so the result holds at most
// 4 * limit + 40 bytes whatever the client sent.
std::string escape_client_text_for_log(std::string_view text,
                                       std::size_t limit = max_logged_request_bytes);

}  // namespace tolvar
