/*
 * Serves compressed forms of documents from memory and makes the absent ones, one thread per key
 * at a time. A lookup tries the kept entries, then a making already under way, then the directory,
 * and only then reads and compresses the document. Queued jobs take the same path at the best
 * level, on the background thread or on the caller of run_queued. One mutex guards the shared
 * state, and it is released around disk reads, compression and callbacks, so slow work holds up
 * only those who wait for that very key.
 */
#include "store/variant_cache.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <span>
#include <utility>

#include "lib/limits.hpp"
#include "lib/sha256.hpp"

namespace tolvar {

namespace {

// The bytes of the document at `path`, read whole, or nullopt when it
// cannot be opened or read, or is larger than max_compressed_document_bytes.
std::optional<std::string> read_document(const FileSystem& files, const std::string& path) {
  int error = 0;
  const FileDescriptor file = files.open(path, error);
  if (!file) return std::nullopt;
  std::string bytes;
  constexpr std::size_t piece = 256 * 1024;
  // Every turn reads at least a byte, and the bytes are capped.
  while (bytes.size() <= max_compressed_document_bytes) {
    // The buffer grows by a full piece and is then cut back to what arrived. With full reads a 300
    // KiB file takes three turns: 256 KiB, 44 KiB, then 0, which marks the end. A document of
    // exactly the maximum size still gets the turn that finds its end; one byte more leaves the
    // loop and gives nullopt.
    const std::size_t done = bytes.size();
    bytes.resize(done + piece);
    const long count = files.read_at(file.get(), std::span(bytes).subspan(done), done, error);
    if (count < 0) return std::nullopt;
    bytes.resize(done + static_cast<std::size_t>(count));
    if (count == 0) return bytes;
  }
  return std::nullopt;
}

// The background thread yields to the workers, as the hashing threads do:
// a variant only saves bytes, while the workers answer requests.
void lower_priority() {
  // SCHED_BATCH accepts only a static priority of 0, which the zeroed struct gives.
  const sched_param batch{};
  // Failures leave the thread at normal priority, which still works.
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
  // On Linux the nice value belongs to a thread, so passing the thread id leaves the workers at
  // their own priority.
  setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), hashing_nice);
}

}  // namespace

std::string variant_key(std::string_view tag, std::string_view coding) {
  std::string key;
  key.reserve(tag.size() + 1 + coding.size());
  key += tag;
  key += '-';
  key += coding;
  return key;
}

// For tag "ab" and coding "gzip" this gives "ab-gzip" at the best level and "ab-gzip-fast"
// otherwise. The cache itself files both under "ab-gzip", which is how the best one finds the fast
// one it replaces.
std::string variant_tag(std::string_view tag, std::string_view coding, bool best) {
  std::string key = variant_key(tag, coding);
  if (!best) key += "-fast";
  return key;
}

VariantCache::VariantCache(std::uint64_t capacity_bytes, Compressor compressor,
                           const FileSystem* background)
    : compressor_(std::move(compressor)), background_(background), capacity_(capacity_bytes) {}

