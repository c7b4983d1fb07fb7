/*
 * Works out what start-up needs to size itself: the ports of the hosts and of the TLS table, port
 * texts as numbers, and the processors available. parse_digits is the strict number reader behind
 * both port texts and the cgroup quota files. The forms without a parameter use the process's
 * CONFIG.
 */
#include "process/ports.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <limits>

#include "lib/log_escape.hpp"
#include "log/log.hpp"

namespace tolvar {

namespace {

// A non-negative decimal number (no sign), within 64 bits.
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps. For 18446744073709551616 the last digit is 6,
    // the bound is 1844674407370955160 and value is already 1844674407370955161, so the text is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Needed for the cgroup files, whose text ends in a line break that parse_digits would refuse.
std::string_view trim_line_end(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::optional<std::string> read_small_file(const char* path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return text;
}

std::optional<std::uint64_t> cgroup_quota_processors() {
  // The first folder where both files can be read decides, even when its quota turns out to be
  // unset.
  for (const char* folder : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
    const std::string base(folder);
    const auto quota = read_small_file((base + "/cpu.cfs_quota_us").c_str());
    const auto period = read_small_file((base + "/cpu.cfs_period_us").c_str());
    if (quota && period) return processors_from_cpu_quota(*quota, *period);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> get_ports(const Config& config) {
  // Written as a whole: a write per line would cost a system call per host.
  const auto hosts = config.hosts.begin();
  log_info_lines(2 * config.hosts.size(), [&hosts](std::size_t line) {
    const auto& [key, host] = hosts[static_cast<std::ptrdiff_t>(line / 2)];
    return line % 2 == 0
               ? escape_for_log(key) + ": Document root: " + escape_for_log(host.root)
               : escape_for_log(key) + ": Resources root: " + escape_for_log(host.resources);
  });
  return config.hosts.ports();
}

std::vector<std::string> get_ports() {
  return get_ports(CONFIG.get());
}

std::vector<std::string> get_tls_ports(const Config& config) {
  std::vector<std::string> ports;
  ports.reserve(config.ssl.size());
  for (const auto& entry : config.ssl) ports.push_back(entry.first);
  return ports;
}

std::vector<std::string> get_tls_ports() {
  return get_tls_ports(CONFIG.get());
}

// At most one "+" is dropped; "+" alone leaves an empty text and gives nullopt.
std::optional<std::uint64_t> parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_digits(text);
}

std::optional<std::uint64_t> processors_from_cpu_quota(std::string_view quota_text,
                                                       std::string_view period_text) {
  const auto quota = parse_digits(trim_line_end(quota_text));
  const auto period = parse_digits(trim_line_end(period_text));
  // A quota of -1 has already failed in parse_digits at its sign. Refusing zero avoids a division
  // by zero and keeps the result at 1 or more.
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  // Rounds up without a sum that could overflow: 150000 / 100000 is 1 with a remainder, so 2.
  return *quota / *period + (*quota % *period != 0 ? 1 : 0);
}

std::uint64_t get_processor_count() {
  if (const auto quota = cgroup_quota_processors()) return *quota;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // This can fail on a machine with more processors than cpu_set_t holds; the online count then
  // serves instead.
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<std::uint64_t>(count);
  }
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint64_t>(online) : 1;
}

}  // namespace tolvar
