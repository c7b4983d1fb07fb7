/*
 * Keeps file tags in a bounded, least-recently-used cache and lets concurrent misses on one key
 * share a computation. entries_ finds a key's node in recent_, whose order decides what is
 * evicted; flights_ holds the computations in progress. One mutex guards all of these, but it is
 * released while a tag is computed.
 */
#include "store/etag_cache.hpp"

#include <stdexcept>

#include "lib/limits.hpp"

namespace tolvar {

EtagCache::EtagCache(std::size_t capacity) : capacity_(capacity) {
  // With 0, store would call back() on an empty list.
  if (capacity_ == 0) throw std::invalid_argument("EtagCache: capacity must be at least 1");
}

std::optional<std::string> EtagCache::find(const FileKey& key) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  // splice relinks the node without copying it, so the iterator held in entries_ stays valid.
  recent_.splice(recent_.begin(), recent_, found->second);
  return found->second->hash;
}

std::optional<std::string> EtagCache::find_or_compute(const FileKey& key, const Compute& compute) {
  std::unique_lock lock(mutex_);
  if (const auto found = entries_.find(key); found != entries_.end()) {
    recent_.splice(recent_.begin(), recent_, found->second);
    return found->second->hash;
  }
  if (const auto flying = flights_.find(key); flying != flights_.end()) {
    // This copy keeps the Flight alive after Land erases it from flights_.
    const std::shared_ptr<Flight> flight = flying->second;
    ++waiting_;
    // All keys share one condition variable, so a wake-up may be for another flight.
    flight_done_.wait(lock, [&] { return flight->done; });
    --waiting_;
    return flight->hash;
  }

  const auto flight = std::make_shared<Flight>();
  flights_.emplace(key, flight);
  lock.unlock();

  // Whatever happens in `compute`, the waiters must be released.
  struct Land {
    EtagCache& cache;
    const FileKey& key;
    Flight& flight;
    ~Land() {
      {
        const std::lock_guard relock(cache.mutex_);
        flight.done = true;
        cache.flights_.erase(key);
        // A tag that cannot be stored for want of memory is computed again
        // next time; the answer in hand is still right.
        try {
          // An exception leaving a destructor would end the process.
          if (flight.hash) cache.store(key, *flight.hash);
        } catch (...) {
        }
      }
      cache.flight_done_.notify_all();
    }
  } land{*this, key, *flight};
  flight->hash = compute();
  return flight->hash;
}

void EtagCache::remember(const FileKey& key, const std::string& hash) {
  const std::lock_guard lock(mutex_);
  store(key, hash);
}

// The caller must hold mutex_. A key already present keeps its tag and its place.
void EtagCache::store(const FileKey& key, const std::string& hash) {
  if (entries_.contains(key)) return;
  if (entries_.size() >= capacity_) {
    // Erased before pop_back, which destroys the key being read here.
    entries_.erase(recent_.back().key);
    recent_.pop_back();
  }
  recent_.push_front(Entry{key, hash});
  entries_.emplace(key, recent_.begin());
}

std::vector<std::pair<FileKey, std::string>> EtagCache::entries() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::pair<FileKey, std::string>> all;
  all.reserve(recent_.size());
  // After uses of A, B, C the list is C, B, A; this returns A, B, C.
  for (auto entry = recent_.rbegin(); entry != recent_.rend(); ++entry) {
    all.emplace_back(entry->key, entry->hash);
  }
  return all;
}

std::size_t EtagCache::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t EtagCache::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

EtagCache& process_etag_cache() {
  static EtagCache cache(etag_cache_entries);
  return cache;
}

}  // namespace tolvar
