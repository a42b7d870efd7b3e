#include "core/runtime/sleep.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <optional>
#include <thread>

#include "support/fake_clock.h"

using namespace std::chrono_literals;

namespace keyferry::runtime {
namespace {

// One sleep on a loop the test turns itself: poll() runs what is ready and
// returns, so the sleep's progress follows the fake clock alone.
struct Sleeper {
  Sleeper(const Clock& clock, const Context& ctx, Duration d) {
    asio::co_spawn(io, SleepFor(clock, ctx, d), [this](const std::exception_ptr& e, bool passed) {
      if (e) std::rethrow_exception(e);
      result = passed;
    });
    io.poll();
  }
  asio::io_context io;
  std::optional<bool> result;
};

TEST(SleepFor, EndsWhenTheClockHasPassedTheWaitAndNotBefore) {
  FakeClock clock;
  const Context ctx = Context::WithCancel(Context::Background());
  Sleeper short_one(clock, ctx, 100ms);
  Sleeper long_one(clock, ctx, 10s);
  clock.Advance(100ms - 1ns);
  short_one.io.poll();
  long_one.io.poll();
  EXPECT_FALSE(short_one.result);
  clock.Advance(1ns);
  short_one.io.poll();
  long_one.io.poll();
  EXPECT_EQ(short_one.result, true);
  EXPECT_FALSE(long_one.result);
  clock.Advance(1h);
  long_one.io.poll();
  EXPECT_EQ(long_one.result, true);
}

TEST(SleepFor, CancellationFromAnyThreadEndsItWithFalse) {
  FakeClock clock;
  const Context ctx = Context::WithCancel(Context::Background());
  Sleeper s(clock, ctx, 1h);
  std::thread([&] { ctx.Cancel(); }).join();
  s.io.poll();
  EXPECT_EQ(s.result, false);
  // A token already cancelled: no wait at all, not even of zero.
  Sleeper late(clock, ctx, 0s);
  EXPECT_EQ(late.result, false);
}

TEST(SleepFor, WaitsOnTheSteadyClockForReal) {
  const Context ctx = Context::Background();
  Sleeper s(SystemClock(), ctx, 1ms);
  s.io.run();
  EXPECT_EQ(s.result, true);
}

}  // namespace
}  // namespace keyferry::runtime
