#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvar {

// A unit of work that runs once: a move-only callable without arguments.
// It owns what it needs (a socket, a port text), so it cannot be copied.
class Job {
 public:
  Job() = default;

  template <class Function>
  requires(!std::same_as<std::decay_t<Function>, Job> && std::invocable<std::decay_t<Function>&>)
      Job(Function&& function)  // NOLINT: implicit, so lambdas convert
      : callable_(
            std::make_unique<Holder<std::decay_t<Function>>>(std::forward<Function>(function))) {}

  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;

  explicit operator bool() const { return callable_ != nullptr; }
  void operator()() { callable_->run(); }

 private:
  struct Callable {
    virtual ~Callable() = default;
    virtual void run() = 0;
  };
  template <class Function>
  struct Holder final : Callable {
    explicit Holder(Function&& f) : function(std::move(f)) {}
    explicit Holder(const Function& f) : function(f) {}
    void run() override { function(); }
    Function function;
  };
  std::unique_ptr<Callable> callable_;
};

// A fixed set of worker threads fed from one unbounded FIFO queue of jobs.
// Workers are numbered from 0 within their pool, have a 2 MiB stack and no
// name. Destroying the pool queues one terminate message per worker behind
// the waiting jobs and waits for the workers in id order; a worker whose job
// never returns holds the destructor at its turn for good.
class ThreadPool {
 public:
  // Starts `size` workers. A size of 0 throws std::invalid_argument with the
  // text "assertion failed: size > 0"; a thread that cannot be created throws
  // std::system_error (the workers already started are stopped first).
  explicit ThreadPool(std::uint64_t size);
  ~ThreadPool();

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Appends the job to the queue; never blocks. Called only from the thread
  // that owns the pool.
  void execute(Job job);

  std::uint64_t size() const { return workers_.size(); }

  struct Queue;

 private:
  struct Worker;
  std::shared_ptr<Queue> queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace tolvar
