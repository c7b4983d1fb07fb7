/*
 * Turns the host name a client sent into a key of the host table and picks the host that answers
 * on the listener's port.
 */
#include "server/host_selection.hpp"

namespace tolvar {

std::string complete_host(std::string_view requested_host, std::string_view default_port) {
  const std::size_t colon = requested_host.find(':');
  std::string completed;
  // With default port "80", "a.org" becomes "a.org:80" and ":81" becomes ":81:80".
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

// Hosts of other ports are passed over, even if their key matches. The fallback is the first host
// met with this port, or null when none has it.
HostChoice choose_host(const Config& config, std::string_view completed_host,
                       std::string_view listener_port) {
  const HostConfig* fallback = nullptr;
  for (const auto& [key, host] : config.hosts) {
    if (host.port != listener_port) continue;
    if (key == completed_host) return {&host, true};
    if (fallback == nullptr) fallback = &host;
  }
  return {fallback, false};
}

}  // namespace tolvar
