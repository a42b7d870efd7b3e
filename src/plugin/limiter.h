// A counting semaphore bounding a plugin's concurrent outbound calls. Free
// slots go to waiters in the order they began waiting; a cancelled waiter
// leaves the queue without a slot.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace keyferry::plugin {

class Limiter {
 public:
  explicit Limiter(int64_t limit) : limit_(limit), free_(limit) {}

  // Waits for a slot; returns the time spent waiting on a monotonic clock,
  // or the token's error with no slot held.
  Result<Duration> Acquire(const Context& ctx);
  void Release();
  int64_t Limit() const { return limit_; }
  // The number of callers waiting for a slot now.
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Waiter;
  const int64_t limit_;
  std::mutex mu_;  // guards free_ and queue_
  int64_t free_;
  std::list<Waiter*> queue_;  // waiters in arrival order
};

// A limiter of the given number of slots; fails unless the limit is positive.
Result<std::shared_ptr<Limiter>> NewLimiter(int64_t limit);

// The operations below accept a null limiter: Acquire and WithLimiter fail
// with "nil limiter", Release does nothing and Limit is 0.
Result<Duration> Acquire(Limiter* l, const Context& ctx);
void Release(Limiter* l);
int64_t Limit(const Limiter* l);

struct LimitedOutcome {
  Duration waited{0};
  Status status;
};

// Runs op inside one slot; the slot is released however op ends.
LimitedOutcome WithLimiter(const Context& ctx, Limiter* l, const std::function<Status()>& op);

}  // namespace keyferry::plugin
