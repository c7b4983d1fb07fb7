#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config.hpp"

namespace tolvar {

// The values of the eleven command-line options; an absent option is empty
// (std::nullopt), an option given with an empty value holds "".
struct CommandLineOptions {
  std::optional<std::string> host;
  std::optional<std::string> port;
  std::optional<std::string> root;
  std::optional<std::string> resources;
  std::optional<std::string> file;
  std::optional<std::string> key;
  std::optional<std::string> cert;
  std::optional<std::string> loglevel;
  std::optional<std::string> redirect_to;
  std::optional<std::string> redirect_permanent;
  std::optional<std::string> authfile;
  // --check: read and check the configuration, then exit.
  bool check = false;
};

// The program ends instead of starting: after --help or --version (status 0)
// or a usage or configuration error (non-zero). `out` goes to standard
// output, `err` to standard error.
struct ProgramExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Exit status of usage errors (unknown, valueless or repeated options).
inline constexpr int usage_error_status = 2;
// Exit status of configuration errors (bad option value, bad file).
inline constexpr int config_error_status = 1;

// Parses the arguments that follow the program name.
std::variant<CommandLineOptions, ProgramExit> parse_command_line(
    const std::vector<std::string>& args);

// The single-host configuration of command-line mode, built from the options
// with their defaults. Throws ConfigError for a value that is not valid UTF-8
// and for a redirect target holding a control character.
Config command_line_config(const CommandLineOptions& options);

// The usage error of command-line mode when the TLS options come apart: -k
// without -c or -c without -k, or one of them empty and the other not (a TLS
// port needs both files; half of them would silently serve plain HTTP).
// nullopt when both name a file, both are empty or neither is given.
std::optional<ProgramExit> tls_option_error(const CommandLineOptions& options);

}  // namespace tolvar
