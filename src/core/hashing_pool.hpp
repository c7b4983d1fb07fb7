#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "lib/clock.hpp"
#include "store/etag_cache.hpp"
#include "store/file_data.hpp"
#include "store/file_system.hpp"

namespace tolvar {

// Whoever waits for a document's tag: told once, on a hashing thread (or on
// the submitting thread when the tag turned out to be known already).
class TagWaiter {
 public:
  virtual ~TagWaiter() = default;
  // The document as asked for, with its tag (or the error of its reading).
  virtual void tag_ready(HashedDocument document) = 0;
  // False once nobody waits for the answer any more (an HTTP/2 stream the
  // client cancelled): such a waiter is dropped before its reading starts,
  // and a reading nobody else waits for is not started at all.
  virtual bool wanted() const { return true; }

 protected:
  TagWaiter() = default;
  TagWaiter(const TagWaiter&) = default;
  TagWaiter& operator=(const TagWaiter&) = default;
};

// A document to hash and who waits for it.
struct TagJob {
  TagRequest request;
  std::unique_ptr<TagWaiter> waiter;
};

// Figures of one pool, for tests and the log.
struct HashingCounts {
  std::uint64_t readings = 0;   // files read for a tag (requests and walks)
  std::size_t queued = 0;       // readings waiting for a thread
  std::uint64_t abandoned = 0;  // readings not started: nobody waited any more
};

// How much may wait for a hashing thread: files, and their bytes (what
// decides how long the last of them waits).
struct HashingQueueBound {
  std::size_t files = 0;
  std::uint64_t bytes = UINT64_MAX;
};

// Reads documents' tags on threads of their own, at a lower CPU priority
// than the connection workers, so no worker ever waits for a hash: a request
// whose tag is not known parks here and resumes when it is.
//
// One reading serves every request for the same file that arrives before it
// starts, and every request for the very version it reads that arrives while
// it runs; a reading starts from the file's status at that moment, so it
// never describes a version older than its requests saw. A settled version's
// tag goes into the cache whether anyone still waits for it or not.
// Readings wait in a bounded queue, the smallest file first (unless one has
// waited hashing_fair_wait: then the longest waiting), and at most one
// thread reads a large file (large_hash_bytes) at a time, so a small
// document is not held up behind large ones. A request for a file that does
// not fit the bound is refused (and answered 503 by the handler); an empty
// queue takes any file.
//
// A host may also ask for its whole document root to be hashed in the
// background (prehash): one thread at a time walks roots, between readings
// that requests wait for, until the cache's worth of files is read. A
// walk's reading is one like a request's: requests for its file join it,
// and a large file counts as the large reading.
class HashingPool {
 public:
  HashingPool(std::size_t threads, HashingQueueBound bound, EtagCache& cache,
              const FileSystem& files, Clock clock = system_now);
  // Stops the threads (a long reading ends early); jobs still waiting are
  // dropped with their waiters.
  ~HashingPool();
  HashingPool(const HashingPool&) = delete;
  HashingPool& operator=(const HashingPool&) = delete;

  // Takes the job and returns true, or returns false with `job` untouched
  // when the queue is full. Thread-safe.
  bool try_submit(TagJob& job);

  // Hashes the regular files below `root` in the background, not following
  // links to directories, and logs at info "<label>: Prehash done: N files,
  // B bytes hashed in S s" when the walk ends. Roots are walked one after
  // another, each once.
  void prehash(std::string label, std::string root);

  // Runs `action` each time a walk has ended, after its "Prehash done"
  // line, on the hashing thread that walked (the server writes its tag
  // store then). Thread-safe.
  void after_each_walk(std::function<void()> action);

  // Blocks until no reading or walk is queued or running (tests and start-up
  // measurements).
  void wait_idle();

  HashingCounts counts() const;

  struct State;

 private:
  void stop_threads();
  std::shared_ptr<State> state_;
};

// The pool of the running server (hashing_threads, hashing_queue_files and
// hashing_queue_bytes of limits.hpp), over the process's tag cache and file system; its threads
// start on first use.
HashingPool& process_hashing_pool();

}  // namespace tolvar
