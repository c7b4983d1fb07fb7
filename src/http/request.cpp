/*
 * Finds where a request head ends and turns request text into text for the log. loggable_request
 * drives the rest: it cuts at find_head_end, redacts, then escapes. Redaction comes before
 * escaping because it splits the text at its raw line ends.
 */
#include "http/request.hpp"

#include <array>

#include "http/head_lines.hpp"
#include "lib/ascii.hpp"
#include "lib/log_escape.hpp"

namespace tolvar {

namespace {

// The size must equal the list: a larger one would leave empty entries, which match a line with an
// empty name.
constexpr std::array<std::string_view, 3> secret_fields = {"authorization", "proxy-authorization",
                                                           "cookie"};

bool is_secret_field(std::string_view name) {
  for (const std::string_view secret : secret_fields) {
    if (equals_ignoring_case(name, secret)) return true;
  }
  return false;
}

}  // namespace

std::string redact_request_text(std::string_view text) {
  std::string redacted;
  redacted.reserve(text.size());
  // Copy the request line, then walk the head line by line.
  HeadLine line = head_line_at(text, 0);
  redacted.append(text.substr(0, line.next));
  std::size_t position = line.next;
  while (position < text.size()) {
    line = head_line_at(text, position);
    if (ends_head(line.text)) break;
    const std::size_t colon = line.text.find(':');
    if (colon != std::string_view::npos && is_secret_field(line.text.substr(0, colon))) {
      redacted.append(line.text.substr(0, colon + 1));
      // The CR is part of line.text but the LF is not, so each is restored only where it stood:
      // "Cookie: a=b\r\n" becomes "Cookie:\r\n".
      if (!line.text.empty() && line.text.back() == '\r') redacted += '\r';
      if (line.next > position + line.text.size()) redacted += '\n';
    } else {
      redacted.append(text.substr(position, line.next - position));
    }
    position = line.next;
  }
  // After a break, position is still the start of the line that ends the head.
  redacted.append(text.substr(position));
  return redacted;
}

std::optional<std::size_t> find_head_end(std::string_view bytes, std::size_t search_from) {
  // The first line is the request line, whatever it holds; each line after
  // it starts behind a line feed.
  const std::size_t from = search_from < 2 ? 0 : search_from - 2;
  // Stepping back two bytes catches an end split between reads: with "\n\r" at offsets 8 and 9 and
  // search_from 10, a "\n" arriving at 10 gives 8 + 3 = 11.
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
