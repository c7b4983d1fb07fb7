#include "config/get_config.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "config/config_error.hpp"
#include "config/yaml_config.hpp"
#include "lib/utf8.hpp"

namespace tolvar {

namespace {

// The arguments after the program name, as main received them.
std::vector<std::string>& saved_arguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::variant<Config, ProgramExit> build_config(const std::vector<std::string>& args) {
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<ProgramExit>(&parsed)) return *exit;
  const auto& options = std::get<CommandLineOptions>(parsed);
  try {
    const std::string file = options.file.value_or("");
    if (file.empty()) {
      // Values are checked first: a bad value is named as such even when
      // its partner option is missing.
      Config config = command_line_config(options);
      if (auto error = tls_option_error(options)) return *std::move(error);
      config.check = options.check;
      return config;
    }
    if (!is_valid_utf8(file)) {
      throw ConfigError("command line: --file: the path is not valid UTF-8");
    }
    Config config = load_config_file(file);
    config.check = options.check;
    return config;
  } catch (const ConfigError& e) {
    return ProgramExit{config_error_status, "", std::string(e.what()) + "\n"};
  }
}

void set_command_line(int argc, char** argv) {
  std::vector<std::string>& arguments = saved_arguments();
  arguments.clear();
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
}

Config _get_config() {
  auto outcome = build_config(saved_arguments());
  // The file's text and YAML tree are gone by now, but the C library keeps
  // the memory they took (about 100 MiB for 200,000 hosts): hand it back.
  malloc_trim(0);
  if (auto* config = std::get_if<Config>(&outcome)) return std::move(*config);
  const auto& exit = std::get<ProgramExit>(outcome);
  write_all(stdout, exit.out);
  write_all(stderr, exit.err);
  std::exit(exit.status);
}

}  // namespace tolvar
