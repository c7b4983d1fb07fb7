#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace tolvar {

// The descriptors the process may spend on connections, counted across all
// ports: one for each open connection and one more for each document being
// sent from its file. What the limit leaves beyond the budget is the reserve
// for everything else (listening sockets, status pages, authentication
// files, TLS files). Thread-safe.
class DescriptorBudget {
 public:
  explicit DescriptorBudget(std::size_t limit) : limit_(limit) {}

  // Takes one descriptor for a new connection, only while the budget holds
  // one: at the budget, listeners stop accepting.
  bool try_take();
  // Takes descriptors whatever the count (a document opened for a connection
  // already counted): the reserve absorbs what goes beyond.
  void take(std::size_t count);
  void give_back(std::size_t count);

  std::size_t in_use() const { return in_use_.load(); }
  std::size_t limit() const { return limit_.load(); }
  void set_limit(std::size_t limit) { limit_.store(limit); }

 private:
  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> in_use_{0};
};

// What one connection holds of a budget; gives it back when it goes away, on
// whichever thread that is.
class DescriptorShare {
 public:
  DescriptorShare() = default;
  DescriptorShare(DescriptorBudget& budget, std::size_t count) : budget_(&budget), count_(count) {}
  ~DescriptorShare() { release(); }
  DescriptorShare(DescriptorShare&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  DescriptorShare& operator=(DescriptorShare&& other) noexcept;
  DescriptorShare(const DescriptorShare&) = delete;
  DescriptorShare& operator=(const DescriptorShare&) = delete;

  // One more descriptor (a document being sent).
  void add();
  // Exactly `count` descriptors from now on (the connection and the files it
  // holds), taking or giving back the difference.
  void hold(std::size_t count);
  void release();

 private:
  DescriptorBudget* budget_ = nullptr;
  std::size_t count_ = 0;
};

// The budget of the running process. Until configure_descriptor_budget runs
// it follows the descriptor limit the process started with.
DescriptorBudget& process_descriptor_budget();

// Raises the soft descriptor limit to the hard limit and sets the process
// budget to that limit less the reserve for `ports` listening ports.
void configure_descriptor_budget(std::size_t ports);

// The budget a descriptor limit leaves for connections: the limit less the
// reserve (descriptor_reserve, descriptor_reserve_per_port of limits.hpp);
// with a limit too low for the reserve, half of it, and at least one.
std::size_t connection_budget_for(std::size_t descriptor_limit, std::size_t ports);

}  // namespace tolvar
