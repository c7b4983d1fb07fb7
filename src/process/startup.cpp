#include "process/startup.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/hashing_pool.hpp"
#include "core/thread_pool.hpp"
#include "lib/descriptor_budget.hpp"
#include "lib/limits.hpp"
#include "log/access_log.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "process/lifecycle.hpp"
#include "process/listener_job.hpp"
#include "process/metrics_endpoint.hpp"
#include "process/plain_listener.hpp"
#include "process/ports.hpp"
#include "process/signals.hpp"
#include "process/tag_keeping.hpp"
#include "process/tls_listener.hpp"
#include "store/variant_cache.hpp"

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

// The metrics address, when the configuration names one: counting starts
// now, and a failure to listen costs the metrics only, never the site.
std::unique_ptr<MetricsEndpoint> start_metrics(const Config& config) {
  if (config.metrics_port == 0) return nullptr;
  process_metrics().enable(config.hosts.size());
  std::vector<std::string> host_names;
  host_names.reserve(config.hosts.size());
  for (const auto& entry : config.hosts) host_names.push_back(entry.first);
  const double started =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string where = config.metrics_address.find(':') == std::string::npos
                                ? config.metrics_address
                                : "[" + config.metrics_address + "]";
  const std::string shown = where + ":" + std::to_string(config.metrics_port);
  try {
    auto endpoint = std::make_unique<MetricsEndpoint>(
        config.metrics_address, config.metrics_port, [names = std::move(host_names), started] {
          const HashingCounts hashing = process_hashing_pool().counts();
          const ScrapeFigures figures{started, reloads_so_far(), hashing.queued, hashing.readings};
          return render_metrics(process_metrics(), figures, names);
        });
    log_info([&] { return "Metrics on " + shown + "/metrics"; });
    return endpoint;
  } catch (const std::exception& error) {
    const std::string line =
        "tolvar: cannot serve metrics on " + shown + ": " + error.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return nullptr;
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
  process_variant_cache().set_capacity(CONFIG->compress_cache);
  process_variant_cache().on_report([](const std::string& line) { log_info(line); });
  process_variant_cache().on_warning([](const std::string& line) { log_warning(line); });
  if (!CONFIG->compress_dir.empty()) {
    process_variant_cache().set_directory(
        std::make_shared<VariantDirectory>(CONFIG->compress_dir, CONFIG->compress_dir_size));
  }
  start_lifecycle(ports.size());

  // Opened before any port serves; SIGUSR1 reopens it for log rotation.
  std::unique_ptr<AccessLog> access_log;
  if (!CONFIG->access_log.empty()) {
    access_log = std::make_unique<AccessLog>(CONFIG->access_log);
    set_process_access_log(access_log.get());
    on_signal(SIGUSR1, [log = access_log.get()](int) { log->reopen(); });
  }

  const std::unique_ptr<MetricsEndpoint> metrics = start_metrics(CONFIG);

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
