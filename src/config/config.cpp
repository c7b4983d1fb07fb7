#include "config/config.hpp"

#include <algorithm>
#include <mutex>

namespace tolvar {

void Config::put_host(std::string key, HostConfig host) {
  const auto found = std::find_if(hosts.begin(), hosts.end(),
                                  [&key](const auto& entry) { return entry.first == key; });
  if (found != hosts.end()) {
    found->second = std::move(host);
  } else {
    hosts.emplace_back(std::move(key), std::move(host));
  }
}

const Config& ConfigValue::get() const {
  // A function-local static is built once, and concurrent first uses wait.
  static const Config config = _get_config();
  return config;
}

}  // namespace tolvar
