#include "core/thread_pool.hpp"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "lib/limits.hpp"
#include "log/log.hpp"

namespace tolvar {

// The channel between the pool and its workers. A message is a job or, when
// empty, a terminate request. The pool appends; a worker waits for and takes
// one message under the mutex and releases it before acting on the message.
struct ThreadPool::Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::optional<Job>> messages;

  void send(std::optional<Job> message) {
    {
      const std::lock_guard<std::mutex> guard(mutex);
      messages.push_back(std::move(message));
    }
    ready.notify_one();
  }

  std::optional<Job> receive() {
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait(lock, [this] { return !messages.empty(); });
    std::optional<Job> message = std::move(messages.front());
    messages.pop_front();
    return message;
  }
};

struct ThreadPool::Worker {
  std::uint64_t id = 0;
  // Present until the thread has been waited for.
  std::optional<pthread_t> thread;
};

namespace {

// What a new thread needs; handed over through pthread_create's void*.
struct WorkerStart {
  std::uint64_t id;
  std::shared_ptr<ThreadPool::Queue> queue;
};

void run_job(Job& job, std::uint64_t id) {
  // A job handles its own failures; one that lets an exception escape must
  // still not take the process or the other workers down.
  try {
    job();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tolvar: a job of worker %llu failed: %s\n",
                 static_cast<unsigned long long>(id), error.what());
  } catch (...) {
    std::fprintf(stderr, "tolvar: a job of worker %llu failed\n",
                 static_cast<unsigned long long>(id));
  }
}

void* worker_main(void* argument) {
  const std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(argument));
  const std::uint64_t id = start->id;
  for (;;) {
    std::optional<Job> message = start->queue->receive();
    if (!message) {
      log_debug([id] { return "Worker was told to terminate, id: " + std::to_string(id); });
      return nullptr;
    }
    log_debug([id] { return "Worker got a new job, id: " + std::to_string(id); });
    run_job(*message, id);
  }
}

// Starts one unnamed worker thread with the pool's stack size.
pthread_t start_worker_thread(std::uint64_t id, std::shared_ptr<ThreadPool::Queue> queue) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_attr_init");
  error = pthread_attr_setstacksize(&attributes, worker_stack_bytes);
  if (error != 0) {
    pthread_attr_destroy(&attributes);
    throw std::system_error(error, std::generic_category(), "pthread_attr_setstacksize");
  }
  auto start = std::make_unique<WorkerStart>(WorkerStart{id, std::move(queue)});
  pthread_t thread{};
  error = pthread_create(&thread, &attributes, worker_main, start.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(),
                            "could not create worker thread " + std::to_string(id));
  }
  // The thread owns its start record now.
  static_cast<void>(start.release());
  return thread;
}

}  // namespace

ThreadPool::ThreadPool(std::uint64_t size) : queue_(std::make_shared<Queue>()) {
  if (size == 0) throw std::invalid_argument("assertion failed: size > 0");
  workers_.reserve(size);
  try {
    for (std::uint64_t id = 0; id < size; ++id) {
      auto worker = std::make_unique<Worker>();
      worker->id = id;
      worker->thread = start_worker_thread(id, queue_);
      workers_.push_back(std::move(worker));
    }
  } catch (...) {
    // The destructor does not run for a pool that was never made: stop the
    // workers already running before the failure leaves.
    for (std::size_t i = 0; i < workers_.size(); ++i) queue_->send(std::nullopt);
    for (auto& worker : workers_) pthread_join(*worker->thread, nullptr);
    throw;
  }
}

ThreadPool::~ThreadPool() {
  log_debug("Sending terminate message to all workers.");
  for (std::size_t i = 0; i < workers_.size(); ++i) queue_->send(std::nullopt);
  log_debug("Shutting down all workers.");
  for (auto& worker : workers_) {
    log_debug([&] { return "Shutting down worker: " + std::to_string(worker->id); });
    if (worker->thread) {
      const pthread_t thread = *worker->thread;
      worker->thread.reset();
      pthread_join(thread, nullptr);
    }
  }
}

void ThreadPool::execute(Job job) {
  queue_->send(std::move(job));
}

}  // namespace tolvar
