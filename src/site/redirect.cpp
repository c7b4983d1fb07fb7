#include "site/redirect.hpp"

namespace tolvar {

std::string location_safe(std::string_view target) {
  static constexpr std::string_view hex = "0123456789ABCDEF";
  std::string safe;
  safe.reserve(target.size());
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    // Browsers take a backslash for "/": "/\host" would name another host.
    if (byte > 0x20 && byte < 0x7f && c != '\\') {
      safe += c;
    } else {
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

}  // namespace tolvar
