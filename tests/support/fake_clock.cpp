#include "support/fake_clock.h"

namespace keyferry {

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::Sleep(const Context& ctx, Duration d) const {
  std::unique_lock lock(mu_);
  requested_.push_back(d);
  if (ctx.Err()) return false;
  if (d <= Duration::zero()) return true;
  Sleeper self{SaturatingAdd(now_, d)};
  sleepers_.push_back(&self);
  cv_.notify_all();
  const auto due = [&] { return self.due; };
  if (const auto deadline = ctx.Deadline()) {
    cv_.wait_until(lock, ctx.token(), *deadline, due);
  } else {
    cv_.wait(lock, ctx.token(), due);
  }
  // Advance removed a due sleeper; any other still stands in the list.
  if (!self.due) sleepers_.remove(&self);
  return self.due;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ = SaturatingAdd(now_, d);
    sleepers_.remove_if([&](Sleeper* s) {
      if (s->wake > now_) return false;
      s->due = true;
      return true;
    });
    cv_.notify_all();
  }
  std::lock_guard lock(watch_mu_);
  for (const auto& [handle, on_jump] : watchers_) on_jump();
}

uint64_t FakeClock::Watch(std::function<void()> on_jump) const {
  std::lock_guard lock(watch_mu_);
  const uint64_t handle = next_watch_++;
  watchers_[handle] = std::move(on_jump);
  return handle;
}

void FakeClock::Unwatch(uint64_t handle) const {
  std::lock_guard lock(watch_mu_);
  watchers_.erase(handle);
}

bool FakeClock::WaitForSleepers(size_t n, Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return sleepers_.size() >= n; });
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

size_t FakeClock::Watchers() const {
  std::lock_guard lock(watch_mu_);
  return watchers_.size();
}

std::vector<Duration> FakeClock::Requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

}  // namespace keyferry
