#include "process/listener_job.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "core/thread_pool.hpp"
#include "lib/limits.hpp"
#include "lib/log_escape.hpp"
#include "log/access_log.hpp"
#include "log/log.hpp"
#include "process/inherited_sockets.hpp"
#include "process/lifecycle.hpp"
#include "process/ports.hpp"
#include "site/request_handler.hpp"
#include "store/no_wait_file_system.hpp"

namespace tolvar {

namespace {

void report_listener_failure(const std::string& port_text, const std::string& reason) {
  // One write, so messages of listeners failing together do not mix.
  const std::string line =
      "tolvar: cannot listen on port " + escape_for_log(port_text) + ": " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// What the handler reads in a port's event loop: the server's caches
// through a file system that never waits.
const HandlerServices& quick_services() {
  static const HandlerServices services = [] {
    HandlerServices made;
    made.files = &no_wait_file_system();
    made.may_wait = false;
    return made;
  }();
  return services;
}

}  // namespace

void log_listening(std::string_view listening_message, const std::string& port_text) {
  log_info([&] { return std::string(listening_message) + escape_for_log(port_text); });
}

void run_listener_job(const std::string& port_text,
                      void (*serve)(std::uint64_t port, const std::string& port_text)) {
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

PortSettings served_port_settings(const std::string& port_text, std::string default_port) {
  PortSettings settings;
  settings.port_text = port_text;
  settings.default_port = std::move(default_port);
  const Config& config = CONFIG;
  settings.handler = [](const Request& request, std::string_view default_port,
                        std::string_view listener_port, DocumentTags& tags) {
    return handle_request(request, default_port, listener_port, tags);
  };
  settings.hashing = &process_hashing_pool();
  // Kept connections are where a hand-over to a worker per request costs
  // most; the loop answers what it can itself, from the kernel's caches.
  if (config.keepalive_timeout > 0 && no_wait_file_system_works()) {
    settings.quick_handler = [](const Request& request, std::string_view default_port,
                                std::string_view listener_port, DocumentTags& tags) {
      return handle_request(request, Arrival{default_port, listener_port}, CONFIG, quick_services(),
                            tags);
    };
  }
  settings.keep_alive.idle_timeout = std::chrono::seconds(config.keepalive_timeout);
  settings.keep_alive.max_requests = config.keepalive_requests;
  if (const PortConfig* port = port_config(config, port_text)) {
    settings.proxy_protocol = port->proxy_protocol;
    if (port->client_connections != 0 || port->client_rate != 0) {
      ClientLimitSettings limits;
      limits.port_text = port_text;
      limits.connections = port->client_connections;
      if (port->client_rate != 0) limits.rate = RequestRate{port->client_rate, port->client_burst};
      settings.client_limits = std::make_shared<ClientTable>(std::move(limits));
    }
  }
  settings.access_log = process_access_log();
  return settings;
}

std::size_t loops_per_port(const Config& config) {
  if (config.keepalive_timeout == 0) return 1;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(get_processor_count(), 1, max_port_loops));
}

void serve_port(Socket listener, std::uint64_t port, PortSettings settings) {
  const std::size_t wanted = loops_per_port(CONFIG);
  settings.shared_listener = wanted > 1;
  // The port's workers are shared out among its loops.
  settings.workers = std::max<std::size_t>(connection_workers / wanted, 1);
  const int listening_fd = listener.get();
  std::vector<std::unique_ptr<ConnectionLoop>> loops;
  loops.push_back(std::make_unique<ConnectionLoop>(std::move(listener), settings));
  std::vector<int> fds{listening_fd};
  for (std::size_t i = 1; i < wanted; ++i) {
    // Each loop owns a descriptor of the one socket; without one to spare
    // the port makes do with fewer loops.
    Socket copy(::fcntl(listening_fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) break;
    fds.push_back(copy.get());
    loops.push_back(std::make_unique<ConnectionLoop>(std::move(copy), settings));
  }
  // The pool waits for the siblings, which end as the first does: all are
  // drained together by a stop or a reload. A port with one loop has none.
  std::optional<ThreadPool> siblings;
  if (loops.size() > 1) siblings.emplace(loops.size() - 1);
  for (std::size_t i = 1; i < loops.size(); ++i) {
    siblings->execute([loop = loops[i].get(), port, fd = fds[i]] {
      try {
        serve_loop(*loop, port, fd);
      } catch (const std::exception&) {
        // The socket is the first loop's too, which reports its failure.
      }
    });
  }
  try {
    serve_loop(*loops.front(), port, listening_fd);
  } catch (...) {
    // The listening socket failed: the siblings, which share it, end now.
    for (std::size_t i = 1; i < loops.size(); ++i) loops[i]->stop();
    throw;
  }
}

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
