#include "config/command_line.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <sstream>
#include <string_view>

#include "config/config_error.hpp"
#include "config/head_text.hpp"
#include "lib/log_escape.hpp"
#include "lib/utf8.hpp"

namespace tolvar {

namespace {

struct OptionEntry {
  std::string_view name;  // long name and value placeholder
  std::string_view short_name;
  std::string_view help;
  std::optional<std::string> CommandLineOptions::*field;
};

// Registered in this order, which is also the order of the help text.
constexpr std::array<OptionEntry, 11> option_table = {{
    {"host", "h", "The host to run", &CommandLineOptions::host},
    {"port", "p", "The port to run", &CommandLineOptions::port},
    {"root", "r", "The document root", &CommandLineOptions::root},
    {"resources", "s", "The resources directory", &CommandLineOptions::resources},
    {"file", "f", "The document conf", &CommandLineOptions::file},
    {"key", "k", "The ssl key", &CommandLineOptions::key},
    {"cert", "c", "The ssl cert", &CommandLineOptions::cert},
    {"loglevel", "l", "The loglevel", &CommandLineOptions::loglevel},
    {"redirect_to", "t", "The redirect target", &CommandLineOptions::redirect_to},
    {"redirect_permanent", "u", "Should redirect permanent",
     &CommandLineOptions::redirect_permanent},
    {"authfile", "a", "Path to the authentication file for basic auth",
     &CommandLineOptions::authfile},
}};

constexpr std::string_view program_name = "Tolvar 2";
constexpr std::string_view usage_line = "Usage: tolvar [OPTIONS]";

// Standard error of every usage error: the problem, the usage line and where
// to read more.
std::string usage_error_text(std::string_view problem) {
  return "tolvar: " + escape_for_log(problem) + "\n" + std::string(usage_line) +
         "\nRun with --help for more information.\n";
}

// The value of an option that the configuration reads, checked for UTF-8.
std::string checked_value(const std::optional<std::string>& value, std::string_view option,
                          std::string_view fallback) {
  if (!value) return std::string(fallback);
  if (!is_valid_utf8(*value)) {
    throw ConfigError("command line: --" + std::string(option) + ": the value \"" +
                      escape_for_log(*value) + "\" is not valid UTF-8");
  }
  return *value;
}

// "--name=value" of a value option as the two arguments "--name" "value".
// CLI11 reads an empty text after the equals sign as no value at all and
// would take the next argument instead; split, "--file=" is the empty value.
// Arguments after "--" stay as they are.
std::vector<std::string> split_long_values(const std::vector<std::string>& args) {
  std::vector<std::string> result;
  bool options_ended = false;
  for (const std::string& arg : args) {
    const auto equals = arg.find('=');
    const bool value_option =
        !options_ended && arg.rfind("--", 0) == 0 && equals != std::string::npos &&
        std::any_of(option_table.begin(), option_table.end(), [&](const OptionEntry& entry) {
          return std::string_view(arg).substr(2, equals - 2) == entry.name;
        });
    if (arg == "--") options_ended = true;
    if (value_option) {
      result.push_back(arg.substr(0, equals));
      result.push_back(arg.substr(equals + 1));
    } else {
      result.push_back(arg);
    }
  }
  return result;
}

}  // namespace

std::variant<CommandLineOptions, ProgramExit> parse_command_line(
    const std::vector<std::string>& args) {
  // The program name heads the help text; the usage line names the binary.
  CLI::App app{std::string(program_name), "tolvar"};
  // -h is the host option, so help is reachable as --help only.
  app.set_help_flag("--help", "Print this help message and exit");
  std::array<std::string, option_table.size()> values;
  std::array<CLI::Option*, option_table.size()> options{};
  for (std::size_t i = 0; i < option_table.size(); ++i) {
    const OptionEntry& entry = option_table[i];
    const std::string names = "-" + std::string(entry.short_name) + ",--" + std::string(entry.name);
    options[i] = app.add_option(names, values[i], std::string(entry.help))
                     ->type_name(std::string(entry.name));
  }
  bool check = false;
  app.add_flag("--check", check, "Check the configuration and exit");
  app.set_version_flag("-V,--version", std::string(program_name));
  app.failure_message(
      [](const CLI::App*, const CLI::Error& e) { return usage_error_text(e.what()); });

  // CLI11 takes the arguments last first.
  const std::vector<std::string> split = split_long_values(args);
  std::vector<std::string> reversed(split.rbegin(), split.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = app.exit(e, out, err);
    // Help and version succeed; every other parse error is a usage error.
    return ProgramExit{status == 0 ? 0 : usage_error_status, out.str(), err.str()};
  }

  CommandLineOptions parsed;
  for (std::size_t i = 0; i < option_table.size(); ++i) {
    if (options[i]->count() > 0) parsed.*option_table[i].field = values[i];
  }
  parsed.check = check;
  return parsed;
}

Config command_line_config(const CommandLineOptions& options) {
  const std::string host = checked_value(options.host, "host", "127.0.0.1");
  const std::string port = checked_value(options.port, "port", "8080");

  HostConfig entry;
  entry.host = host;
  entry.port = port;
  entry.root = checked_value(options.root, "root", "default/welcomepage");
  entry.resources = checked_value(options.resources, "resources", "");
  entry.redirect_to = checked_value(options.redirect_to, "redirect_to", "");
  if (!fits_in_head_line(entry.redirect_to)) {
    throw ConfigError("command line: --redirect_to: the value \"" +
                      escape_for_log(entry.redirect_to) + "\" holds a control character");
  }
  entry.authfile = checked_value(options.authfile, "authfile", "");
  // Only the presence of the option counts; its value is never read.
  entry.redirect_permanent = options.redirect_permanent.has_value();

  Config config;
  config.file = "None";
  config.loglevel = checked_value(options.loglevel, "loglevel", "info");
  if (std::string warning = unknown_log_level_warning(config.loglevel, "command line: --");
      !warning.empty()) {
    config.warnings.push_back(std::move(warning));
  }
  config.put_host(host + ":" + port, entry);

  const std::string key = checked_value(options.key, "key", "");
  const std::string cert = checked_value(options.cert, "cert", "");
  if (!key.empty() && !cert.empty()) config.ssl[port] = SslConfig{port, key, cert};
  return config;
}

std::optional<ProgramExit> tls_option_error(const CommandLineOptions& options) {
  if (options.key.has_value() != options.cert.has_value()) {
    return ProgramExit{usage_error_status, "",
                       usage_error_text("-k/--key and -c/--cert must be given together")};
  }
  if (options.key.value_or("").empty() != options.cert.value_or("").empty()) {
    return ProgramExit{
        usage_error_status, "",
        usage_error_text("-k/--key and -c/--cert must both name a file or both be empty")};
  }
  return std::nullopt;
}

}  // namespace tolvar