VariantCache::~VariantCache() {
  {
    // The flag is set under the mutex although it is atomic: otherwise the background thread could
    // test it, miss the change and the notification, and sleep on until its timeout. The join must
    // end before the members go, since the loop uses them. Jobs still queued are dropped.
    const std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void VariantCache::set_capacity(std::uint64_t capacity_bytes) {
  const std::lock_guard guard(mutex_);
  capacity_ = capacity_bytes;
  evict_locked();
}

void VariantCache::set_directory(std::shared_ptr<VariantDirectory> directory) {
  const std::lock_guard guard(mutex_);
  directory_ = std::move(directory);
}

std::optional<KeptVariant> VariantCache::find(std::string_view tag, std::string_view coding) {
  const std::string key = variant_key(tag, coding);
  const std::lock_guard guard(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  // Splicing moves the list node without copying it, so the iterator held in entries_ stays valid.
  // The caller gets a copy, which a later eviction cannot touch.
  recent_.splice(recent_.begin(), recent_, found->second);
  return found->second->variant;
}

std::optional<KeptVariant> VariantCache::find_or_make(const std::string& tag,
                                                      std::string_view coding,
                                                      CompressionEffort effort,
                                                      const ReadDocument& read) {
  const bool best = effort == CompressionEffort::best;
  std::string key = variant_key(tag, coding);
  std::shared_ptr<Flight> flight;
  std::shared_ptr<VariantDirectory> directory;
  {
    std::unique_lock lock(mutex_);
    // A fast variant satisfies only a fast request; a best request goes on and makes the better
    // one.
    if (const auto found = entries_.find(key);
        found != entries_.end() && (found->second->variant.best || !best)) {
      recent_.splice(recent_.begin(), recent_, found->second);
      return found->second->variant;
    }
    // Flights are keyed without the effort, so a best request that joins a fast making gets the
    // fast variant, and every waiter gets nullopt when the making fails. The shared pointer keeps
    // the result alive after the maker has erased the flight from the map.
    if (const auto flying = flights_.find(key); flying != flights_.end()) {
      const std::shared_ptr<Flight> other = flying->second;
      ++waiting_;
      flight_done_.wait(lock, [&] { return other->done; });
      --waiting_;
      return other->variant;
    }
    flight = std::make_shared<Flight>();
    flights_.emplace(key, flight);
    directory = directory_;
  }
  // `document_bytes`: the size of the document compressed here, 0 for a
  // variant read from the directory (made before, counted then).
  const auto land = [&](std::optional<KeptVariant> variant, std::uint64_t document_bytes) {
    {
      // Storing the variant, publishing it and erasing the flight happen under one lock, so no
      // thread can find the flight gone and the variant not yet stored, and make it again.
      const std::lock_guard guard(mutex_);
      if (variant) {
        // This must precede store_locked, which replaces the entry compared here. A document of
        // 1000 bytes with a fast variant of 300 counts one made and 700 saved; a best variant of
        // 250 later adds 50 and no second making.
        if (document_bytes > 0 && !variant->bytes.empty()) {
          const auto kept = entries_.find(key);
          if (kept == entries_.end()) {
            ++made_;
            saved_ += document_bytes - variant->bytes.size();
          } else if (kept->second->variant.bytes.size() > variant->bytes.size()) {
            // A better variant of one made before: only what it adds.
            saved_ += kept->second->variant.bytes.size() - variant->bytes.size();
          }
        }
        store_locked(key, *variant);
      }
      flight->variant = std::move(variant);
      flight->done = true;
      flights_.erase(key);
    }
    // One condition serves the flights of all keys, so all waiters are woken and each checks its
    // own flight.
    flight_done_.notify_all();
  };
  std::optional<KeptVariant> variant;
  std::uint64_t document_bytes = 0;
  try {
    if (directory) {
      if (std::optional<std::string> kept = directory->read(tag, coding)) {
        // Marked best even for a fast request, because only best variants are written to the
        // directory.
        variant = KeptVariant{std::move(*kept), true};
      }
    }
    if (!variant) {
      const std::optional<std::string> document = read();
      // Bytes that are not the tag's belong to a newer version: nothing is
      // kept under the old tag, and the request is answered as it is.
      if (document && sha256_hex(*document) == tag) {
        std::optional<std::string> bytes =
            compressor_(*document, coding, compression_level(coding, effort), &stopping_);
        if (bytes) {
          document_bytes = document->size();
          // A variant no smaller than the document is kept empty, so that
          // the document is neither compressed again nor sent encoded for
          // nothing; no level would change that much.
          if (bytes->size() >= document->size()) bytes->clear();
          // An empty result counts as best whatever the effort, so a later best request is
          // answered from memory and queue refuses the job.
          const bool final = best || bytes->empty();
          variant = KeptVariant{std::move(*bytes), final};
        }
      }
    }
  } catch (...) {
    // The flight has to end on failure too; otherwise its waiters would sleep forever and each
    // later request for the key would join them.
    land(std::nullopt, 0);
    throw;
  }
  // Copied because land moves the variant into the flight.
  std::optional<KeptVariant> result = variant;
  land(std::move(variant), document_bytes);
  // Written after land, so waiters are not held up by the disk. A document size of 0 means that
  // nothing was compressed here, which keeps a variant just read from the directory from being
  // written back.
  if (directory && result && result->best && document_bytes > 0 && !result->bytes.empty()) {
    keep_in_directory(*directory, tag, coding, *result);
  }
  report_if_due();
  return result;
}

void VariantCache::keep_in_directory(VariantDirectory& directory, const std::string& tag,
                                     std::string_view coding, const KeptVariant& variant) {
  std::string failure;
  if (directory.write(tag, coding, variant.bytes, failure)) return;
  Report warning;
  {
    const std::lock_guard guard(mutex_);
    const TimePoint now = system_now();
    // The first failure is told at once, later ones only after the interval. The callback is
    // copied and called after the mutex is released, so it may use the cache itself.
    if (!warning_ || (last_warning_ && now - *last_warning_ < compress_report_interval)) return;
    last_warning_ = now;
    warning = warning_;
  }
  warning("Compression: a variant is kept in memory only, " + failure);
}

bool VariantCache::queue(VariantJob job) {
  std::string key = variant_key(job.tag, job.coding);
  {
    const std::lock_guard guard(mutex_);
    // A kept fast variant does not stop the job, since replacing it is what the job is for.
    const auto kept = entries_.find(key);
    if (stopping_ || jobs_.size() >= compress_queue_entries ||
        (kept != entries_.end() && kept->second->variant.best) || flights_.contains(key) ||
        queued_keys_.contains(key)) {
      return false;
    }
    // queued_keys_ holds the keys of the jobs in jobs_; whoever takes a job out must erase its key
    // too, or that variant could never be queued again.
    queued_keys_.insert(std::move(key));
    jobs_.push_back(std::move(job));
    // Started under the mutex, so two callers cannot both start a thread.
    if (background_ != nullptr && !thread_.joinable()) {
      thread_ = std::thread([this] { background_loop(); });
    }
  }
  work_.notify_one();
  return true;
}

std::size_t VariantCache::run_queued(const FileSystem& files, std::size_t most) {
  std::size_t made = 0;
  for (; made < most; ++made) {
    VariantJob job;
    {
      const std::lock_guard guard(mutex_);
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_keys_.erase(variant_key(job.tag, job.coding));
    }
    run_job(job, files);
  }
  return made;
}

void VariantCache::run_job(const VariantJob& job, const FileSystem& files) {
  // On the background thread an exception leaving this function would end the process.
  try {
    find_or_make(job.tag, job.coding, CompressionEffort::best,
                 [&] { return read_document(files, job.path); });
  } catch (...) {
    // A job that fails (no memory) is dropped: the document is still
    // answered as it is, and a later request queues it again.
  }
}

void VariantCache::background_loop() {
  lower_priority();
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // The timeout wakes the loop without a job as well, so that counts held back by the report
    // interval are still told when no more requests come.
    work_.wait_for(lock, compress_report_interval,
                   [&] { return stopping_.load() || !jobs_.empty(); });
    if (stopping_) break;
    if (!jobs_.empty()) {
      VariantJob job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_keys_.erase(variant_key(job.tag, job.coding));
      // find_or_make takes the same mutex, which is not recursive, so it must be free here.
      lock.unlock();
      run_job(job, *background_);
      lock.lock();
      continue;
    }
    lock.unlock();
    report_if_due();
    lock.lock();
  }
}

std::optional<std::string> VariantCache::take_report(TimePoint now) {
  const std::lock_guard guard(mutex_);
  if (made_ == 0) return std::nullopt;
  // Counts that are not yet due stay and add up for the next line.
  if (last_report_ && now - *last_report_ < compress_report_interval) return std::nullopt;
  std::string line = "Compression: " + std::to_string(made_) + " variants made, " +
                     std::to_string(saved_) + " bytes saved";
  made_ = 0;
  saved_ = 0;
  last_report_ = now;
  return line;
}

void VariantCache::on_report(Report report) {
  const std::lock_guard guard(mutex_);
  report_ = std::move(report);
}

void VariantCache::on_warning(Report warning) {
  const std::lock_guard guard(mutex_);
  warning_ = std::move(warning);
}

void VariantCache::report_if_due() {
  Report report;
  {
    const std::lock_guard guard(mutex_);
    // Without a receiver the counts are left alone, as take_report would reset them and lose the
    // line.
    if (!report_) return;
    report = report_;
  }
  if (const std::optional<std::string> line = take_report(system_now())) report(*line);
}

std::uint64_t VariantCache::bytes() const {
  const std::lock_guard guard(mutex_);
  return bytes_;
}

std::size_t VariantCache::size() const {
  const std::lock_guard guard(mutex_);
  return entries_.size();
}

std::size_t VariantCache::queued() const {
  const std::lock_guard guard(mutex_);
  return jobs_.size();
}

std::size_t VariantCache::waiting() const {
  const std::lock_guard guard(mutex_);
  return waiting_;
}

// The caller holds mutex_. A kept variant gives way only when it is fast and the new one is best.
void VariantCache::store_locked(const std::string& key, const KeptVariant& variant) {
  if (const auto kept = entries_.find(key); kept != entries_.end()) {
    if (kept->second->variant.best || !variant.best) return;
    bytes_ -= cost(*kept->second);
    recent_.erase(kept->second);
    entries_.erase(kept);
  }
  Entry entry{key, variant};
  const std::uint64_t entry_cost = cost(entry);
  // An entry larger than the whole capacity would push out all the others and then itself. The
  // caller and the waiters still get it.
  if (entry_cost > capacity_) return;
  recent_.push_front(std::move(entry));
  entries_.emplace(recent_.front().key, recent_.begin());
  bytes_ += entry_cost;
  evict_locked();
}

// The caller holds mutex_. With a capacity of 100 and entries costing 60 (older) and 50, the total
// of 110 drops to 50. The entry is read through a reference into the list, so it is popped last.
void VariantCache::evict_locked() {
  // Each turn forgets one entry, so the turns are bounded by the entries.
  while (bytes_ > capacity_ && !recent_.empty()) {
    const Entry& last = recent_.back();
    bytes_ -= cost(last);
    entries_.erase(last.key);
    recent_.pop_back();
  }
}

VariantCache& process_variant_cache() {
  // Built on the first call; its destructor joins the background thread at exit.
  static VariantCache cache(default_compress_cache_bytes, compress_bytes, &system_file_system());
  return cache;
}

}  // namespace tolvar
