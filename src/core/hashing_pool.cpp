#include "core/hashing_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/limits.hpp"
#include "lib/log_escape.hpp"
#include "log/log.hpp"

namespace tolvar {

namespace {

// A file, whatever its version: requests for one file share a reading.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const {
    return static_cast<std::size_t>(id.inode * 0x9E3779B97F4A7C15ULL ^ id.device);
  }
};

FileIdentity identity_of(const FileKey& key) {
  return {key.device, key.inode};
}

// One reading of a file and the requests waiting for it.
struct Flight {
  FileIdentity id;
  std::uint64_t size = 0;  // as the first request (or the walk) found it
  std::chrono::steady_clock::time_point queued_at;
  // Once started: the version the reading began with; requests for exactly
  // that version may still join.
  std::optional<FileKey> started;
  // A walk's reading has a descriptor of its own; a request's reads the
  // first waiter's, which stays open until the flight lands.
  FileDescriptor walk_file;
  std::vector<TagJob> waiters;
};

// A file a walk found whose tag is to be read.
struct WalkFile {
  FileDescriptor file;
  FileStatus status;
};

// A background walk of a document root.
struct Walk {
  std::string label;
  std::string root;
  std::filesystem::recursive_directory_iterator next;
  bool opened = false;
  // A large file found while another large one was being read: it waits.
  std::optional<WalkFile> held;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::time_point began;
};

void deliver(TagJob& job, const FileStatus& status, std::optional<std::string> hash, int error) {
  HashedDocument document{std::move(job.request.path), std::move(job.request.file), status,
                          hash.value_or(std::string()), 0};
  if (!hash) document.error = error != 0 ? error : EIO;
  // A waiter that cannot take its answer (no memory) is dropped with its
  // request; the others still get theirs.
  try {
    job.waiter->tag_ready(std::move(document));
  } catch (...) {
  }
}

// Hashing competes with answering for the processors: a hash only delays the
// requests that wait for it, so every other request should go first.
void lower_priority() {
  const sched_param batch{};
  // Failures leave the thread at normal priority, which still works.
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
  setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), hashing_nice);
}

std::string seconds_text(std::chrono::steady_clock::duration elapsed) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", std::chrono::duration<double>(elapsed).count());
  return text;
}

}  // namespace

struct HashingPool::State {
  State(HashingQueueBound limit, EtagCache& tags, const FileSystem& file_system, Clock time)
      : bound(limit), cache(tags), files(file_system), clock(std::move(time)) {}

  const HashingQueueBound bound;
  EtagCache& cache;
  const FileSystem& files;
  const Clock clock;

  mutable std::mutex mutex;
  std::condition_variable work;
  std::condition_variable idle;
  // Readings waiting for a thread, and the bytes of their files.
  std::vector<std::shared_ptr<Flight>> queue;
  std::uint64_t queued_bytes = 0;
  // The queued reading of each file (at most one) and the running one.
  std::unordered_map<FileIdentity, std::shared_ptr<Flight>, FileIdentityHash> waiting;
  std::unordered_map<FileIdentity, std::shared_ptr<Flight>, FileIdentityHash> running;
  std::deque<Walk> walks;
  std::unordered_set<std::string> roots_asked;
  std::function<void()> walk_ended;
  bool walking = false;  // a thread is taking a step of the first walk
  std::size_t walk_budget = etag_cache_entries;
  std::size_t busy = 0;
  std::size_t large_readers = 0;  // threads reading a file over large_hash_bytes
  std::uint64_t readings = 0;
  std::uint64_t abandoned = 0;
  std::atomic<bool> stopping{false};
  std::vector<pthread_t> threads;

  bool may_read(std::uint64_t size) const { return size <= large_hash_bytes || large_readers == 0; }

  // The queued reading a thread starts now: the longest waiting one if it
  // has waited hashing_fair_wait, else the smallest; queue.end() when none
  // may start.
  std::vector<std::shared_ptr<Flight>>::iterator next_flight() {
    const auto overdue = std::chrono::steady_clock::now() - hashing_fair_wait;
    auto smallest = queue.end();
    auto oldest = queue.end();
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (!may_read((*it)->size)) continue;
      if (smallest == queue.end() || (*it)->size < (*smallest)->size) smallest = it;
      if (oldest == queue.end() || (*it)->queued_at < (*oldest)->queued_at) oldest = it;
    }
    if (oldest != queue.end() && (*oldest)->queued_at <= overdue) return oldest;
    return smallest;
  }

  bool walk_may_step() const {
    return !walks.empty() && !walking &&
           (!walks.front().held || may_read(walks.front().held->status.key.size));
  }

  bool has_work() { return next_flight() != queue.end() || walk_may_step(); }

  void run_thread();
  // Runs one reading, registered as running, and lands it: the tag
  // remembered when it may be, every waiter told. Returns the reading.
  TagReading run_flight(const std::shared_ptr<Flight>& flight, std::unique_lock<std::mutex>& lock);
  void step_walk(std::unique_lock<std::mutex>& lock);
  // The next regular file of the walk whose tag is to be read, or nullopt at
  // its end.
  std::optional<WalkFile> next_walk_file(Walk& walk);
};

