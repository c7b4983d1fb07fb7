#include "process/startup.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include "config/config.hpp"
#include "core/hashing_pool.hpp"
#include "core/thread_pool.hpp"
#include "lib/descriptor_budget.hpp"
#include "lib/limits.hpp"
#include "log/access_log.hpp"
#include "log/log.hpp"
#include "process/lifecycle.hpp"
#include "process/listener_job.hpp"
#include "process/plain_listener.hpp"
#include "process/ports.hpp"
#include "process/signals.hpp"
#include "process/tag_keeping.hpp"
#include "process/tls_listener.hpp"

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
  configure_descriptor_budget(ports.size() * loops_per_port(CONFIG));
  // Before the walks, which skip files whose tags are known.
  restore_tags();
  // What a walk read is kept at once, for a restart that comes before a stop.
  if (!CONFIG->tag_store.empty()) process_hashing_pool().after_each_walk(save_tags);
  start_prehashing(CONFIG);
  start_lifecycle(ports.size());

  // Opened before any port serves; SIGUSR1 reopens it for log rotation.
  std::unique_ptr<AccessLog> access_log;
  if (!CONFIG->access_log.empty()) {
    access_log = std::make_unique<AccessLog>(CONFIG->access_log);
    set_process_access_log(access_log.get());
    on_signal(SIGUSR1, [log = access_log.get()](int) { log->reopen(); });
  }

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
  if (access_log) {
    // A stop ends the process at once: the lines still queued go first.
    access_log->flush(log_exit_wait);
    on_signal(SIGUSR1, {});
    set_process_access_log(nullptr);
  }
  if (lifecycle_stopping()) finish_stop();
  return !ports.empty() && ended_listeners.load() == ports.size() ? 1 : 0;
}

}  // namespace tolvar
