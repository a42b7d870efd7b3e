// A clock whose time moves only when the test advances it. Sleepers block
// until fake time reaches their wake time or their token is cancelled, so a
// test steps a runner from one sleep to the next without real waiting.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace keyferry {

class FakeClock final : public Clock {
 public:
  // How long a test waits for sleepers before it gives up and fails.
  static constexpr Duration kSafetyLimit = std::chrono::seconds(30);

  FakeClock() = default;
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  TimePoint Now() const override;
  // Blocks until fake time reaches now + d or the token is cancelled. A
  // token's deadline stays in real time, as Context measures it.
  bool Sleep(const Context& ctx, Duration d) const override;

  // Moves fake time forward and wakes every sleeper whose time came; when it
  // returns, Sleepers() no longer counts them, and every watcher has been
  // told.
  void Advance(Duration d);

  uint64_t Watch(std::function<void()> on_jump) const override;
  void Unwatch(uint64_t handle) const override;

  // Waits until at least n sleepers are blocked; false when that did not
  // happen within the limit of real time.
  bool WaitForSleepers(size_t n, Duration limit = kSafetyLimit) const;
  // The sleepers blocked now.
  size_t Sleepers() const;
  // The watchers registered now.
  size_t Watchers() const;
  // The duration of every Sleep call so far, in call order.
  std::vector<Duration> Requested() const;

 private:
  struct Sleeper {
    TimePoint wake;
    bool due = false;
  };

  mutable std::mutex mu_;
  // Wakes sleepers (Advance, cancellation) and those waiting for them.
  mutable std::condition_variable_any cv_;
  // Far from both ends, so that saturation and subtraction stay exact.
  TimePoint now_ = TimePoint{} + std::chrono::hours(24 * 365);
  mutable std::list<Sleeper*> sleepers_;
  mutable std::vector<Duration> requested_;
  // Watchers are called outside mu_ but under watch_mu_, so Unwatch waits
  // for a running call.
  mutable std::mutex watch_mu_;
  mutable uint64_t next_watch_ = 1;
  mutable std::map<uint64_t, std::function<void()>> watchers_;
};

}  // namespace keyferry
