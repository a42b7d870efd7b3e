/*
 * Hands queued jobs to threads that share one queue, with an idle count and a stop flag kept under
 * the same mutex.
 */
#include "core/runtime/worker_pool.h"

#include <algorithm>

namespace keyferry::runtime {

WorkerPool::WorkerPool(size_t max_threads) : max_threads_(std::max<size_t>(max_threads, 1)) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      // A woken thread counts as idle until it runs again, so idle_ is held against the queue's
      // length: one idle thread and two queued jobs start another.
      jobs_.push_back(std::move(job));
      // A new thread only when nobody idle will take the job.
      if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { work(); });
      }
      cv_.notify_one();
      return;
    }
  }
  // Run after the lock is released, since the job may call Submit itself.
  job();
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
    cv_.notify_all();
  }
  // Joined without mu_, which each thread needs to finish its jobs and leave.
  for (auto& t : threads) t.join();
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    // Destroys what the job captured before the lock is taken again.
    job = nullptr;
    lock.lock();
  }
}

}  // namespace keyferry::runtime
