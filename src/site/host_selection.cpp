#include "site/host_selection.hpp"

namespace tolvar {

std::string complete_host(std::string_view requested_host, std::string_view default_port) {
  const std::size_t colon = requested_host.find(':');
  std::string completed;
  if (colon != std::string_view::npos && colon != 0) {
    completed.assign(requested_host);
    return completed;
  }
  completed.reserve(requested_host.size() + 1 + default_port.size());
  completed.append(requested_host);
  completed += ':';
  completed.append(default_port);
  return completed;
}

HostChoice choose_host(const Config& config, std::string_view completed_host,
                       std::string_view listener_port) {
  // Keys are unique, so the host stored under the key is the only one that
  // can match; it still answers on its own port only.
  const HostConfig* host = config.hosts.find(completed_host);
  if (host != nullptr && host->port == listener_port) return {host, true};
  return {config.hosts.first_on_port(listener_port), false};
}

}  // namespace tolvar
