#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvar {

// One virtual host. Settings are texts; an empty text means not set.
struct HostConfig {
  std::string host;
  std::string port;
  std::string root;
  std::string resources;
  std::string redirect_to;
  std::string authfile;
  bool redirect_permanent = false;
  // Hash the whole root in the background at start-up.
  bool prehash = false;
};

// The TLS settings of one port.
struct SslConfig {
  std::string port;
  std::string key;
  std::string cert;
};

// The whole configuration; built once, then only read.
struct Config {
  std::string file;
  std::string loglevel = "info";
  // TLS table: decimal port text -> settings.
  std::map<std::string, SslConfig> ssl;
  // Host table: host key -> host, in the order of the configuration file
  // (keys are unique; the first host is the fallback host).
  std::vector<std::pair<std::string, HostConfig>> hosts;
  // Lines for standard error found while reading the file (unknown keys),
  // without line ends. They never stop the start.
  std::vector<std::string> warnings;

  // Inserts the host under `key`, replacing an entry already stored there in
  // its place.
  void put_host(std::string key, HostConfig host);
};

// Hands the process's command line to the configuration module. main calls it
// before the first log statement, which builds CONFIG from it.
void set_command_line(int argc, char** argv);

// Builds a new Config from the command line given to set_command_line: file
// mode when the file option names a file, command-line mode otherwise.
// Configuration errors print one message to standard error and exit with
// status 1; --help and --version print and exit with status 0.
Config _get_config();

// The process-wide configuration, built by _get_config on first use
// (thread-safe), then read-only.
struct ConfigValue {
  const Config& get() const;
  operator const Config&() const { return get(); }
  const Config* operator->() const { return &get(); }
};
inline constexpr ConfigValue CONFIG{};

}  // namespace tolvar
