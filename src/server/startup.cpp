#include "server/startup.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>

#include "config/config.hpp"
#include "lib/descriptor_budget.hpp"
#include "lib/log.hpp"
#include "lib/signals.hpp"
#include "lib/thread_pool.hpp"
#include "server/hashing_pool.hpp"
#include "server/lifecycle.hpp"
#include "server/listener_job.hpp"
#include "server/plain_listener.hpp"
#include "server/tls_listener.hpp"
#include "utils/ports.hpp"

namespace tolvar {

namespace {

// Hosts that ask for it have their roots' tags read in the background, so
// the first request for a large document does not wait for its hash.
void start_prehashing(const Config& config) {
  for (const auto& [key, host] : config.hosts) {
    if (host.prehash && !host.root.empty() && host.redirect_to.empty()) {
      process_hashing_pool().prehash(key, host.root);
    }
  }
}

}  // namespace

int run_startup() {
  const std::vector<std::string> ports = get_ports();
  const std::vector<std::string> tls_ports = get_tls_ports();
  // Every port gets a worker of its own, so no configured port is silently
  // left closed.
  const std::uint64_t workers =
      std::max<std::uint64_t>(get_processor_count(), static_cast<std::uint64_t>(ports.size()));
  log_info([&] { return "Using " + std::to_string(workers) + " workers"; });
  // Idle connections cost a descriptor each: take all the system allows.
  configure_descriptor_budget(ports.size());
  start_prehashing(CONFIG);
  start_lifecycle(ports.size());

  std::atomic<std::size_t> ended_listeners{0};
  {
    ThreadPool pool(workers);
    // Every start-up line is written; from here on the log never makes a
    // worker wait for standard output.
    start_log_writer();
    start_signal_thread();
    for (const std::string& port : ports) {
      const bool tls = std::find(tls_ports.begin(), tls_ports.end(), port) != tls_ports.end();
      pool.execute([port, tls, &ended_listeners]() mutable {
        if (tls) {
          run_tls_listener_job(std::move(port));
        } else {
          run_plain_listener_job(std::move(port));
        }
        ended_listeners.fetch_add(1);
      });
    }
    // Waits for the workers: for good while any listener runs.
  }
  if (lifecycle_stopping()) finish_stop();
  return !ports.empty() && ended_listeners.load() == ports.size() ? 1 : 0;
}

}  // namespace tolvar
