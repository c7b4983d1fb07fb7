#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace tolvar {

// The distinct ports of all hosts, in host-table order; logs the document and
// resources root of every host at info.
std::vector<std::string> get_ports(const Config& config);
std::vector<std::string> get_ports();

// The keys of the TLS table.
std::vector<std::string> get_tls_ports(const Config& config);
std::vector<std::string> get_tls_ports();

// A port text as a number: an optional "+" and decimal digits, nothing else,
// within 64 bits. nullopt otherwise. (The range of TCP ports is checked where
// the port is bound.)
std::optional<std::uint64_t> parse_port_text(std::string_view text);

// Processors available to the process: cgroup v1 CPU quota, else the affinity
// mask, else the online processors; at least 1.
std::uint64_t get_processor_count();

// The processors a cgroup v1 CPU quota allows: the ceiling of quota / period,
// given the texts of cpu.cfs_quota_us and cpu.cfs_period_us. nullopt when no
// quota is set (-1) or a text is not a positive number.
std::optional<std::uint64_t> processors_from_cpu_quota(std::string_view quota_text,
                                                       std::string_view period_text);

}  // namespace tolvar
