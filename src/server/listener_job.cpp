/*
 * Runs one configured port from its text to its end and gathers the settings its connections are
 * served with. run_listener_job parses the text and calls the given serve function; a bad number
 * or an exception becomes a line on standard error followed by listener_failed(). Settings of a
 * single port are found through port_config, which reduces the text to its number first, so
 * different spellings of a port find the same entry.
 */
#include "server/listener_job.hpp"

#include <cstdio>
#include <exception>
#include <optional>

#include "lib/access_log.hpp"
#include "lib/log.hpp"
#include "lib/log_escape.hpp"
#include "server/inherited_sockets.hpp"
#include "server/lifecycle.hpp"
#include "server/request_handler.hpp"
#include "utils/ports.hpp"

namespace tolvar {

namespace {

void report_listener_failure(const std::string& port_text, const std::string& reason) {
  // One write, so messages of listeners failing together do not mix.
  const std::string line =
      "tolvar: cannot listen on port " + escape_for_log(port_text) + ": " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

// The message goes to the log before the text is parsed, so also for a text that is no port
// number. A `serve` that returns without throwing is not reported as a failure.
void run_listener_job(std::string_view listening_message, const std::string& port_text,
                      void (*serve)(std::uint64_t port, const std::string& port_text)) {
  log_info([&] { return std::string(listening_message) + escape_for_log(port_text); });
  const std::optional<std::uint64_t> port = parse_port_text(port_text);
  if (!port) {
    report_listener_failure(port_text,
                            "not a port number (an optional \"+\" and decimal digits only)");
    listener_failed();
    return;
  }
  try {
    serve(*port, port_text);
  } catch (const std::exception& error) {
    report_listener_failure(port_text, error.what());
    listener_failed();
  }
}

// The transport maker and the handshake flag are not set here; proxy_protocol keeps its default
// when the port has no entry of its own.
PortSettings served_port_settings(const std::string& port_text, std::string default_port) {
  PortSettings settings;
  settings.port_text = port_text;
  settings.default_port = std::move(default_port);
  settings.handler = [](std::string_view bytes, std::string_view default_port,
                        std::string_view listener_port, DocumentTags& tags) {
    return handle_request(bytes, default_port, listener_port, tags);
  };
  settings.hashing = &process_hashing_pool();
  const Config& config = CONFIG;
  settings.keep_alive.idle_timeout = std::chrono::seconds(config.keepalive_timeout);
  settings.keep_alive.max_requests = config.keepalive_requests;
  if (const PortConfig* port = port_config(config, port_text)) {
    settings.proxy_protocol = port->proxy_protocol;
  }
  settings.access_log = process_access_log();
  return settings;
}

// Looks up the plain decimal form: "+443" parses to 443 and is searched as "443". The result
// points into `config` and must not outlive it; null means no entry or a text that is no port
// number.
const PortConfig* port_config(const Config& config, std::string_view port_text) {
  if (config.ports.empty()) return nullptr;
  const std::optional<std::uint64_t> port = parse_port_text(port_text);
  if (!port) return nullptr;
  const auto found = config.ports.find(std::to_string(*port));
  return found == config.ports.end() ? nullptr : &found->second;
}

Socket open_port_socket(std::uint64_t port, const std::string& port_text) {
  const PortConfig* settings = port_config(CONFIG, port_text);
  return take_listening_socket(port, settings != nullptr ? settings->address : std::string());
}

}  // namespace tolvar
