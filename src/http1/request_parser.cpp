#include "http1/request_parser.hpp"

#include <array>

#include "lib/ascii.hpp"
#include "lib/log_escape.hpp"

namespace tolvar {

namespace {

// One line of the request text, without its LF, and where the next begins.
struct Line {
  std::string_view text;
  std::size_t next;
};

Line line_at(std::string_view text, std::size_t start) {
  const std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) return {text.substr(start), text.size()};
  return {text.substr(start, end - start), end + 1};
}

std::string_view without_trailing_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The blank line (empty or a lone CR) ends the head.
bool ends_head(std::string_view line) {
  return line.empty() || line == "\r";
}

std::string_view trim_value(std::string_view value) {
  return trim_blanks(without_trailing_cr(value));
}

std::string_view target_of(std::string_view request_line, std::string_view method) {
  if (method != "GET" && method != "POST" && method != "HEAD") return {};
  const std::size_t first = request_line.find(' ');
  const std::size_t last = request_line.rfind(' ');
  if (first == std::string_view::npos) return {};
  if (request_line.substr(last + 1).substr(0, 5) != "HTTP/") return {};
  if (last == first) return {};
  return request_line.substr(first + 1, last - first - 1);
}

constexpr std::array<std::string_view, 3> secret_fields = {"authorization", "proxy-authorization",
                                                           "cookie"};

bool is_secret_field(std::string_view name) {
  for (const std::string_view secret : secret_fields) {
    if (equals_ignoring_case(name, secret)) return true;
  }
  return false;
}

}  // namespace

ParsedRequest parse_request(std::string_view text) {
  ParsedRequest request;
  Line line = line_at(text, 0);
  const std::string_view request_line = without_trailing_cr(line.text);
  request.request_line = request_line;
  request.method = request_line.substr(0, request_line.find(' '));
  request.target = target_of(request_line, request.method);

  while (line.next < text.size()) {
    line = line_at(text, line.next);
    if (ends_head(line.text)) break;
    const std::size_t colon = line.text.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.text.substr(0, colon);
    if (!is_token(name)) {
      request.malformed_field_name = true;
      continue;
    }
    const std::string_view value = line.text.substr(colon + 1);
    if (equals_ignoring_case(name, "host")) {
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

std::string redact_request_text(std::string_view text) {
  std::string redacted;
  redacted.reserve(text.size());
  // Copy the request line, then walk the head line by line.
  Line line = line_at(text, 0);
  redacted.append(text.substr(0, line.next));
  std::size_t position = line.next;
  while (position < text.size()) {
    line = line_at(text, position);
    if (ends_head(line.text)) break;
    const std::size_t colon = line.text.find(':');
    if (colon != std::string_view::npos && is_secret_field(line.text.substr(0, colon))) {
      redacted.append(line.text.substr(0, colon + 1));
      if (!line.text.empty() && line.text.back() == '\r') redacted += '\r';
      if (line.next > position + line.text.size()) redacted += '\n';
    } else {
      redacted.append(text.substr(position, line.next - position));
    }
    position = line.next;
  }
  redacted.append(text.substr(position));
  return redacted;
}

std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t search_from) {
  // The first line is the request line, whatever it holds; each line after
  // it starts behind a line feed.
  const std::size_t from = search_from < 2 ? 0 : search_from - 2;
  for (std::size_t at = bytes.find('\n', from); at != std::string_view::npos;
       at = bytes.find('\n', at + 1)) {
    const std::string_view rest = bytes.substr(at + 1);
    if (rest.starts_with('\n')) return at + 2;
    if (rest.starts_with("\r\n")) return at + 3;
  }
  return std::nullopt;
}

std::string loggable_request(std::string_view text) {
  const std::optional<std::size_t> head_end = find_head_end(text);
  return escape_client_text_for_log(
      redact_request_text(head_end ? text.substr(0, *head_end) : text));
}

bool is_document_method(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

}  // namespace tolvar
