// A clock whose time moves only when the test advances it; the loops that
// watch it look at their due times after every move, so a test steps them
// from one wait to the next without real waiting.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>

#include "base/clock.h"

namespace keyferry {

class FakeClock final : public Clock {
 public:
  // How long a test waits for a state it expects before it gives up and
  // fails.
  static constexpr Duration kSafetyLimit = std::chrono::seconds(30);

  FakeClock() = default;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() const override;
  // Moves fake time forward; when it returns, every watcher has been told.
  void Advance(Duration d);

  uint64_t Watch(std::function<void()> on_jump) const override;
  void Unwatch(uint64_t handle) const override;

  // The watchers registered now.
  size_t Watchers() const;

 private:
  mutable std::mutex mu_;
  // Far from both ends, so that saturation and subtraction stay exact.
  TimePoint now_ = TimePoint{} + std::chrono::hours(24 * 365);  // guarded by mu_
  // Watchers are called outside mu_ but under watch_mu_, so Unwatch waits
  // for a running call.
  mutable std::mutex watch_mu_;
  mutable uint64_t next_watch_ = 1;
  mutable std::map<uint64_t, std::function<void()>> watchers_;
};

}  // namespace keyferry
