#include "http/traversal.hpp"

#include <cstddef>

namespace tolvar {

namespace {

// Occurrences of `pattern`, each search resuming after the previous match.
std::size_t count_non_overlapping(std::string_view text, std::string_view pattern) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(pattern); pos != std::string_view::npos;
       pos = text.find(pattern, pos + pattern.size())) {
    ++count;
  }
  return count;
}

}  // namespace

bool intrusion_try_detected(std::string_view text) {
  return text.find("..") != std::string_view::npos || count_non_overlapping(text, "//") >= 2;
}

}  // namespace tolvar
