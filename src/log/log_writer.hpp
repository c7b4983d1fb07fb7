#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvar {

// Takes bytes of whole log lines and writes them all, or gives up on them
// (they are lost); it may block as long as the output does.
using LogSink = std::function<void(std::string_view bytes)>;

// The complete line that reports `dropped` lost lines, or empty for none.
using DroppedLinesNotice = std::function<std::string(std::uint64_t dropped)>;

// One thread that writes log lines through `sink`, fed from a queue bounded
// by bytes, so that the threads that log never wait for the output:
// - push never waits for the sink; the queue's lock is held only to add a
//   line or to take all queued lines at once, never while writing;
// - lines are written in the order they were pushed, each whole, and only by
//   the writer thread, so lines never mix;
// - a line that would take the queue (the lines waiting and those being
//   written) beyond `max_queued_bytes` is dropped and counted, unless the
//   queue is empty (a line is never dropped for its size alone);
// - once the writer has written everything queued after lines were dropped,
//   it writes notice(count) (when not empty) and starts counting anew.
class LogWriter {
 public:
  // Starts the writer thread; throws std::system_error when it cannot.
  LogWriter(std::size_t max_queued_bytes, LogSink sink, DroppedLinesNotice notice);
  // Writes everything queued, however long that takes, and ends the thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues one complete line; false when it was dropped.
  bool push(std::string line);

  // Waits until every line pushed before the call (and not dropped) is
  // written and no dropped line is left unreported (the notice is written),
  // at most `limit`; true when that came about in time.
  bool flush(std::chrono::milliseconds limit);

 private:
  void run();

  const std::size_t max_queued_bytes_;
  const LogSink sink_;
  const DroppedLinesNotice notice_;

  std::mutex mutex_;
  std::condition_variable work_;     // the writer waits for lines
  std::condition_variable written_;  // flush waits for the writer
  std::vector<std::string> queue_;
  std::size_t queued_bytes_ = 0;  // of the lines queued and being written
  std::uint64_t accepted_ = 0;    // lines queued since the start
  std::uint64_t written_lines_ = 0;
  std::uint64_t dropped_ = 0;  // since the last notice
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tolvar
