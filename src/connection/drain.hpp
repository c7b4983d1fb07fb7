#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tolvar {

// Counts a loop's connections wherever they are (in the loop, queued, on a
// worker, parked in the hashing pool), so that a stopping loop knows when
// its last one has gone. A connection joins when it is accepted and leaves
// when it is destroyed, on whichever thread that happens.
class ConnectionCount : public std::enable_shared_from_this<ConnectionCount> {
 public:
  // `wake` is called (on the leaving thread) whenever a connection leaves
  // once start_draining was called, so the loop can look at the count.
  explicit ConnectionCount(std::function<void()> wake) : wake_(std::move(wake)) {}

  // A connection's place in the count: leaves it when destroyed.
  class Member {
   public:
    Member() = default;
    explicit Member(std::shared_ptr<ConnectionCount> count) : count_(std::move(count)) {}
    ~Member();
    Member(Member&& other) noexcept = default;
    Member& operator=(Member&& other) noexcept;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    // Whether the count it belongs to drains (false for no count).
    bool draining() const { return count_ && count_->draining_.load(); }

   private:
    std::shared_ptr<ConnectionCount> count_;
  };

  Member join();
  std::size_t count() const { return count_.load(); }
  void start_draining() { draining_.store(true); }

 private:
  void leave();

  const std::function<void()> wake_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> draining_{false};
};

// Adds up what the stopping loops of the process report, so that one line
// tells the total: every loop first reports the connections it still has
// once it has closed those waiting for a head, then, when it ends, those
// its drain limit cut.
class DrainTally {
 public:
  explicit DrainTally(std::size_t loops) : waiting_for_(loops) {}

  // A loop has `in_progress` connections to finish. The total of all loops
  // once the last of them has reported (exactly one call returns it), else
  // nullopt.
  std::optional<std::size_t> started(std::size_t in_progress);

  // A loop has ended, cutting `cut` connections.
  void ended(std::size_t cut);

  std::size_t cut() const;
  // The total started() returned, once it has.
  std::optional<std::size_t> total() const;

 private:
  mutable std::mutex mutex_;
  std::size_t waiting_for_;
  std::size_t in_progress_ = 0;
  std::size_t cut_ = 0;
};

}  // namespace tolvar
