#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "lib/clock.hpp"
#include "lib/compression.hpp"
#include "store/file_system.hpp"
#include "store/variant_directory.hpp"

namespace tolvar {

// A variant to be made away from the request that asked for it: the
// document's path, its tag when it was answered, and the coding.
struct VariantJob {
  std::string path;
  std::string tag;
  std::string coding;
};

// The key of a variant, which is also its entity tag: "<tag>-<coding>".
// It names the document's content and the coding only, so every server that
// serves the same document gives the same tag.
std::string variant_key(std::string_view tag, std::string_view coding);

// The entity tag of a variant: its key when it is of the coding's best
// level, "<tag>-<coding>-fast" when it was made at the fast level while a
// request waited. The two are different bytes of the same content, so they
// never share a tag (a range of one must not be joined to the other).
std::string variant_tag(std::string_view tag, std::string_view coding, bool best);

// A variant as kept: its bytes (empty when it saves nothing: the document
// is sent as it is) and whether it is of the coding's best level.
struct KeptVariant {
  std::string bytes;
  bool best = true;

  friend bool operator==(const KeptVariant&, const KeptVariant&) = default;
};

// The compressed variants of documents, keyed by (content tag, coding):
// made once per key, kept in memory and shared by every request and host.
// Bounded by bytes: beyond the capacity the least recently used variants
// are forgotten. Thread-safe; a variant is made by one thread at a time,
// and others asking for it meanwhile wait for that result. A variant made
// at the fast level is kept until the best one replaces it; with a
// directory, best variants are also kept as files and looked for there
// before one is made.
class VariantCache {
 public:
  using Compressor =
      std::function<std::optional<std::string>(std::string_view bytes, std::string_view coding,
                                               int level, const std::atomic<bool>* stopping)>;
  // The document's bytes, read for a variant; nullopt when they cannot be.
  using ReadDocument = std::function<std::optional<std::string>()>;
  using Report = std::function<void(const std::string& line)>;

  // `background`: the file system a thread of the cache's own reads queued
  // documents from, started with the first job; null: queued jobs wait for
  // run_queued.
  explicit VariantCache(std::uint64_t capacity_bytes, Compressor compressor = compress_bytes,
                        const FileSystem* background = nullptr);
  ~VariantCache();
  VariantCache(const VariantCache&) = delete;
  VariantCache& operator=(const VariantCache&) = delete;

  // Forgets the least recently used variants beyond the new capacity.
  void set_capacity(std::uint64_t capacity_bytes);

  // Where best variants are kept as files besides memory; null: nowhere.
  // Set before the cache is used.
  void set_directory(std::shared_ptr<VariantDirectory> directory);

  // The variant kept in memory under (tag, coding), nullopt when it is not
  // (this never waits for a disk).
  std::optional<KeptVariant> find(std::string_view tag, std::string_view coding);

  // The variant, when it is not kept in memory (or, for the best effort,
  // only at the fast level): read from the directory, or made from `read`
  // at the level of `effort`; once for all the threads that ask at the same
  // time. It is kept only when the bytes read have the SHA-256 `tag`: a
  // document that changed since its tag was read is not kept under the old
  // tag (nullopt). An exception from `read` or the compressor reaches this
  // caller; threads waiting on it get nullopt.
  std::optional<KeptVariant> find_or_make(const std::string& tag, std::string_view coding,
                                          CompressionEffort effort, const ReadDocument& read);

  // Queues a variant to be made at the best level; false when it is kept at
  // that level, queued or being made already, or the queue is full (nothing
  // is queued).
  bool queue(VariantJob job);

  // Runs up to `most` queued jobs on this thread, reading the documents
  // from `files`; the count run (a job whose document cannot be read or has
  // changed makes nothing).
  std::size_t run_queued(const FileSystem& files, std::size_t most);

  // The line "Compression: N variants made, B bytes saved" for the variants
  // made since the last line, when there are some and the last line is at
  // least compress_report_interval before `now`; the counts start again.
  std::optional<std::string> take_report(TimePoint now);

  // Where the background thread and the makers hand the report lines, each
  // when due; none by default.
  void on_report(Report report);

  // Where a failure to keep a variant in the directory is told, at most
  // once per compress_report_interval; none by default.
  void on_warning(Report warning);

  std::uint64_t bytes() const;
  std::size_t size() const;
  std::size_t queued() const;
  // Threads currently waiting for another thread's making of a variant.
  std::size_t waiting() const;

 private:
  struct Flight {
    bool done = false;
    std::optional<KeptVariant> variant;
  };
  struct Entry {
    std::string key;
    KeptVariant variant;
  };

  static std::uint64_t cost(const Entry& entry) {
    return entry.key.size() + entry.variant.bytes.size();
  }
  // Keeps the variant under `key`; a best one replaces a fast one.
  void store_locked(const std::string& key, const KeptVariant& variant);
  void keep_in_directory(VariantDirectory& directory, const std::string& tag,
                         std::string_view coding, const KeptVariant& variant);
  void evict_locked();
  void run_job(const VariantJob& job, const FileSystem& files);
  void background_loop();
  void report_if_due();

  const Compressor compressor_;
  const FileSystem* const background_;
  mutable std::mutex mutex_;
  std::condition_variable flight_done_;
  std::condition_variable work_;
  std::uint64_t capacity_;
  std::uint64_t bytes_ = 0;
  std::list<Entry> recent_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> entries_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  std::deque<VariantJob> jobs_;
  std::unordered_set<std::string> queued_keys_;
  std::size_t waiting_ = 0;
  // Made since the last report line, and when that line was.
  std::uint64_t made_ = 0;
  std::uint64_t saved_ = 0;
  std::optional<TimePoint> last_report_;
  std::optional<TimePoint> last_warning_;
  Report report_;
  Report warning_;
  std::shared_ptr<VariantDirectory> directory_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The cache of the running server: default_compress_cache_bytes until
// start-up sets compress_cache, its background thread reading the real file
// system.
VariantCache& process_variant_cache();

}  // namespace tolvar
