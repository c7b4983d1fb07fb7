#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/file_system.hpp"

namespace tolvar {

// The SHA-256 tags of files, remembered by identity and version (FileKey),
// so that a file is hashed once per version instead of once per request.
// Bounded: beyond `capacity` entries the least recently used is forgotten.
// Thread-safe; when several threads miss on the same key at once, one of them
// computes and the others wait for its result.
class EtagCache {
 public:
  using Compute = std::function<std::optional<std::string>()>;

  explicit EtagCache(std::size_t capacity);

  // The tag stored under `key`; on a miss `compute` runs (on this thread, or
  // on the thread already computing the same key, whose result is shared)
  // and its result is stored. nullopt when the computation gave none (the
  // file changed while it was read, or reading failed): nothing is stored,
  // and the caller decides what to do. An exception from `compute` reaches
  // its own caller; threads waiting on it get nullopt.
  std::optional<std::string> find_or_compute(const FileKey& key, const Compute& compute);

  // The tag stored under `key`, without computing.
  std::optional<std::string> find(const FileKey& key);

  // Stores a tag read elsewhere (on a hashing thread) under `key`.
  void remember(const FileKey& key, const std::string& hash);

  // Every stored tag, the least recently used first: stored again in that
  // order (remember), they keep their order of use.
  std::vector<std::pair<FileKey, std::string>> entries() const;

  std::size_t size() const;

  // Threads currently waiting for another thread's computation.
  std::size_t waiting() const;

 private:
  struct Flight {
    bool done = false;
    std::optional<std::string> hash;
  };
  struct Entry {
    FileKey key;
    std::string hash;
  };

  void store(const FileKey& key, const std::string& hash);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable flight_done_;
  std::list<Entry> recent_;  // most recently used first
  std::unordered_map<FileKey, std::list<Entry>::iterator, FileKeyHash> entries_;
  std::unordered_map<FileKey, std::shared_ptr<Flight>, FileKeyHash> flights_;
  std::size_t waiting_ = 0;
};

// The cache of the running server (etag_cache_entries of limits.hpp).
EtagCache& process_etag_cache();

}  // namespace tolvar
