#include "config/startup_warnings.hpp"

#include "lib/log_escape.hpp"

namespace tolvar {

namespace {

bool serves_documents(const HostConfig& host) {
  return host.redirect_to.empty();
}

}  // namespace

std::vector<std::string> no_root_warnings(const Config& config) {
  std::vector<std::string> warnings;
  for (const auto& [key, host] : config.hosts) {
    if (serves_documents(host) && host.root.empty()) {
      warnings.push_back(escape_for_log(key) + ": no document root: no documents are served");
    }
  }
  return warnings;
}

std::vector<std::string> startup_warnings(const Config& config) {
  std::vector<std::string> warnings = config.warnings;
  const std::vector<std::string> no_root = no_root_warnings(config);
  warnings.insert(warnings.end(), no_root.begin(), no_root.end());
  return warnings;
}

}  // namespace tolvar
