#pragma once

#include <string>
#include <variant>
#include <vector>

#include "config/command_line.hpp"
#include "config/config.hpp"

namespace tolvar {

// Everything _get_config does short of printing and exiting: parses the
// arguments that follow the program name and builds the configuration in file
// mode (a non-empty file option) or command-line mode, or says how the
// program must end instead.
std::variant<Config, ProgramExit> build_config(const std::vector<std::string>& args);

}  // namespace tolvar
