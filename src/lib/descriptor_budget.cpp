/*
 * Counts descriptors against a limit derived from the process's own descriptor limit.
 * DescriptorBudget holds the shared atomic counters, and each DescriptorShare remembers how much
 * of them it must give back. try_take is the one way in that respects the limit; add and hold go
 * through take, which can exceed it.
 */
#include "lib/descriptor_budget.hpp"

#include <sys/resource.h>

#include <algorithm>

#include "lib/limits.hpp"

namespace tolvar {

namespace {

std::size_t current_descriptor_limit() {
  rlimit limit{};
  // An unlimited or unreadable limit is treated as 1024, which keeps the budget finite.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1024;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace

bool DescriptorBudget::try_take() {
  std::size_t used = in_use_.load();
  do {
    if (used >= limit_.load()) return false;
  } while (!in_use_.compare_exchange_weak(used, used + 1));
  return true;
}

void DescriptorBudget::take(std::size_t count) {
  in_use_.fetch_add(count);
}

void DescriptorBudget::give_back(std::size_t count) {
  in_use_.fetch_sub(count);
}

DescriptorShare& DescriptorShare::operator=(DescriptorShare&& other) noexcept {
  if (this != &other) {
    // Gives the current count back to its own budget before budget_ is replaced.
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void DescriptorShare::add() {
  if (budget_ == nullptr) return;
  budget_->take(1);
  ++count_;
}

void DescriptorShare::hold(std::size_t count) {
  if (budget_ == nullptr) return;
  if (count > count_) budget_->take(count - count_);
  if (count < count_) budget_->give_back(count_ - count);
  count_ = count;
}

void DescriptorShare::release() {
  if (budget_ != nullptr && count_ > 0) budget_->give_back(count_);
  // budget_ stays set, so a second release gives back nothing and add or hold can count again.
  count_ = 0;
}

std::size_t connection_budget_for(std::size_t descriptor_limit, std::size_t ports) {
  const std::size_t reserve = descriptor_reserve + descriptor_reserve_per_port * ports;
  // With a reserve of 100, a limit of 1000 leaves 900 and a limit of 150 leaves 75.
  if (descriptor_limit > 2 * reserve) return descriptor_limit - reserve;
  return std::max<std::size_t>(descriptor_limit / 2, 1);
}

DescriptorBudget& process_descriptor_budget() {
  static DescriptorBudget budget(connection_budget_for(current_descriptor_limit(), 1));
  return budget;
}

void configure_descriptor_budget(std::size_t ports) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // The limit is read again, so a failed raise yields a budget for the old limit; descriptors
  // already counted stay counted.
  process_descriptor_budget().set_limit(connection_budget_for(current_descriptor_limit(), ports));
}

}  // namespace tolvar
