#pragma once

#include <cstddef>
#include <string_view>

namespace tolvar {

// One line of a request head's text, without its LF, and where the next
// line begins.
struct HeadLine {
  std::string_view text;
  std::size_t next;
};

inline HeadLine head_line_at(std::string_view text, std::size_t start) {
  const std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) return {text.substr(start), text.size()};
  return {text.substr(start, end - start), end + 1};
}

// The blank line (empty or a lone CR) ends the head.
inline bool ends_head(std::string_view line) {
  return line.empty() || line == "\r";
}

}  // namespace tolvar
