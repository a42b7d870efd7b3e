/*
 * Holds a time that is moved by hand and calls the registered watchers after each move, with
 * separate locks for the time and the watchers.
 */
#include "support/fake_clock.h"

namespace keyferry {

Clock::TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Advance(Duration d) {
  {
    // Released before the watchers run, so that they can call Now.
    std::lock_guard lock(mu_);
    now_ = SaturatingAdd(now_, d);
  }
  std::lock_guard lock(watch_mu_);
  // A callback must not call Watch, Unwatch or Watchers, which lock watch_mu_ again.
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

size_t FakeClock::Watchers() const {
  std::lock_guard lock(watch_mu_);
  return watchers_.size();
}

}  // namespace keyferry
