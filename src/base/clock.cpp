/*
 * Supplies the process-wide steady clock and an addition that cannot run past the largest time
 * point.
 */
#include "base/clock.h"

namespace keyferry {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock kClock;
  return kClock;
}

Clock::TimePoint SaturatingAdd(Clock::TimePoint from, Duration d) {
  // Comparing with the room left avoids computing an overflowing sum.
  const auto room = Clock::TimePoint::max() - from;
  return d < room ? from + d : Clock::TimePoint::max();
}

}  // namespace keyferry
