// Temporary: replaced by the command-line and YAML configuration builder.
#include "config/config.hpp"

namespace tolvar {
void set_command_line(int, char**) {}
Config _get_config() {
  Config config;
  config.file = "None";
  HostConfig host{"127.0.0.1", "8080", "default/welcomepage", "", "", "", false};
  config.put_host("127.0.0.1:8080", host);
  return config;
}
}  // namespace tolvar
