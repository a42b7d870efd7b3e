// The one source of time and waiting: the daemon uses SystemClock(), tests
// inject a fake one so that sleeps end when the test says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/duration.h"

namespace keyferry {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time.
  virtual TimePoint Now() const = 0;

  // Waits for d. Returns true when the time passed, false when the token was
  // cancelled or its deadline came first (also when either happened before
  // the call). A wait that would pass the end of time ends there instead, and
  // the wait stays registered on the token only while the call lasts.
  virtual bool Sleep(const Context& ctx, Duration d) const = 0;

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

// Steady time and real waits.
const Clock& SystemClock();

// from + d, or the largest time point when that would overflow; d >= 0.
Clock::TimePoint SaturatingAdd(Clock::TimePoint from, Duration d);

}  // namespace keyferry
