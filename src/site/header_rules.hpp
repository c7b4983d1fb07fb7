#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace tolvar {

// The first rule whose shell-style pattern (fnmatch: "*", "?" and "[...]",
// where "*" also crosses "/") matches the whole target path, or nullptr.
const HeaderRule* find_header_rule(const std::vector<HeaderRule>& rules, std::string_view target);

// Whether any of the shell-style patterns (as find_header_rule reads them)
// matches the whole target path.
bool matches_any(const std::vector<std::string>& patterns, std::string_view target);

}  // namespace tolvar
