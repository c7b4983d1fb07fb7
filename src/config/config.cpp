/*
 * Hosts live in one vector in insertion order, and two hash indexes map a key or a port text to a
 * position in it. Adding a host updates all three together, and lookups go through an index to the
 * vector. Entries are never removed singly, so positions hold until the table is cleared.
 */
#include "config/config.hpp"

#include <algorithm>
#include <mutex>

#include "lib/ascii.hpp"
#include "lib/log_escape.hpp"

namespace tolvar {

std::string unknown_log_level_warning(std::string_view level, std::string_view where) {
  for (const std::string_view word : log_level_words) {
    if (equals_ignoring_case(level, word)) return "";
  }
  return std::string(where) + "loglevel \"" + escape_for_log(level) +
         "\" is not a level (debug, info, warning or error): nothing will be logged";
}

void HostTable::put(std::string key, HostConfig host) {
  if (const auto found = by_key_.find(key); found != by_key_.end()) {
    HostConfig& stored = entries_[found->second].second;
    const bool port_changed = stored.port != host.port;
    // A replaced host keeps its place: putting A, B, then A again leaves A at 0.
    host.position = found->second;
    stored = std::move(host);
    // The entry may have been, or may now be, the first of a port. Keys of
    // the configuration file carry their port, so this does not happen there.
    if (port_changed) index_ports();
    return;
  }
  const std::size_t position = entries_.size();
  host.position = position;
  // The key is copied here because the next line moves it away.
  entries_.emplace_back(key, std::move(host));
  by_key_.emplace(std::move(key), position);
  // An earlier host keeps the port: ports 8080, 8080, 443 give 8080 -> 0 and 443 -> 2.
  first_on_port_.try_emplace(entries_.back().second.port, position);
}

void HostTable::reserve(std::size_t count) {
  entries_.reserve(count);
  by_key_.reserve(count);
}

void HostTable::clear() {
  entries_.clear();
  by_key_.clear();
  first_on_port_.clear();
}

// The pointer leads into the vector, so a later put that grows it, or clear, leaves it dangling.
const HostConfig* HostTable::find(std::string_view key) const {
  const auto found = by_key_.find(key);
  return found == by_key_.end() ? nullptr : &entries_[found->second].second;
}

const HostConfig* HostTable::first_on_port(std::string_view port) const {
  const auto found = first_on_port_.find(port);
  return found == first_on_port_.end() ? nullptr : &entries_[found->second].second;
}

std::vector<std::string> HostTable::ports() const {
  std::vector<std::size_t> positions;
  positions.reserve(first_on_port_.size());
  for (const auto& entry : first_on_port_) positions.push_back(entry.second);
  // Hash order is arbitrary; sorting the positions restores table order.
  std::sort(positions.begin(), positions.end());
  std::vector<std::string> result;
  result.reserve(positions.size());
  for (const std::size_t position : positions) result.push_back(entries_[position].second.port);
  return result;
}

// Walks forward, so the lowest position wins each port.
void HostTable::index_ports() {
  first_on_port_.clear();
  for (std::size_t position = 0; position < entries_.size(); ++position) {
    first_on_port_.try_emplace(entries_[position].second.port, position);
  }
}

void Config::put_host(std::string key, HostConfig host) {
  hosts.put(std::move(key), std::move(host));
}

// _get_config must not read CONFIG itself: re-entering the static's initialisation is undefined.
const Config& ConfigValue::get() const {
  // A function-local static is built once, and concurrent first uses wait.
  static const Config config = _get_config();
  return config;
}

}  // namespace tolvar
