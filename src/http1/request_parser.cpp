/*
 * Turns the bytes of an HTTP/1.1 head into a Request whose texts are views, not copies.
 * read_request makes the bytes valid UTF-8 where needed, then parse_request splits the request
 * line and walks the header lines up to the end of the head. Odd lines do not stop the parse: they
 * set flags that later decide the answer and whether the connection is kept. The buffer parsed
 * must outlive the Request.
 */
#include "http1/request_parser.hpp"

#include <array>

#include "http/head_lines.hpp"
#include "lib/ascii.hpp"
#include "lib/utf8.hpp"

namespace tolvar {

namespace {

using namespace std::string_view_literals;

std::string_view without_trailing_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim_value(std::string_view value) {
  return trim_blanks(without_trailing_cr(value));
}

// Takes all between the first and the last space, so a target may itself hold spaces: "GET /a b
// HTTP/1.1" gives "/a b". Other methods, or a last token not starting with "HTTP/", give an empty
// target.
std::string_view target_of(std::string_view request_line, std::string_view method) {
  if (method != "GET" && method != "POST" && method != "HEAD") return {};
  const std::size_t first = request_line.find(' ');
  const std::size_t last = request_line.rfind(' ');
  if (first == std::string_view::npos) return {};
  if (request_line.substr(last + 1).substr(0, 5) != "HTTP/") return {};
  // A single space means there is no target, as in "GET HTTP/1.1".
  if (last == first) return {};
  return request_line.substr(first + 1, last - first - 1);
}

// Only exact matches count: "HTTP/1.2" gives other, which request_allows_keep_alive refuses.
HttpVersion version_of(std::string_view request_line) {
  const std::size_t space = request_line.rfind(' ');
  if (space == std::string_view::npos) return HttpVersion::other;
  const std::string_view version = request_line.substr(space + 1);
  if (version == "HTTP/1.1") return HttpVersion::http_1_1;
  if (version == "HTTP/1.0") return HttpVersion::http_1_0;
  return HttpVersion::other;
}

// Whether a Content-Length value says no body: one or more zeros.
bool is_zero_length(std::string_view value) {
  // "000" means no body, while an empty value or "+0" counts as announcing one, which errs towards
  // closing the connection.
  return !value.empty() && value.find_first_not_of('0') == std::string_view::npos;
}

// Flags are only set here, so tokens from several Connection lines add up, and "close, Keep-Alive"
// sets both.
void read_connection_tokens(std::string_view value, Request& request) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view token = trim_blanks(value.substr(0, comma));
    if (equals_ignoring_case(token, "close")) request.connection_close = true;
    if (equals_ignoring_case(token, "keep-alive")) request.connection_keep_alive = true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

Request parse_request(std::string_view text) {
  Request request;
  request.text = text;
  HeadLine line = head_line_at(text, 0);
  const std::string_view request_line = without_trailing_cr(line.text);
  request.request_line = request_line;
  request.method = request_line.substr(0, request_line.find(' '));
  request.target = target_of(request_line, request.method);
  request.version = version_of(request_line);
  if (request_line.find('\0') != std::string_view::npos) request.framed_exactly = false;

  // Also ends when the text runs out, so a head cut short still yields the fields received.
  while (line.next < text.size()) {
    line = head_line_at(text, line.next);
    if (ends_head(line.text)) break;
    const std::string_view framed = without_trailing_cr(line.text);
    // The sv suffix keeps the NUL in the search set; a plain C string would end before it. front()
    // needs a non-empty line, which relies on ends_head having stopped at an empty or CR-only one.
    if (framed.find_first_of("\r\0"sv) != std::string_view::npos || is_blank(framed.front())) {
      request.framed_exactly = false;
    }
    const std::size_t colon = line.text.find(':');
    if (colon == std::string_view::npos) {
      request.framed_exactly = false;
      continue;
    }
    const std::string_view name = line.text.substr(0, colon);
    // A blank before the colon, as in "Host : a", fails here, so the line's value is not read.
    if (!is_token(name)) {
      request.malformed_field_name = true;
      request.framed_exactly = false;
      continue;
    }
    const std::string_view value = line.text.substr(colon + 1);
    if (equals_ignoring_case(name, "transfer-encoding")) {
      request.announces_body = true;
    } else if (equals_ignoring_case(name, "content-length")) {
      if (!is_zero_length(trim_value(value))) request.announces_body = true;
    } else if (equals_ignoring_case(name, "connection")) {
      read_connection_tokens(trim_value(value), request);
    } else if (equals_ignoring_case(name, "host")) {
      // A repeated field overwrites the earlier value, so the last line wins, here and in the
      // branches below.
      request.requested_host = trim_value(value);
    } else if (equals_ignoring_case(name, "if-modified-since")) {
      request.if_modified_since = trim_value(value);
    } else if (equals_ignoring_case(name, "if-none-match")) {
      request.if_none_match = trim_value(value);
    } else if (equals_ignoring_case(name, "authorization")) {
      request.authorization = trim_value(value);
    } else if (equals_ignoring_case(name, "range")) {
      request.range = trim_value(value);
    } else if (equals_ignoring_case(name, "if-range")) {
      request.if_range = trim_value(value);
    } else if (equals_ignoring_case(name, "accept-encoding")) {
      request.accept_encoding = trim_value(value);
    } else if (equals_ignoring_case(name, "referer")) {
      request.referer = trim_value(value);
    } else if (equals_ignoring_case(name, "user-agent")) {
      request.user_agent = trim_value(value);
    }
  }
  return request;
}

// The result points into `bytes` or, after a replacement, into `decoded`; the caller must keep
// both alive and unchanged while using it. For valid input `decoded` is left untouched.
Request read_request(std::string_view bytes, std::string& decoded) {
  if (is_valid_utf8(bytes)) return parse_request(bytes);
  decoded = decode_utf8_with_replacement(bytes);
  return parse_request(decoded);
}

}  // namespace tolvar
