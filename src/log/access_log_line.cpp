/*
 * Turns an answered request into one line of access-log text, in two stages. access_entry_of first
 * copies the texts, cut but still raw, into an entry whose client and byte count the caller fills
 * in. format_access_line then escapes those texts as it joins them with a time text, normally from
 * access_time_text. The only state kept between calls is that function's per-thread cache, so
 * threads need no lock here.
 */
#include "log/access_log_line.hpp"

#include <array>
#include <cstdio>

#include "lib/limits.hpp"

namespace tolvar {

namespace {

constexpr std::array<std::string_view, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Only the last two decimal digits are kept, with a leading zero: 7 gives "07". The value must not
// be negative, or the remainders would yield characters below '0'.
void append_two_digits(std::string& out, long value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

void append_field(std::string& out, std::string_view text) {
  if (text.empty()) {
    out += '-';
  } else {
    out += escape_access_text(text);
  }
}

// A field outside quotes (the user) ends at a space: its spaces are escaped
// too.
void append_bare_field(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  append_field(out, text);
  // The search starts at this field, leaving earlier separators alone. It ends because the
  // replacement contains no space.
  for (std::size_t at = out.find(' ', start); at != std::string::npos; at = out.find(' ', at)) {
    out.replace(at, 1, "\\x20");
  }
}

}  // namespace

std::string_view logged_part(std::string_view text) {
  return text.substr(0, max_logged_request_bytes);
}

AccessEntry access_entry_of(const Request& request, const Response& response) {
  AccessEntry entry;
  entry.request_line = logged_part(request.request_line);
  // An HTTP/2 or HTTP/3 request's line is written as nginx writes it:
  // "GET /x HTTP/2.0", "GET /x HTTP/3.0".
  if (request.version == HttpVersion::http_2) entry.request_line += " HTTP/2.0";
  // The suffix is added after the cut, so even an overlong request line keeps its version.
  if (request.version == HttpVersion::http_3) entry.request_line += " HTTP/3.0";
  entry.referer = logged_part(request.referer);
  entry.user_agent = logged_part(request.user_agent);
  entry.status = response.status;
  entry.user = response.user;
  return entry;
}

std::string escape_access_text(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a byte such as 0xe9 would be negative and the shift below would index
    // outside hex.
    const auto byte = static_cast<unsigned char>(c);
    // Escaping the backslash too keeps a client's literal \x22 distinct from an escaped quote.
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::string format_access_time(const std::tm& local) {
  std::string out;
  out.reserve(26);
  append_two_digits(out, local.tm_mday);
  out += '/';
  out += month_names[static_cast<std::size_t>(local.tm_mon) % month_names.size()];
  out += '/';
  out += std::to_string(local.tm_year + 1900);
  out += ':';
  append_two_digits(out, local.tm_hour);
  out += ':';
  append_two_digits(out, local.tm_min);
  out += ':';
  append_two_digits(out, local.tm_sec);
  const long offset_minutes = local.tm_gmtoff / 60;
  // The sign is split off first because append_two_digits needs non-negative values: -25200
  // seconds is -420 minutes, giving " -", "07" and "00".
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  out += offset_minutes < 0 ? " -" : " +";
  append_two_digits(out, magnitude / 60);
  append_two_digits(out, magnitude % 60);
  return out;
}

std::string access_time_text(std::time_t when) {
  // Requests come many per second: the time zone is consulted once a second.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  if (when != cached_second) {
    std::tm local{};
    // A failed conversion leaves the cache untouched, so the next call tries again.
    if (::localtime_r(&when, &local) == nullptr) return "-";
    cached_text = format_access_time(local);
    cached_second = when;
  }
  return cached_text;
}

std::string format_access_line(const AccessEntry& entry, std::string_view time_text) {
  std::string line;
  line.reserve(96 + entry.request_line.size() + entry.referer.size() + entry.user_agent.size());
  append_bare_field(line, entry.client);
  line += " - ";
  append_bare_field(line, entry.user);
  line += " [";
  line += time_text;
  line += "] \"";
  append_field(line, entry.request_line);
  line += "\" ";
  line += std::to_string(entry.status);
  line += ' ';
  if (entry.body_bytes == 0) {
    line += '-';
  } else {
    line += std::to_string(entry.body_bytes);
  }
  line += " \"";
  append_field(line, entry.referer);
  line += "\" \"";
  append_field(line, entry.user_agent);
  line += "\"\n";
  return line;
}

}  // namespace tolvar
