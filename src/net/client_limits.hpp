#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/limits.hpp"
#include "lib/listen_address.hpp"

namespace tolvar {

// The limits a port puts on each client (client_connections, client_rate
// and client_burst): the client's key, its bucket of requests and the
// port's table of clients. Times are the steady clock's, given by the
// caller, so that a change of the wall clock changes nothing and tests fix
// them.
using LimitTime = std::chrono::steady_clock::time_point;

// A client as the limits count it, in 16 bytes: an IPv4 address as its
// IPv4-mapped IPv6 form (so an IPv4 client of a dual-stack socket is the
// same client), an IPv6 address by its /64 prefix (the rest zero), since one
// subscriber commonly holds a whole /64 and picks addresses from it at will.
struct ClientKey {
  std::array<std::uint8_t, 16> bytes{};

  bool operator==(const ClientKey&) const = default;
};

struct ClientKeyHash {
  std::size_t operator()(const ClientKey& key) const noexcept;
};

// The key of a connection's peer; nullopt for an address that is neither
// IPv4 nor IPv6.
std::optional<ClientKey> client_key(const SocketAddress& address);

// The key of a literal address ("192.0.2.7", "2001:db8::7", as a PROXY
// header names it); nullopt when `text` is not one.
std::optional<ClientKey> client_key(std::string_view text);

// Requests per second and the burst a full bucket holds.
struct RequestRate {
  std::uint64_t per_second = 1;
  std::uint64_t burst = 1;
};

// One client's token bucket, kept as the moment it is full again: tokens
// come back at `per_second` up to `burst`, and each request takes one. One
// number in whole nanoseconds, so no fraction of a token is ever rounded
// away. The default bucket is full.
struct RequestBucket {
  LimitTime full_at{};
};

// Takes one token at `now`: 0 when there was one; otherwise the bucket is
// left as it was and the result is the whole seconds until a token comes
// (rounded up, at least 1), for Retry-After.
std::uint64_t take_token(RequestBucket& bucket, const RequestRate& rate, LimitTime now);

// Whether the bucket holds `burst` tokens at `now`.
inline bool bucket_is_full(const RequestBucket& bucket, LimitTime now) {
  return bucket.full_at <= now;
}

// What a port limits per client.
struct ClientLimitSettings {
  std::string port_text;            // names the port in the warning
  std::uint64_t connections = 0;    // client_connections; 0: any number
  std::optional<RequestRate> rate;  // client_rate and client_burst; none: any rate
  std::size_t capacity = max_client_entries;
};

// Refusals since the last report.
struct ClientRefusals {
  std::uint64_t connections = 0;
  std::uint64_t requests = 0;

  bool operator==(const ClientRefusals&) const = default;
};

class ClientTable;

// A connection's place in its client's count: leaves it when destroyed or
// assigned over, exactly once, on whichever thread that happens. An empty
// place (no limits, or a client without a key) counts nothing and admits
// every request.
class ClientPlace {
 public:
  ClientPlace() = default;
  ClientPlace(std::shared_ptr<ClientTable> table, ClientKey key)
      : table_(std::move(table)), key_(key) {}
  ~ClientPlace();
  ClientPlace(ClientPlace&& other) noexcept;
  ClientPlace& operator=(ClientPlace&& other) noexcept;
  ClientPlace(const ClientPlace&) = delete;
  ClientPlace& operator=(const ClientPlace&) = delete;

  explicit operator bool() const { return table_ != nullptr; }
  ClientTable* table() const { return table_.get(); }

  // One request of the connection at `now`: 0 when admitted, else the
  // seconds for Retry-After (see take_token). Counted when refused.
  std::uint64_t take_request(LimitTime now);

 private:
  void leave();

  std::shared_ptr<ClientTable> table_;
  ClientKey key_{};
};

// The clients of one port, shared by its loops and workers under one mutex
// (a few operations of some tens of nanoseconds per connection and per
// request): each client's open connections and bucket. Clients without an
// open connection are kept up to `capacity`, the least recently seen
// forgotten first; clients with open connections are kept whatever the
// capacity, so that every count goes back to zero.
class ClientTable : public std::enable_shared_from_this<ClientTable> {
 public:
  explicit ClientTable(ClientLimitSettings settings);

  const ClientLimitSettings& settings() const { return settings_; }

  // A place for a new connection of `key`, or nullopt when the client holds
  // `connections` already: the refusal is counted.
  std::optional<ClientPlace> open(const ClientKey& key);

  // One request of `key` at `now`: 0 admitted, else the seconds for
  // Retry-After; counted when refused.
  std::uint64_t take_request(const ClientKey& key, LimitTime now);

  // The refusals since the last report when there are any and the last
  // report is at least client_limit_report_interval old (or none was
  // made); they then count from zero again.
  std::optional<ClientRefusals> refusals_to_report(LimitTime now);

  // For tests and the log: clients known, and one client's open connections.
  std::size_t size() const;
  std::uint64_t connections_of(const ClientKey& key) const;

 private:
  friend class ClientPlace;
  struct Entry {
    std::uint64_t connections = 0;
    RequestBucket bucket;
    // Its place among the clients without connections (valid then only).
    std::list<ClientKey>::iterator unused;
  };

  Entry& find_or_add(const ClientKey& key);
  void close(const ClientKey& key);

  const ClientLimitSettings settings_;
  mutable std::mutex mutex_;
  std::unordered_map<ClientKey, Entry, ClientKeyHash> entries_;
  // Clients without open connections, the most recently seen first.
  std::list<ClientKey> unused_;
  ClientRefusals refused_;
  std::optional<LimitTime> reported_;
};

}  // namespace tolvar