void HashingPool::State::run_thread() {
  lower_priority();
  std::unique_lock lock(mutex);
  for (;;) {
    work.wait(lock, [&] { return stopping.load() || has_work(); });
    if (stopping.load()) return;
    ++busy;
    if (const auto next = next_flight(); next != queue.end()) {
      // Requests wait for these: they go before any walk.
      std::shared_ptr<Flight> flight = std::move(*next);
      queue.erase(next);
      queued_bytes -= flight->size;
      waiting.erase(flight->id);
      // Waiters whose clients have gone cost no reading; they are let go
      // outside the lock.
      std::vector<TagJob> gone;
      for (auto it = flight->waiters.begin(); it != flight->waiters.end();) {
        if (it->waiter->wanted()) {
          ++it;
        } else {
          gone.push_back(std::move(*it));
          it = flight->waiters.erase(it);
        }
      }
      if (!flight->waiters.empty()) {
        run_flight(flight, lock);
      } else {
        ++abandoned;
      }
      if (!gone.empty()) {
        lock.unlock();
        gone.clear();
        lock.lock();
      }
    } else {
      step_walk(lock);
    }
    --busy;
    if (queue.empty() && walks.empty() && busy == 0) idle.notify_all();
  }
}

TagReading HashingPool::State::run_flight(const std::shared_ptr<Flight>& flight,
                                          std::unique_lock<std::mutex>& lock) {
  running[flight->id] = flight;
  const bool large = flight->size > large_hash_bytes;
  if (large) ++large_readers;
  // Waiters are only added until the flight lands, so the first one's
  // descriptor stays open for the whole reading.
  const int fd =
      flight->walk_file ? flight->walk_file.get() : flight->waiters.front().request.file.get();
  lock.unlock();

  TagReading reading;
  FileStatus status;
  if (files.status(fd, status, reading.error)) {
    {
      const std::lock_guard guard(mutex);
      flight->started = status.key;
    }
    reading = read_tag(files, fd, status, &stopping);
  }
  // Remembered before the flight lands, so a request that no longer finds the
  // flight finds the tag.
  if (may_remember(reading, clock())) {
    try {
      cache.remember(reading.status.key, *reading.hash);
    } catch (const std::bad_alloc&) {
    }
  }

  lock.lock();
  ++readings;
  if (const auto found = running.find(flight->id);
      found != running.end() && found->second == flight) {
    running.erase(found);
  }
  if (large) {
    --large_readers;
    // Another large file may start now.
    work.notify_all();
  }
  std::vector<TagJob> waiters;
  waiters.swap(flight->waiters);
  lock.unlock();
  for (TagJob& job : waiters) deliver(job, reading.status, reading.hash, reading.error);
  lock.lock();
  return reading;
}

std::optional<WalkFile> HashingPool::State::next_walk_file(Walk& walk) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (!walk.opened) {
    walk.opened = true;
    walk.began = std::chrono::steady_clock::now();
    walk.next = fs::recursive_directory_iterator(
        walk.root, fs::directory_options::skip_permission_denied, error);
    if (error) return std::nullopt;
  }
  while (walk.next != fs::recursive_directory_iterator()) {
    const fs::directory_entry& entry = *walk.next;
    const bool regular = entry.is_regular_file(error) && !error;
    const std::string path = entry.path().string();
    walk.next.increment(error);
    // A directory that cannot be read further ends the walk where it is.
    if (error) walk.next = fs::recursive_directory_iterator();
    if (!regular) continue;
    int open_error = 0;
    WalkFile found;
    found.file = files.open(path, open_error);
    if (!found.file || !files.status(found.file.get(), found.status, open_error) ||
        !found.status.regular) {
      continue;
    }
    // A recent version would not be remembered; requests read it when asked.
    if (!is_settled(found.status, clock()) || cache.find(found.status.key)) continue;
    return found;
  }
  return std::nullopt;
}

