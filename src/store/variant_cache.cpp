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
  const sched_param batch{};
  // Failures leave the thread at normal priority, which still works.
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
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

VariantCache::VariantCache(std::uint64_t capacity_bytes, Compressor compressor,
                           const FileSystem* background)
    : compressor_(std::move(compressor)), background_(background), capacity_(capacity_bytes) {}

VariantCache::~VariantCache() {
  {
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

std::optional<std::string> VariantCache::find(std::string_view tag, std::string_view coding) {
  const std::string key = variant_key(tag, coding);
  const std::lock_guard guard(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  recent_.splice(recent_.begin(), recent_, found->second);
  return found->second->variant;
}

std::optional<std::string> VariantCache::find_or_make(const std::string& tag,
                                                      std::string_view coding,
                                                      CompressionEffort effort,
                                                      const ReadDocument& read) {
  std::string key = variant_key(tag, coding);
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lock(mutex_);
    if (const auto found = entries_.find(key); found != entries_.end()) {
      recent_.splice(recent_.begin(), recent_, found->second);
      return found->second->variant;
    }
    if (const auto flying = flights_.find(key); flying != flights_.end()) {
      const std::shared_ptr<Flight> other = flying->second;
      ++waiting_;
      flight_done_.wait(lock, [&] { return other->done; });
      --waiting_;
      return other->variant;
    }
    flight = std::make_shared<Flight>();
    flights_.emplace(key, flight);
  }
  const auto land = [&](std::optional<std::string> variant, std::uint64_t document_bytes) {
    {
      const std::lock_guard guard(mutex_);
      if (variant) {
        if (!variant->empty()) {
          ++made_;
          saved_ += document_bytes - variant->size();
        }
        store_locked(key, *variant);
      }
      flight->variant = std::move(variant);
      flight->done = true;
      flights_.erase(key);
    }
    flight_done_.notify_all();
  };
  std::optional<std::string> variant;
  std::uint64_t document_bytes = 0;
  try {
    const std::optional<std::string> document = read();
    // Bytes that are not the tag's belong to a newer version: nothing is
    // kept under the old tag, and the request is answered as it is.
    if (document && sha256_hex(*document) == tag) {
      document_bytes = document->size();
      variant = compressor_(*document, coding, compression_level(coding, effort), &stopping_);
      // A variant no smaller than the document is kept empty, so that the
      // document is neither compressed again nor sent encoded for nothing.
      if (variant && variant->size() >= document->size()) variant->clear();
    }
  } catch (...) {
    land(std::nullopt, 0);
    throw;
  }
  const std::optional<std::string> result = variant;
  land(std::move(variant), document_bytes);
  report_if_due();
  return result;
}

bool VariantCache::queue(VariantJob job) {
  std::string key = variant_key(job.tag, job.coding);
  {
    const std::lock_guard guard(mutex_);
    if (stopping_ || jobs_.size() >= compress_queue_entries || entries_.contains(key) ||
        flights_.contains(key) || queued_keys_.contains(key)) {
      return false;
    }
    queued_keys_.insert(std::move(key));
    jobs_.push_back(std::move(job));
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
    work_.wait_for(lock, compress_report_interval,
                   [&] { return stopping_.load() || !jobs_.empty(); });
    if (stopping_) break;
    if (!jobs_.empty()) {
      VariantJob job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_keys_.erase(variant_key(job.tag, job.coding));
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

void VariantCache::report_if_due() {
  Report report;
  {
    const std::lock_guard guard(mutex_);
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

void VariantCache::store_locked(std::string key, std::string variant) {
  Entry entry{std::move(key), std::move(variant)};
  const std::uint64_t entry_cost = cost(entry);
  if (entry_cost > capacity_ || entries_.contains(entry.key)) return;
  recent_.push_front(std::move(entry));
  entries_.emplace(recent_.front().key, recent_.begin());
  bytes_ += entry_cost;
  evict_locked();
}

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
  static VariantCache cache(default_compress_cache_bytes, compress_bytes, &system_file_system());
  return cache;
}

}  // namespace tolvar
