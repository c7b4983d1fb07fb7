#include "http1/keep_alive.hpp"

#include <optional>

#include "lib/ascii.hpp"

namespace tolvar {

namespace {

enum class Version { http_1_0, http_1_1, other };

// The next line of `text` (without its LF and a CR before it), moving past it.
std::string_view take_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

Version version_of(std::string_view request_line) {
  const std::size_t space = request_line.rfind(' ');
  if (space == std::string_view::npos) return Version::other;
  const std::string_view version = request_line.substr(space + 1);
  if (version == "HTTP/1.1") return Version::http_1_1;
  if (version == "HTTP/1.0") return Version::http_1_0;
  return Version::other;
}

// Whether a Content-Length value says no body: one or more zeros.
bool is_zero_length(std::string_view value) {
  return !value.empty() && value.find_first_not_of('0') == std::string_view::npos;
}

struct ConnectionTokens {
  bool close = false;
  bool keep_alive = false;
};

void read_connection_tokens(std::string_view value, ConnectionTokens& tokens) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view token = trim_blanks(value.substr(0, comma));
    if (equals_ignoring_case(token, "close")) tokens.close = true;
    if (equals_ignoring_case(token, "keep-alive")) tokens.keep_alive = true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

bool request_allows_keep_alive(std::string_view head) {
  if (head.find('\0') != std::string_view::npos) return false;
  std::string_view rest = head;
  const Version version = version_of(take_line(rest));
  if (version == Version::other) return false;
  ConnectionTokens tokens;
  while (!rest.empty()) {
    const std::string_view line = take_line(rest);
    if (line.empty()) break;  // the end of the head
    if (line.find('\r') != std::string_view::npos || is_blank(line.front())) return false;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // A name that is not a token (blanks, control bytes) may be framed
    // another way by a proxy in front.
    const std::string_view name = line.substr(0, colon);
    if (!is_token(name)) return false;
    const std::string_view value = trim_blanks(line.substr(colon + 1));
    if (equals_ignoring_case(name, "Transfer-Encoding")) return false;
    if (equals_ignoring_case(name, "Content-Length") && !is_zero_length(value)) return false;
    if (equals_ignoring_case(name, "Connection")) read_connection_tokens(value, tokens);
  }
  if (tokens.close) return false;
  return version == Version::http_1_1 || tokens.keep_alive;
}

Persistence decide_persistence(const KeepAlivePolicy& policy, std::string_view head, bool framed,
                               std::uint16_t status, std::uint64_t answered) {
  const bool kept = policy.on() && framed && status != 400 && answered + 1 < policy.max_requests &&
                    request_allows_keep_alive(head);
  return kept ? Persistence::keep_alive : Persistence::close;
}

}  // namespace tolvar