void HashingPool::State::step_walk(std::unique_lock<std::mutex>& lock) {
  walking = true;
  Walk walk = std::move(walks.front());
  walks.pop_front();
  const bool budget_left = walk_budget > 0;
  lock.unlock();

  std::optional<WalkFile> found;
  try {
    if (walk.held) {
      found = std::move(walk.held);
      walk.held.reset();
    } else if (budget_left) {
      found = next_walk_file(walk);
    }
  } catch (const std::exception&) {
    // A walk that fails (no memory, a name the library refuses) ends.
    found.reset();
  }

  lock.lock();
  if (found) {
    const FileIdentity id = identity_of(found->status.key);
    if (waiting.contains(id) || running.contains(id)) {
      // A request's reading of it comes anyway and fills the cache.
    } else if (!may_read(found->status.key.size)) {
      walk.held = std::move(found);
    } else {
      auto flight = std::make_shared<Flight>();
      flight->id = id;
      flight->size = found->status.key.size;
      flight->walk_file = std::move(found->file);
      const TagReading reading = run_flight(flight, lock);
      if (may_remember(reading, clock())) {
        ++walk.files;
        walk.bytes += reading.status.key.size;
      }
    }
    if (walk_budget > 0) --walk_budget;
    walks.push_front(std::move(walk));
  } else {
    const std::function<void()> action = walk_ended;
    lock.unlock();
    log_info([&] {
      return escape_for_log(walk.label) + ": Prehash done: " + std::to_string(walk.files) +
             " files, " + std::to_string(walk.bytes) + " bytes hashed in " +
             seconds_text(std::chrono::steady_clock::now() - walk.began) + " s";
    });
    if (action) action();
    lock.lock();
  }
  walking = false;
  work.notify_one();
}

namespace {

void* hashing_thread_main(void* argument) {
  static_cast<HashingPool::State*>(argument)->run_thread();
  return nullptr;
}

}  // namespace

HashingPool::HashingPool(std::size_t threads, HashingQueueBound bound, EtagCache& cache,
                         const FileSystem& files, Clock clock)
    : state_(std::make_shared<State>(bound, cache, files, std::move(clock))) {
  if (threads == 0) throw std::invalid_argument("HashingPool: at least one thread");
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) throw std::runtime_error("pthread_attr_init");
  pthread_attr_setstacksize(&attributes, worker_stack_bytes);
  for (std::size_t i = 0; i < threads; ++i) {
    pthread_t thread{};
    const int error = pthread_create(&thread, &attributes, hashing_thread_main, state_.get());
    if (error != 0) {
      pthread_attr_destroy(&attributes);
      // The destructor does not run for a pool that was never made.
      stop_threads();
      throw std::system_error(error, std::generic_category(), "could not create hashing thread");
    }
    state_->threads.push_back(thread);
  }
  pthread_attr_destroy(&attributes);
}

HashingPool::~HashingPool() {
  stop_threads();
}

void HashingPool::stop_threads() {
  {
    const std::lock_guard guard(state_->mutex);
    state_->stopping = true;
  }
  state_->work.notify_all();
  for (const pthread_t thread : state_->threads) pthread_join(thread, nullptr);
  state_->threads.clear();
}

bool HashingPool::try_submit(TagJob& job) {
  State& state = *state_;
  const FileStatus& status = job.request.status;
  const FileIdentity id = identity_of(status.key);
  std::unique_lock lock(state.mutex);
  if (is_settled(status, state.clock())) {
    // Read and remembered since the request looked.
    if (std::optional<std::string> hash = state.cache.find(status.key)) {
      lock.unlock();
      const FileStatus known = status;
      deliver(job, known, std::move(hash), 0);
      return true;
    }
  }
  if (const auto found = state.running.find(id);
      found != state.running.end() && found->second->started == status.key) {
    found->second->waiters.push_back(std::move(job));
    return true;
  }
  if (const auto found = state.waiting.find(id); found != state.waiting.end()) {
    found->second->waiters.push_back(std::move(job));
    return true;
  }
  const bool fits =
      state.queue.size() < state.bound.files &&
      (state.queue.empty() || state.queued_bytes + status.key.size <= state.bound.bytes);
  if (!fits) return false;
  auto flight = std::make_shared<Flight>();
  flight->id = id;
  flight->size = status.key.size;
  flight->queued_at = std::chrono::steady_clock::now();
  state.queued_bytes += flight->size;
  flight->waiters.push_back(std::move(job));
  state.waiting.emplace(id, flight);
  state.queue.push_back(std::move(flight));
  lock.unlock();
  state.work.notify_one();
  return true;
}

void HashingPool::prehash(std::string label, std::string root) {
  State& state = *state_;
  {
    const std::lock_guard guard(state.mutex);
    if (!state.roots_asked.insert(root).second) return;
    Walk walk;
    walk.label = std::move(label);
    walk.root = std::move(root);
    state.walks.push_back(std::move(walk));
  }
  state.work.notify_one();
}

void HashingPool::after_each_walk(std::function<void()> action) {
  const std::lock_guard guard(state_->mutex);
  state_->walk_ended = std::move(action);
}

void HashingPool::wait_idle() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.idle.wait(lock,
                  [&] { return state.queue.empty() && state.walks.empty() && state.busy == 0; });
}

HashingCounts HashingPool::counts() const {
  const std::lock_guard guard(state_->mutex);
  return {state_->readings, state_->queue.size(), state_->abandoned};
}

HashingPool& process_hashing_pool() {
  static HashingPool pool(hashing_threads, {hashing_queue_files, hashing_queue_bytes},
                          process_etag_cache(), system_file_system());
  return pool;
}

}  // namespace tolvar
