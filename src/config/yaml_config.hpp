#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "config/config_error.hpp"

namespace tolvar {

// Builds the configuration of file mode from YAML text. `file_name` becomes
// Config.file and starts every error message. Throws ConfigError.
Config parse_config_text(std::string_view text, std::string_view file_name);

// Reads the whole file and builds the configuration from it. Throws
// ConfigError when the file cannot be read, is a directory, is not valid
// UTF-8, or its content is not a valid configuration.
Config load_config_file(const std::string& path);

}  // namespace tolvar
