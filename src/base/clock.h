// The one source of time and waiting: the daemon uses SystemClock(), tests
// inject a fake one so that sleeps end when the test says so.
#pragma once

#include <chrono>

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
};

// Steady time and real waits.
const Clock& SystemClock();

// from + d, or the largest time point when that would overflow; d >= 0.
Clock::TimePoint SaturatingAdd(Clock::TimePoint from, Duration d);

}  // namespace keyferry
