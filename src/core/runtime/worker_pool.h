// A small pool of threads for blocking work that must not hold an event
// loop's thread (a plugin's Update). Threads start when work arrives and
// every thread is busy, up to the pool's size, and stay until Stop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace keyferry::runtime {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops the pool.
  ~WorkerPool();

  // Queues the job; jobs start in the order they were submitted. A job
  // submitted after Stop runs on the caller's thread, so that nothing
  // waiting for it is left hanging.
  void Submit(std::function<void()> job);

  // Runs every queued job, then joins the threads. Must not be called from a
  // job.
  void Stop();

  size_t max_threads() const { return max_threads_; }
  // The threads started so far.
  size_t threads() const;

 private:
  void work();

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  size_t idle_ = 0;                         // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;        // grows under mu_, joined by Stop
};

}  // namespace keyferry::runtime
