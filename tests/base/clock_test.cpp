/*
 * Checks that adding to a time point stops at the largest one instead of overflowing, and that the
 * fake clock reports each advance to its current watchers.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/fake_clock.h"

using namespace std::chrono_literals;

namespace keyferry {
namespace {

TEST(SaturatingAdd, StopsAtTheLargestTimePoint) {
  const Clock::TimePoint t{std::chrono::hours(1)};
  EXPECT_EQ(SaturatingAdd(t, 5s), t + 5s);
  EXPECT_EQ(SaturatingAdd(t, Duration::zero()), t);
  EXPECT_EQ(SaturatingAdd(t, Duration::max()), Clock::TimePoint::max());
  // One second below the limit, 2 s would pass it by a second, so the sum is clamped.
  EXPECT_EQ(SaturatingAdd(Clock::TimePoint::max() - 1s, 2s), Clock::TimePoint::max());
}

TEST(FakeClock, AdvanceMovesTimeAndTellsEveryWatcherUntilUnwatched) {
  FakeClock clock;
  const auto start = clock.Now();
  // The watchers add 1 and 10, so the total tells who ran: 11 means both, and 21 after the second
  // advance means only b.
  std::atomic<int> told{0};
  const uint64_t a = clock.Watch([&] { ++told; });
  const uint64_t b = clock.Watch([&] { told += 10; });
  EXPECT_EQ(clock.Watchers(), 2u);
  clock.Advance(90s);
  EXPECT_EQ(clock.Now(), start + 90s);
  EXPECT_EQ(told.load(), 11);
  clock.Unwatch(a);
  clock.Advance(Duration::max());
  EXPECT_EQ(clock.Now(), Clock::TimePoint::max());
  EXPECT_EQ(told.load(), 21);
  clock.Unwatch(b);
  EXPECT_EQ(clock.Watchers(), 0u);
  // The system clock never jumps and calls nothing.
  EXPECT_EQ(SystemClock().Watch([&] { ++told; }), 0u);
}

}  // namespace
}  // namespace keyferry
