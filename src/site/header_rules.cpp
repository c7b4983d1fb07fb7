#include "site/header_rules.hpp"

#include <fnmatch.h>

#include <string>

namespace tolvar {

const HeaderRule* find_header_rule(const std::vector<HeaderRule>& rules, std::string_view target) {
  if (rules.empty()) return nullptr;
  // fnmatch reads C strings: a path holding a NUL never reaches here (it is
  // refused before any file is opened), so the copy is the whole path.
  const std::string path(target);
  for (const HeaderRule& rule : rules) {
    if (::fnmatch(rule.match.c_str(), path.c_str(), 0) == 0) return &rule;
  }
  return nullptr;
}

bool matches_any(const std::vector<std::string>& patterns, std::string_view target) {
  if (patterns.empty()) return false;
  const std::string path(target);
  for (const std::string& pattern : patterns) {
    if (::fnmatch(pattern.c_str(), path.c_str(), 0) == 0) return true;
  }
  return false;
}

}  // namespace tolvar
