/*
 * Hands out a fixed number of slots in arrival order. A caller that finds no free slot queues a
 * Waiter living on its own stack, and Release grants the slot to the front Waiter without raising
 * free_, so a newcomer cannot overtake the queue.
 */
#include "plugin/limiter.h"

#include <condition_variable>

namespace keyferry::plugin {

struct Limiter::Waiter {
  bool granted = false;
  std::condition_variable_any cv;
};

Result<std::shared_ptr<Limiter>> NewLimiter(int64_t limit) {
  if (limit <= 0) return Fail("limit must be greater than zero", ErrorKind::kInvalidArgument);
  return std::make_shared<Limiter>(limit);
}

Result<Duration> Limiter::Acquire(const Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(mu_);
  // A free slot is taken without looking at ctx; its error counts only for a caller that would
  // have to queue.
  if (queue_.empty() && free_ > 0) {
    --free_;
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
  }
  if (auto err = ctx.Err()) return std::unexpected(*err);
  Waiter w;
  auto it = queue_.insert(queue_.end(), &w);
  const auto stop = ctx.token();
  const auto deadline = ctx.Deadline();
  while (!w.granted) {
    if (deadline) {
      w.cv.wait_until(lock, stop, *deadline, [&] { return w.granted; });
    } else {
      w.cv.wait(lock, stop, [&] { return w.granted; });
    }
    // Tested before ctx, because a granted Waiter has already left the queue: the slot is kept
    // even if cancellation came too, and erasing it would use a dead iterator.
    if (w.granted) break;
    if (auto err = ctx.Err()) {
      queue_.erase(it);
      return std::unexpected(*err);
    }
  }
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
}

void Limiter::Release() {
  std::lock_guard lock(mu_);
  if (!queue_.empty()) {
    // Hand the slot straight to the longest waiter.
    Waiter* w = queue_.front();
    queue_.pop_front();
    w->granted = true;
    // Notified under mu_, since the waiter may destroy w as soon as it can return.
    w->cv.notify_one();
    return;
  }
  if (free_ < limit_) ++free_;
}

Result<Duration> Acquire(Limiter* l, const Context& ctx) {
  if (l == nullptr) return Fail("nil limiter", ErrorKind::kInternal);
  return l->Acquire(ctx);
}

void Release(Limiter* l) {
  if (l != nullptr) l->Release();
}

int64_t Limit(const Limiter* l) { return l == nullptr ? 0 : l->Limit(); }

LimitedOutcome WithLimiter(const Context& ctx, Limiter* l, const std::function<Status()>& op) {
  auto waited = Acquire(l, ctx);
  if (!waited) return {Duration(0), std::unexpected(waited.error())};
  struct SlotGuard {
    Limiter* l;
    ~SlotGuard() { l->Release(); }
  } guard{l};
  return {*waited, op()};
}

}  // namespace keyferry::plugin
