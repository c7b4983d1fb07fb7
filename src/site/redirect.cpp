/*
 * Builds Location values out of text the client controls, so that this text can neither break the
 * head line nor lead to another host. A redirect first has its placeholder filled by
 * with_host_name, using a name that redirect_host_name accepted, and then keep_path_location may
 * append the request's target. That order keeps a "{host}" inside the target from being replaced.
 */
#include "site/redirect.hpp"

#include <algorithm>

#include "lib/ascii.hpp"

namespace tolvar {

std::string location_safe(std::string_view target) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::string safe;
  safe.reserve(target.size());
  for (const char c : target) {
    // Unsigned, since a negative char would make the shift below index `hex` out of range.
    const auto byte = static_cast<unsigned char>(c);
    // Browsers take a backslash for "/": "/\host" would name another host.
    if (byte > 0x20 && byte < 0x7f && c != '\\') {
      safe += c;
    } else {
      // A backslash (0x5C) becomes "%5C". A "%" is itself kept, so escapes already in the target
      // are not encoded twice.
      safe += '%';
      safe += hex[byte >> 4];
      safe += hex[byte & 0x0f];
    }
  }
  return safe;
}

std::string_view with_one_leading_slash(std::string_view path) {
  while (path.starts_with("//")) path.remove_prefix(1);
  return path;
}

std::string keep_path_location(std::string_view redirect_to, std::string_view target) {
  std::string location(redirect_to);
  if (target.empty() || target.front() != '/') return location;
  if (!location.empty() && location.back() == '/') location.pop_back();
  location += location_safe(with_one_leading_slash(target));
  return location;
}

namespace {

bool is_host_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  // Capitals fail here; the caller has already lowered the name.
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool is_ipv6_literal(std::string_view text) {
  if (text.size() < 4 || text.front() != '[' || text.back() != ']') return false;
  const std::string_view inside = text.substr(1, text.size() - 2);
  return inside.find(':') != std::string_view::npos &&
         std::all_of(inside.begin(), inside.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
         });
}

}  // namespace

std::optional<std::string> redirect_host_name(std::string_view host) {
  std::string name;
  name.reserve(host.size());
  for (const char c : host) name += lower_ascii(c);
  // The port: after the last colon outside an IPv6 literal's brackets.
  const std::size_t bracket = name.rfind(']');
  const std::size_t colon = name.rfind(':');
  // In "[::1]:8080" the last colon follows the bracket and the port is cut; in "[::1]" it lies
  // inside and the name stays whole.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    const std::string_view port = std::string_view(name).substr(colon + 1);
    // An empty port passes, so "a.org:" gives "a.org".
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    name.resize(colon);
  }
  if (name.starts_with('[')) {
    if (!is_ipv6_literal(name)) return std::nullopt;
    return name;
  }
  // Only one dot goes: "a.org.." still ends in an empty label and is refused below.
  if (name.ends_with('.')) name.pop_back();
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::string_view rest = name;
  for (;;) {
    const std::size_t dot = rest.find('.');
    // For the last label `dot` is npos and substr takes all that remains, so it is checked before
    // the loop ends.
    if (!is_host_label(rest.substr(0, dot))) return std::nullopt;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return name;
}

std::string with_host_name(std::string_view redirect_to, std::string_view host_name) {
  std::string location;
  location.reserve(redirect_to.size() + host_name.size());
  for (;;) {
    const std::size_t found = redirect_to.find(host_placeholder);
    location += redirect_to.substr(0, found);
    if (found == std::string_view::npos) break;
    // The name goes straight to the output and is not searched for placeholders.
    location += host_name;
    redirect_to.remove_prefix(found + host_placeholder.size());
  }
  return location;
}

}  // namespace tolvar
