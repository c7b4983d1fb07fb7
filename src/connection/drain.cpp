/*
 * Tracks how many connections a loop still has and sums the figures of stopping loops. Members
 * made by join give their place back through leave, which wakes a draining loop. DrainTally guards
 * its sums with a mutex, as several loops report.
 */
#include "connection/drain.hpp"

namespace tolvar {

ConnectionCount::Member::~Member() {
  if (count_) count_->leave();
}

ConnectionCount::Member& ConnectionCount::Member::operator=(Member&& other) noexcept {
  if (this != &other) {
    // Merely replacing the pointer would leave the old place counted for good.
    if (count_) count_->leave();
    count_ = std::move(other.count_);
  }
  return *this;
}

ConnectionCount::Member ConnectionCount::join() {
  count_.fetch_add(1);
  return Member(shared_from_this());
}

void ConnectionCount::leave() {
  count_.fetch_sub(1);
  // Read after the count changed: a loop that starts draining after this
  // point sees the new count itself.
  if (draining_.load()) wake_();
}

std::optional<std::size_t> DrainTally::started(std::size_t in_progress) {
  const std::lock_guard lock(mutex_);
  in_progress_ += in_progress;
  if (waiting_for_ == 0) return std::nullopt;
  // With three loops, the first two calls return nullopt and the third the sum.
  if (--waiting_for_ > 0) return std::nullopt;
  return in_progress_;
}

void DrainTally::ended(std::size_t cut) {
  const std::lock_guard lock(mutex_);
  cut_ += cut;
}

std::optional<std::size_t> DrainTally::total() const {
  const std::lock_guard lock(mutex_);
  if (waiting_for_ > 0) return std::nullopt;
  return in_progress_;
}

std::size_t DrainTally::cut() const {
  const std::lock_guard lock(mutex_);
  return cut_;
}

}  // namespace tolvar
