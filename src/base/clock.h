// The one source of time: the daemon uses SystemClock(), tests inject a fake
// one whose time moves when the test says so. Waits are the event loops'
// (runtime::SleepFor), measured on this clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/duration.h"

namespace keyferry {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time.
  virtual TimePoint Now() const = 0;

  // Event loops wait for this clock's time points on real timers. A clock
  // whose time can jump (a test's) calls on_jump after every jump, on the
  // thread that moved it, so that such a loop looks at its due times again.
  // Returns a handle for Unwatch, which returns once no call is running; the
  // steady clock never jumps and calls nothing.
  virtual uint64_t Watch(std::function<void()> on_jump) const {
    (void)on_jump;
    return 0;
  }
  virtual void Unwatch(uint64_t handle) const { (void)handle; }
};

// Steady time.
const Clock& SystemClock();

// from + d, or the largest time point when that would overflow; d >= 0.
Clock::TimePoint SaturatingAdd(Clock::TimePoint from, Duration d);

}  // namespace keyferry
