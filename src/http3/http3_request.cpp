#include "http3/http3_request.hpp"

#include <algorithm>

#include "http/field_request.hpp"
#include "lib/ascii.hpp"
#include "lib/limits.hpp"

namespace tolvar {

namespace {

using namespace std::string_view_literals;

bool fail(Http3RequestHead& head, std::string problem) {
  if (head.problem.empty()) head.problem = std::move(problem);
  return false;
}

// Fields that name or shape a connection, which HTTP/3 leaves to QUIC
// (RFC 9114, 4.2).
bool is_connection_field(std::string_view name) {
  static constexpr std::string_view names[] = {"connection", "keep-alive", "proxy-connection",
                                               "transfer-encoding", "upgrade"};
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// A byte a target or an authority may hold as sent: visible ASCII, or a
// byte of a UTF-8 sequence (decoded later, with replacement where broken).
bool is_visible_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte != 0x7F;
}

}  // namespace

bool add_http3_field(Http3RequestHead& head, std::string_view name, std::string_view value) {
  if (!head.problem.empty()) return false;
  head.field_bytes += name.size() + value.size() + 32;
  if (head.field_bytes > h3_max_field_section_bytes) return fail(head, "field section too large");
  if (name.empty()) return fail(head, "empty field name");
  if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return fail(head, "upper-case field name");
  }
  if (value.find_first_of("\r\n\0"sv) != std::string_view::npos) {
    return fail(head, "line break or NUL in a field value");
  }
  if (name.front() == ':') {
    if (head.regular_seen) return fail(head, "pseudo-field after a regular field");
    const auto take = [&head, value](bool& seen, std::string& into) {
      if (seen) return fail(head, "repeated pseudo-field");
      seen = true;
      into = value;
      return true;
    };
    // The request line is made of these: a space or a control byte in one
    // would make another method, target or line of it.
    if (name == ":method" || name == ":scheme") {
      if (!value.empty() && !is_token(value)) return fail(head, "method or scheme not a token");
    } else if (!std::all_of(value.begin(), value.end(), is_visible_byte)) {
      return fail(head, "space or control byte in :path or :authority");
    }
    if (name == ":method") return take(head.has_method, head.method);
    if (name == ":scheme") return take(head.has_scheme, head.scheme);
    if (name == ":path") return take(head.has_path, head.path);
    if (name == ":authority") {
      if (!take(head.has_authority, head.authority)) return false;
      if (!head.host.empty() && !equals_ignoring_case(head.host, head.authority)) {
        return fail(head, "host and :authority disagree");
      }
      return true;
    }
    return fail(head, "unknown pseudo-field");
  }
  // A name with a NUL, a control byte, a space or a colon would make a line
  // of its own, or another field, in the request's HTTP/1.1 text.
  if (!is_token(name)) return fail(head, "field name that is not a token");
  head.regular_seen = true;
  if (is_connection_field(name)) return fail(head, "connection-specific field");
  if (name == "te" && value != "trailers") return fail(head, "TE other than trailers");
  if (name == "host") {
    if (!std::all_of(value.begin(), value.end(), is_visible_byte)) {
      return fail(head, "space or control byte in host");
    }
    // Which of two names chose the host would be a guess.
    if (head.has_authority && !equals_ignoring_case(value, head.authority)) {
      return fail(head, "host and :authority disagree");
    }
    if (!head.host.empty() && head.host != value) return fail(head, "two host fields disagree");
    head.host = value;
    return true;
  }
  head.fields.push_back({std::string(name), std::string(value)});
  return true;
}

bool complete_http3_head(Http3RequestHead& head) {
  if (!head.problem.empty()) return false;
  if (!head.has_method || head.method.empty()) return fail(head, "no :method");
  if (head.method == "CONNECT") {
    if (head.has_scheme || head.has_path) return fail(head, "CONNECT with :scheme or :path");
    if (head.authority.empty()) return fail(head, "CONNECT without :authority");
    return true;
  }
  if (!head.has_scheme || head.scheme.empty()) return fail(head, "no :scheme");
  if (!head.has_path || head.path.empty()) return fail(head, "no :path");
  if ((head.scheme == "https" || head.scheme == "http") && head.authority.empty() &&
      head.host.empty()) {
    return fail(head, "no :authority or host");
  }
  return true;
}

SharedRequest make_http3_request(const Http3RequestHead& head, bool decode) {
  return make_field_request({head.method, head.path, head.authority, head.host, head.fields},
                            HttpVersion::http_3, decode);
}

}  // namespace tolvar
