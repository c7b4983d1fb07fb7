#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"

namespace tolvar {

// Every warning of the start-up: the configuration's own (unknown keys).
std::vector<std::string> startup_warnings(const Config& config);

}  // namespace tolvar
