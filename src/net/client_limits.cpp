#include "net/client_limits.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "metrics/metrics.hpp"

namespace tolvar {

namespace {

ClientKey ipv4_key(const std::uint8_t* address) {
  ClientKey key;
  key.bytes[10] = 0xff;
  key.bytes[11] = 0xff;
  std::memcpy(key.bytes.data() + 12, address, 4);
  return key;
}

ClientKey ipv6_key(const std::uint8_t* address) {
  // An IPv4 client reached through an IPv6 socket is that IPv4 client.
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(address, mapped, sizeof mapped) == 0) return ipv4_key(address + 12);
  ClientKey key;
  std::memcpy(key.bytes.data(), address, 8);
  return key;
}

using Nanoseconds = std::chrono::nanoseconds;

// The time one token takes to come back, rounded up: a rate that does not
// divide a second is kept at most a nanosecond per token below, never above.
Nanoseconds token_interval(const RequestRate& rate) {
  const std::uint64_t per_second = std::max<std::uint64_t>(rate.per_second, 1);
  const std::uint64_t second = 1'000'000'000;
  return Nanoseconds(static_cast<Nanoseconds::rep>((second + per_second - 1) / per_second));
}

}  // namespace

std::size_t ClientKeyHash::operator()(const ClientKey& key) const noexcept {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, key.bytes.data(), 8);
  std::memcpy(&low, key.bytes.data() + 8, 8);
  // Mixes both halves (splitmix64's finaliser), so keys differing in one
  // byte spread over the buckets.
  std::uint64_t mixed = high * 0x9e3779b97f4a7c15ULL ^ low;
  mixed ^= mixed >> 30;
  mixed *= 0xbf58476d1ce4e5b9ULL;
  mixed ^= mixed >> 27;
  mixed *= 0x94d049bb133111ebULL;
  mixed ^= mixed >> 31;
  return static_cast<std::size_t>(mixed);
}

std::optional<ClientKey> client_key(const SocketAddress& address) {
  if (address.family() == AF_INET && address.length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    return ipv4_key(reinterpret_cast<const std::uint8_t*>(&v4->sin_addr));
  }
  if (address.family() == AF_INET6 && address.length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    return ipv6_key(v6->sin6_addr.s6_addr);
  }
  return std::nullopt;
}

std::optional<ClientKey> client_key(std::string_view text) {
  // inet_pton reads a terminated string; no literal address is this long.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  std::uint8_t address[16] = {};
  if (::inet_pton(AF_INET, terminated.c_str(), address) == 1) return ipv4_key(address);
  if (::inet_pton(AF_INET6, terminated.c_str(), address) == 1) return ipv6_key(address);
  return std::nullopt;
}

std::uint64_t take_token(RequestBucket& bucket, const RequestRate& rate, LimitTime now) {
  const Nanoseconds interval = token_interval(rate);
  // A full bucket holds `burst` tokens: it may be full again at most this
  // far ahead of now.
  const Nanoseconds reach =
      interval * static_cast<Nanoseconds::rep>(std::max<std::uint64_t>(rate.burst, 1) - 1);
  const LimitTime start = std::max(bucket.full_at, now);
  const Nanoseconds owed = std::chrono::duration_cast<Nanoseconds>(start - now);
  if (owed <= reach) {
    bucket.full_at = start + interval;
    return 0;
  }
  const auto wait = std::chrono::ceil<std::chrono::seconds>(owed - reach);
  return static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(wait.count(), 1));
}

ClientPlace::~ClientPlace() {
  leave();
}

ClientPlace::ClientPlace(ClientPlace&& other) noexcept
    : table_(std::move(other.table_)), key_(other.key_) {}

ClientPlace& ClientPlace::operator=(ClientPlace&& other) noexcept {
  if (this != &other) {
    leave();
    table_ = std::move(other.table_);
    key_ = other.key_;
  }
  return *this;
}

void ClientPlace::leave() {
  if (!table_) return;
  table_->close(key_);
  table_.reset();
}

std::uint64_t ClientPlace::take_request(LimitTime now) {
  if (!table_ || !table_->settings().rate) return 0;
  return table_->take_request(key_, now);
}

ClientTable::ClientTable(ClientLimitSettings settings) : settings_(std::move(settings)) {}

ClientTable::Entry& ClientTable::find_or_add(const ClientKey& key) {
  if (const auto found = entries_.find(key); found != entries_.end()) {
    Entry& entry = found->second;
    if (entry.connections == 0) unused_.splice(unused_.begin(), unused_, entry.unused);
    return entry;
  }
  // Full: the clients without connections seen least recently go, as many
  // as it takes (more than one once clients that held connections beyond
  // the capacity have closed them). With none such, every client holds a
  // connection, and those are bounded by the descriptor budget.
  while (entries_.size() >= std::max<std::size_t>(settings_.capacity, 1) && !unused_.empty()) {
    entries_.erase(unused_.back());
    unused_.pop_back();
  }
  unused_.push_front(key);
  try {
    Entry& entry = entries_[key];
    entry.unused = unused_.begin();
    return entry;
  } catch (...) {
    unused_.pop_front();
    throw;
  }
}

std::optional<ClientPlace> ClientTable::open(const ClientKey& key) {
  {
    const std::lock_guard lock(mutex_);
    Entry& entry = find_or_add(key);
    if (settings_.connections != 0 && entry.connections >= settings_.connections) {
      ++refused_.connections;
      if (metrics_enabled()) process_metrics().limited_connections.add();
      return std::nullopt;
    }
    if (entry.connections++ == 0) unused_.erase(entry.unused);
  }
  return ClientPlace(shared_from_this(), key);
}

void ClientTable::close(const ClientKey& key) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end() || found->second.connections == 0) return;
  Entry& entry = found->second;
  if (--entry.connections > 0) return;
  try {
    unused_.push_front(key);
    entry.unused = unused_.begin();
  } catch (...) {
    // No memory to remember it among the unused: it is forgotten now.
    entries_.erase(found);
  }
}

std::uint64_t ClientTable::take_request(const ClientKey& key, LimitTime now) {
  if (!settings_.rate) return 0;
  const std::lock_guard lock(mutex_);
  Entry& entry = find_or_add(key);
  const std::uint64_t wait = take_token(entry.bucket, *settings_.rate, now);
  if (wait != 0) {
    ++refused_.requests;
    if (metrics_enabled()) process_metrics().limited_requests.add();
  }
  return wait;
}

std::optional<ClientRefusals> ClientTable::refusals_to_report(LimitTime now) {
  const std::lock_guard lock(mutex_);
  if (refused_ == ClientRefusals{}) return std::nullopt;
  if (reported_ && now - *reported_ < client_limit_report_interval) return std::nullopt;
  reported_ = now;
  return std::exchange(refused_, ClientRefusals{});
}

std::size_t ClientTable::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t ClientTable::connections_of(const ClientKey& key) const {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  return found == entries_.end() ? 0 : found->second.connections;
}

}  // namespace tolvar
