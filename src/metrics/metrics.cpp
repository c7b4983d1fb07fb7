/*
 * Counts events from many threads with relaxed atomics and turns the totals into Prometheus text
 * on request. count_request does nothing until enable has made the host table; after that it finds
 * the host's record through host_requests, which creates it on first use, and bumps one cell by
 * status class and protocol. StripedCounter does not test the flag itself, so its callers do, as
 * LogWriter::push does with metrics_enabled. render_metrics reads each figure separately, so a
 * scrape taken under load is not a snapshot of a single instant.
 */
#include "metrics/metrics.hpp"

#include <cstdio>
#include <functional>
#include <thread>

namespace tolvar {

namespace {

// The slot of the calling thread: threads spread over the slots by their
// id, taken once per thread.
std::size_t own_slot(std::size_t slots) noexcept {
  // The hash is kept per thread and reduced modulo the slot count at each call. Two threads can
  // land on the same slot, which costs speed but no counts, since the add is atomic.
  thread_local const std::size_t slot = std::hash<std::thread::id>{}(std::this_thread::get_id());
  return slot % slots;
}

// Indexed by the value of RequestProtocol, so the order must follow that enum.
constexpr std::array<std::string_view, request_protocols> protocol_names = {"HTTP/1.0", "HTTP/1.1",
                                                                            "HTTP/2"};
constexpr std::array<std::string_view, status_classes> class_names = {"1xx", "2xx", "3xx", "4xx",
                                                                      "5xx"};

std::size_t class_of(std::uint16_t status) noexcept {
  if (status < 100 || status > 599) return 4;  // never sent; counted as a server fault
  // 204 gives 204 / 100 - 1 = 1, the index of "2xx" in class_names.
  return static_cast<std::size_t>(status / 100 - 1);
}

void append_number(std::string& out, std::uint64_t value) {
  out += std::to_string(value);
}

// "# HELP name text\n# TYPE name type\n".
void append_family(std::string& out, std::string_view name, std::string_view type,
                   std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// The name is copied as it stands, so it may already carry labels, as the tolvar_limited_total
// samples do.
void append_sample(std::string& out, std::string_view name, std::uint64_t value) {
  out += name;
  out += ' ';
  append_number(out, value);
  out += '\n';
}

void append_counter(std::string& out, std::string_view name, std::string_view help,
                    std::uint64_t value) {
  append_family(out, name, "counter", help);
  append_sample(out, name, value);
}

void append_gauge(std::string& out, std::string_view name, std::string_view help,
                  std::int64_t value) {
  append_family(out, name, "gauge", help);
  out += name;
  out += ' ';
  // A gauge that reads below zero is shown as 0, so -1 comes out as 0.
  out += std::to_string(value < 0 ? 0 : value);
  out += '\n';
}

}  // namespace

void StripedCounter::add(std::uint64_t amount) noexcept {
  // Relaxed order is enough because no other data is published through the count; only the sum
  // matters.
  slots_[own_slot(slots)].value.fetch_add(amount, std::memory_order_relaxed);
}

std::uint64_t StripedCounter::value() const noexcept {
  std::uint64_t sum = 0;
  // Adds that run during this loop may or may not be included, depending on whether their slot has
  // been read yet.
  for (const Slot& slot : slots_) sum += slot.value.load(std::memory_order_relaxed);
  return sum;
}

RequestProtocol protocol_of_version(std::string_view version) {
  return version == "HTTP/1.0" ? RequestProtocol::http10 : RequestProtocol::http11;
}

void ProcessMetrics::enable(std::size_t hosts) {
  host_count_ = hosts;
  hosts_ = std::make_unique<std::atomic<HostRequests*>[]>(hosts);
  // A null pointer means that the host has no record yet; host_requests and requests both test for
  // it.
  for (std::size_t i = 0; i < hosts; ++i) hosts_[i].store(nullptr, std::memory_order_relaxed);
  enabled_.store(true, std::memory_order_release);
}

// Finds a record without the lock once it exists, and takes making_ only to create one. Being
// noexcept, it has to absorb a failed allocation or lock here rather than let it reach the
// request.
ProcessMetrics::HostRequests* ProcessMetrics::host_requests(
    std::optional<std::size_t> host) const noexcept {
  // Positions outside the table share the record of requests without a host, so the index below
  // stays in range.
  if (!host || *host >= host_count_) return &no_host_;
  // Pairs with the release store below: a thread that sees the pointer also sees the record's
  // zeroed counts.
  HostRequests* record = hosts_[*host].load(std::memory_order_acquire);
  if (record != nullptr) return record;
  try {
    const std::lock_guard lock(making_);
    // Looked up again under the lock, as another thread may have made the record while this one
    // waited. Without this, a second record would replace the first and the counts in the first
    // would vanish from the scrape.
    record = hosts_[*host].load(std::memory_order_acquire);
    if (record == nullptr) {
      // made_ owns the records on the heap, so the pointers in hosts_ stay valid when the vector
      // grows. If either allocation throws, the host's pointer is still null and its next request
      // tries again.
      made_.push_back(std::make_unique<HostRequests>());
      record = made_.back().get();
      hosts_[*host].store(record, std::memory_order_release);
    }
    return record;
  } catch (...) {
    // Without memory for the record, the request counts as no host's.
    return &no_host_;
  }
}

void ProcessMetrics::count_request(std::optional<std::size_t> host, std::uint16_t status,
                                   RequestProtocol protocol) noexcept {
  if (!enabled()) return;
  host_requests(host)->counts[class_of(status)][static_cast<std::size_t>(protocol)].fetch_add(
      1, std::memory_order_relaxed);
}

// Copies the cells one by one and, unlike host_requests, does not create a record: a host that has
// served nothing yields all zeros, and so does a call before enable.
ProcessMetrics::RequestCounts ProcessMetrics::requests(
    std::optional<std::size_t> host) const noexcept {
  RequestCounts counts{};
  if (!enabled()) return counts;
  const HostRequests* record =
      host && *host < host_count_ ? hosts_[*host].load(std::memory_order_acquire) : &no_host_;
  if (record == nullptr) return counts;
  for (std::size_t c = 0; c < status_classes; ++c) {
    for (std::size_t p = 0; p < request_protocols; ++p) {
      counts[c][p] = record->counts[c][p].load(std::memory_order_relaxed);
    }
  }
  return counts;
}

ProcessMetrics& process_metrics() {
  // Built on the first call; the language makes that initialisation happen once even when several
  // threads arrive together.
  static ProcessMetrics metrics;
  return metrics;
}

std::string escape_label_value(std::string_view value) {
  std::string escaped;
  // Only a lower bound, since each escaped character takes two: a"b grows from 3 characters to 4.
  escaped.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string render_metrics(const ProcessMetrics& metrics, const ScrapeFigures& figures,
                           const std::vector<std::string>& host_names) {
  std::string out;
  out.reserve(4096);
  append_family(out, "tolvar_requests_total", "counter",
                "Requests answered, by host, status class and protocol.");
  // Writes one sample per non-zero cell, so a host with only 2xx answers over HTTP/1.1 adds a
  // single line. The family header is already written above and must not be repeated for each
  // host.
  const auto append_requests = [&](std::optional<std::size_t> host, std::string_view name) {
    const ProcessMetrics::RequestCounts counts = metrics.requests(host);
    for (std::size_t c = 0; c < status_classes; ++c) {
      for (std::size_t p = 0; p < request_protocols; ++p) {
        if (counts[c][p] == 0) continue;
        out += "tolvar_requests_total{host=\"";
        out += escape_label_value(name);
        out += "\",code=\"";
        out += class_names[c];
        out += "\",protocol=\"";
        out += protocol_names[p];
        out += "\"} ";
        append_number(out, counts[c][p]);
        out += '\n';
      }
    }
  };
  // Bounded by the table as well as by the names: a position past the table would read the
  // hostless counts and report them again under that name.
  for (std::size_t i = 0; i < host_names.size() && i < metrics.hosts(); ++i) {
    append_requests(i, host_names[i]);
  }
  // Requests that no host answered appear with an empty host label.
  append_requests(std::nullopt, "");
  append_counter(out, "tolvar_sent_bytes_total", "Bytes written to clients, heads and bodies.",
                 metrics.sent_bytes.value());
  append_counter(out, "tolvar_connections_accepted_total", "Connections accepted.",
                 metrics.connections_accepted.value());
  append_gauge(out, "tolvar_connections_open", "Connections open.",
               metrics.connections_open.load(std::memory_order_relaxed));
  append_gauge(out, "tolvar_connections_kept",
               "Open connections kept after their first answer for further requests.",
               metrics.connections_kept.load(std::memory_order_relaxed));
  append_gauge(out, "tolvar_connections_http2", "Open connections that speak HTTP/2.",
               metrics.connections_http2.load(std::memory_order_relaxed));
  append_counter(out, "tolvar_tls_handshakes_total", "TLS handshakes completed.",
                 metrics.tls_handshakes.value());
  append_counter(out, "tolvar_tls_resumptions_total",
                 "TLS handshakes that resumed an earlier session.",
                 metrics.tls_resumptions.value());
  append_counter(out, "tolvar_tag_cache_hits_total",
                 "Passes over a request whose document's tag was in the tag cache.",
                 metrics.tag_cache_hits.value());
  append_counter(out, "tolvar_tag_cache_misses_total",
                 "Requests whose document's tag had to be read, here or by the hashing pool.",
                 metrics.tag_cache_misses.value());
  append_gauge(out, "tolvar_hashing_queue", "Documents waiting for a hashing thread.",
               static_cast<std::int64_t>(figures.hashing_queue));
  append_counter(out, "tolvar_hashing_readings_total", "Documents read for their tag.",
                 figures.hashing_readings);
  append_counter(out, "tolvar_log_lines_dropped_total",
                 "Log and access log lines dropped because their output could not keep up.",
                 metrics.log_lines_dropped.value());
  append_counter(out, "tolvar_reloads_total",
                 "Reloads that led to this process, since the first start.", figures.reloads);
  append_counter(out, "tolvar_drain_cut_connections_total",
                 "Connections cut when a stop or a reload's drain ran out of time.",
                 metrics.drain_cuts.value());
  // Both samples belong to one family, so the header is written once and append_counter, which
  // writes its own, is not used.
  append_family(out, "tolvar_limited_total", "counter",
                "Connections closed and requests refused by the per-client limits.");
  append_sample(out, "tolvar_limited_total{limit=\"connections\"}",
                metrics.limited_connections.value());
  append_sample(out, "tolvar_limited_total{limit=\"rate\"}", metrics.limited_requests.value());
  append_family(out, "tolvar_start_time_seconds", "gauge",
                "Unix time the serving process started.");
  char start[32];
  // Three decimals keep milliseconds: 1700000000.5 becomes 1700000000.500, which fits the buffer
  // with room to spare.
  std::snprintf(start, sizeof start, "%.3f", figures.start_time_seconds);
  out += "tolvar_start_time_seconds ";
  out += start;
  out += '\n';
  return out;
}

}  // namespace tolvar
