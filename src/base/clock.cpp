#include "base/clock.h"

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace keyferry {

namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  bool Sleep(const Context& ctx, Duration d) const override {
    if (ctx.Err()) return false;
    if (d <= Duration::zero()) return true;
    const TimePoint until = SaturatingAdd(Now(), d);
    TimePoint end = until;
    if (const auto deadline = ctx.Deadline(); deadline && *deadline < end) end = *deadline;

    // Everything lives on this frame and a plain condition variable allocates
    // nothing, so thousands of sleeping runners cost no heap. The callback is
    // unregistered (waiting for a running one) before mu and cv go away.
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    const std::stop_callback on_stop(ctx.token(), [&] {
      std::lock_guard lock(mu);
      stopped = true;
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, end, [&] { return stopped; });
      if (stopped) return false;
    }
    return Now() >= until;
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock kClock;
  return kClock;
}

Clock::TimePoint SaturatingAdd(Clock::TimePoint from, Duration d) {
  const auto room = Clock::TimePoint::max() - from;
  return d < room ? from + d : Clock::TimePoint::max();
}

}  // namespace keyferry
