#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"

namespace tolvar {

// What one access-log line says about an answered request. Texts are kept
// as received; format_access_line escapes them. Empty texts print as "-".
struct AccessEntry {
  std::string client;  // the client's address
  std::string user;    // the Basic user whose credentials were accepted
  // At most logged_part of each: a client's long fields must not make each
  // line cost tens of kilobytes of disk.
  std::string request_line;
  std::string referer;
  std::string user_agent;
  std::uint16_t status = 0;
  std::uint64_t body_bytes = 0;  // body bytes actually sent; 0 prints as "-"
};

// What the log keeps of a text the client sent: its first
// max_logged_request_bytes bytes (as nginx, the line is not marked as cut).
std::string_view logged_part(std::string_view text);

// The entry for a request and the response made for it: the request line
// (an HTTP/2 one as "GET /x HTTP/2.0"), Referer and User-Agent from the
// request (logged_part of each), the status and user from the response; no
// client, no bytes yet.
AccessEntry access_entry_of(const Request& request, const Response& response);

// Bytes as they may stand inside a quoted field of the line: control bytes,
// DEL, bytes above 0x7f, '"' and '\' as \xNN (upper-case hex, as nginx
// writes them), everything else as it is. A line can then never be split or
// forged, whatever a client sends.
std::string escape_access_text(std::string_view text);

// The time field without its brackets, in the local time whose offset from
// UTC is `local.tm_gmtoff`: "10/Oct/2000:13:55:36 -0700".
std::string format_access_time(const std::tm& local);

// format_access_time of `when` in the process's time zone; made once per
// second and thread.
std::string access_time_text(std::time_t when);

// One line in the Combined Log Format, with its line feed:
// client - user [time] "request line" status bytes "referer" "user agent".
// Texts are escaped (escape_access_text); in the client and the user, which
// stand outside quotes, a space is escaped too (\x20).
std::string format_access_line(const AccessEntry& entry, std::string_view time_text);

}  // namespace tolvar
