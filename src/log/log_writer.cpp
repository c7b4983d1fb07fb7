/*
 * Moves log lines from the threads that push them to one thread that writes them. push appends to
 * queue_ under mutex_, run swaps the whole queue out and feeds the sink with the lock released,
 * and flush sleeps on written_ until the counters reach its target. The destructor sets stopping_
 * and joins once run finds the queue empty.
 */
#include "log/log_writer.hpp"

#include <utility>

#include "lib/limits.hpp"
#include "metrics/metrics.hpp"

namespace tolvar {

LogWriter::LogWriter(std::size_t max_queued_bytes, LogSink sink, DroppedLinesNotice notice)
    : max_queued_bytes_(max_queued_bytes), sink_(std::move(sink)), notice_(std::move(notice)) {
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool LogWriter::push(std::string line) {
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    // With a limit of 100 and 60 bytes queued, a line of 50 is dropped; with nothing queued, a
    // line of 150 is taken.
    if (queued_bytes_ > 0 && queued_bytes_ + line.size() > max_queued_bytes_) {
      ++dropped_;
      if (metrics_enabled()) process_metrics().log_lines_dropped.add();
      return false;
    }
    const std::size_t size = line.size();
    queue_.push_back(std::move(line));
    queued_bytes_ += size;
    ++accepted_;
  }
  work_.notify_one();
  return true;
}

bool LogWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t target = accepted_;
  return written_.wait_for(lock, limit, [&] { return written_lines_ >= target && dropped_ == 0; });
}

void LogWriter::run() {
  std::vector<std::string> batch;
  std::string chunk;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;
    batch.swap(queue_);
    lock.unlock();

    // Outside the lock: the threads that log go on queueing meanwhile.
    std::size_t bytes = 0;
    for (const std::string& line : batch) bytes += line.size();
    try {
      for (const std::string& line : batch) {
        if (!chunk.empty() && chunk.size() + line.size() > log_write_chunk_bytes) {
          sink_(chunk);
          chunk.clear();
        }
        chunk += line;
      }
      if (!chunk.empty()) sink_(chunk);
    } catch (...) {
      // Out of memory while joining lines: this batch is lost, the log goes on.
    }
    chunk.clear();

    lock.lock();
    // Given back only now, so bytes being written still count against the limit in push.
    queued_bytes_ -= bytes;
    // A batch lost to an exception counts too, or flush would wait for it until its limit.
    written_lines_ += batch.size();
    batch.clear();
    if (queue_.empty() && dropped_ > 0) {
      // Caught up after losing lines: say how many, in their place.
      const std::uint64_t count = dropped_;
      lock.unlock();
      try {
        const std::string notice = notice_ ? notice_(count) : std::string();
        if (!notice.empty()) sink_(notice);
      } catch (...) {
      }
      lock.lock();
      // More lines can be dropped while the notice is written: with 5 reported and 2 lost
      // meanwhile, 2 stay for the next notice.
      dropped_ -= count;
    }
    written_.notify_all();
  }
}

}  // namespace tolvar
