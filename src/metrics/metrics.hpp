#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvar {

// A count that many threads add to without sharing a cache line: each thread
// adds to a slot of its own, a reader sums the slots. Adding costs one
// uncontended atomic add, so counting on every request and every write stays
// out of the way of the loops.
class StripedCounter {
 public:
  void add(std::uint64_t amount = 1) noexcept;
  std::uint64_t value() const noexcept;

 private:
  static constexpr std::size_t slots = 16;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Slot, slots> slots_{};
};

// The protocol of a request, as the request counts tell them apart.
enum class RequestProtocol : std::uint8_t { http10, http11, http2 };
inline constexpr std::size_t request_protocols = 3;
// Status classes 1xx to 5xx.
inline constexpr std::size_t status_classes = 5;

// The request protocol of a request line's version ("HTTP/1.0" is 1.0,
// anything else over HTTP/1.x is 1.1).
RequestProtocol protocol_of_version(std::string_view version);

// The counts and gauges of the serving process. Everything is counted only
// once `enable` has been called (the configuration names a metrics
// address): a server without metrics pays one test of a flag.
class ProcessMetrics {
 public:
  // Starts counting, with room for the requests of `hosts` hosts.
  void enable(std::size_t hosts);
  bool enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }

  // One answered request: the position of the host that answered in the
  // host table (none: no host did, an answer of the connection itself).
  void count_request(std::optional<std::size_t> host, std::uint16_t status,
                     RequestProtocol protocol) noexcept;
  // Requests of one host (or of none), by status class and protocol.
  using RequestCounts = std::array<std::array<std::uint64_t, request_protocols>, status_classes>;
  RequestCounts requests(std::optional<std::size_t> host) const noexcept;
  std::size_t hosts() const noexcept { return host_count_; }

  StripedCounter sent_bytes;
  StripedCounter connections_accepted;
  StripedCounter tls_handshakes;
  StripedCounter tls_resumptions;
  StripedCounter tag_cache_hits;
  StripedCounter tag_cache_misses;
  StripedCounter log_lines_dropped;
  StripedCounter drain_cuts;
  StripedCounter limited_connections;
  StripedCounter limited_requests;
  std::atomic<std::int64_t> connections_open{0};
  std::atomic<std::int64_t> connections_kept{0};
  std::atomic<std::int64_t> connections_http2{0};

 private:
  struct HostRequests {
    std::array<std::array<std::atomic<std::uint64_t>, request_protocols>, status_classes> counts{};
  };
  HostRequests* host_requests(std::optional<std::size_t> host) const noexcept;

  std::atomic<bool> enabled_{false};
  std::size_t host_count_ = 0;
  // One record per host, made when the host answers its first request, so
  // that 200,000 hosts cost a pointer each until they serve.
  std::unique_ptr<std::atomic<HostRequests*>[]> hosts_;
  mutable std::mutex making_;  // only while a host's record is made
  mutable std::vector<std::unique_ptr<HostRequests>> made_;
  mutable HostRequests no_host_;
};

// The serving process's metrics.
ProcessMetrics& process_metrics();

// Whether the process counts at all: a shortcut for the hot paths.
inline bool metrics_enabled() noexcept {
  return process_metrics().enabled();
}

// Figures read when the metrics are scraped rather than counted.
struct ScrapeFigures {
  double start_time_seconds = 0;  // Unix time the process started
  std::uint64_t reloads = 0;      // reloads this process's line has made
  std::size_t hashing_queue = 0;  // readings waiting for a hashing thread
  std::uint64_t hashing_readings = 0;
};

// The metrics in the Prometheus text exposition format (version 0.0.4):
// HELP and TYPE lines, then the samples; `host_names[i]` is the host key of
// position i for the request counts, which list only non-zero series.
std::string render_metrics(const ProcessMetrics& metrics, const ScrapeFigures& figures,
                           const std::vector<std::string>& host_names);

// A label value as the format wants it: backslash, double quote and line
// feed escaped.
std::string escape_label_value(std::string_view value);

}  // namespace tolvar
