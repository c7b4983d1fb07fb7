/*
 * Finds a content type by cutting the text after the last dot out of a path and scanning a small
 * constant table for it. Types are returned as views of string literals, so they stay valid for
 * the whole program, while an extension is a view into the caller's path.
 */
#include "http/content_type.hpp"

#include <array>
#include <utility>

namespace tolvar {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> content_types = {{
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"txt", "text/txt"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"mp3", "audio/mpeg"},
    {"mp4", "audio/mp4"},
    {"ttf", "font/ttf"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
}};

}  // namespace

std::string_view get_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return path;
  // A path ending in a dot gives an empty extension, which matches no table entry.
  return path.substr(dot + 1);
}

std::optional<std::string_view> find_builtin_content_type(std::string_view extension) {
  for (const auto& [known, type] : content_types) {
    if (known == extension) return type;
  }
  return std::nullopt;
}

std::string_view get_content_type(std::string_view path) {
  return find_builtin_content_type(get_extension(path)).value_or("text/plain");
}

}  // namespace tolvar
