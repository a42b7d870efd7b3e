#include "base/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_clock.h"

using namespace std::chrono_literals;

namespace keyferry {
namespace {

// Cancels ctx from another thread once the sleep of the test has begun.
class CancelLater {
 public:
  explicit CancelLater(const Context& ctx)
      : t_([ctx] {
          std::this_thread::sleep_for(20ms);
          ctx.Cancel();
        }) {}
  ~CancelLater() { t_.join(); }

 private:
  std::thread t_;
};

TEST(Clock, SystemSleepOnALiveTokenPassesTheTime) {
  const Clock& clock = SystemClock();
  for (const Context& ctx :
       {Context::Background(), Context::WithTimeout(Context::Background(), 1h)}) {
    const auto start = clock.Now();
    EXPECT_TRUE(clock.Sleep(ctx, 1ms));
    EXPECT_GE(clock.Now() - start, 1ms);
  }
}

TEST(Clock, SystemSleepEndsAtOnceWhenTheTokenIsCancelled) {
  auto ctx = Context::WithCancel(Context::Background());
  const auto start = std::chrono::steady_clock::now();
  {
    CancelLater cancel(ctx);
    EXPECT_FALSE(SystemClock().Sleep(ctx, 1h));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->message(), "context canceled");
  EXPECT_TRUE(ctx.Err()->Is(ErrorKind::kCancelled));
}

TEST(Clock, SystemSleepPastTheEndOfTimeWaitsUntilCancelled) {
  // now + d would overflow: the wait must not end at once as if it passed.
  auto ctx = Context::WithCancel(Context::Background());
  CancelLater cancel(ctx);
  EXPECT_FALSE(SystemClock().Sleep(ctx, Duration::max()));
  EXPECT_TRUE(ctx.Cancelled());
}

TEST(Clock, SystemSleepEndsAtTheTokensDeadline) {
  auto ctx = Context::WithTimeout(Context::Background(), 5ms);
  EXPECT_FALSE(SystemClock().Sleep(ctx, 1h));
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
}

TEST(Clock, EndedTokensAndEmptyWaitsReturnAtOnceOnEveryClock) {
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  const auto expired =
      Context::WithDeadline(Context::Background(), std::chrono::steady_clock::now() - 1s);
  struct Case {
    const char* name;
    Context ctx;
    Duration d;
    bool passed;
  } cases[] = {
      {"live, zero", Context::Background(), 0s, true},
      {"live, negative", Context::Background(), -1s, true},
      {"cancelled, zero", cancelled, 0s, false},
      {"cancelled, long", cancelled, 1h, false},
      {"deadline passed, long", expired, 1h, false},
  };
  FakeClock fake;
  for (const Clock* clock : {&SystemClock(), static_cast<const Clock*>(&fake)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(clock->Sleep(c.ctx, c.d), c.passed);
    }
  }
  EXPECT_EQ(fake.Sleepers(), 0u);
}

TEST(FakeClock, SleeperWakesWhenFakeTimeReachesItsWakeTime) {
  FakeClock clock;
  const auto start = clock.Now();
  auto slept =
      std::async(std::launch::async, [&] { return clock.Sleep(Context::Background(), 10s); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(10s - 1ns);
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(1ns);
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_TRUE(slept.get());
  EXPECT_EQ(clock.Now() - start, 10s);
  EXPECT_EQ(clock.Requested(), std::vector<Duration>{10s});
}

TEST(FakeClock, CancellingOneTokenWakesOnlyItsSleeper) {
  FakeClock clock;
  auto first = Context::WithCancel(Context::Background());
  auto second = Context::WithCancel(Context::Background());
  auto first_slept = std::async(std::launch::async, [&] { return clock.Sleep(first, 1h); });
  auto second_slept = std::async(std::launch::async, [&] { return clock.Sleep(second, 2h); });
  ASSERT_TRUE(clock.WaitForSleepers(2));
  first.Cancel();
  EXPECT_FALSE(first_slept.get());
  EXPECT_EQ(clock.Sleepers(), 1u);
  clock.Advance(2h);
  EXPECT_TRUE(second_slept.get());
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(FakeClock, AnEndlessSleepOutlastsAnyAdvanceUntilCancelled) {
  FakeClock clock;
  auto ctx = Context::WithCancel(Context::Background());
  auto slept = std::async(std::launch::async, [&] { return clock.Sleep(ctx, Duration::max()); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(24h * 365 * 100);
  EXPECT_EQ(clock.Sleepers(), 1u);
  ctx.Cancel();
  EXPECT_FALSE(slept.get());
}

TEST(FakeClock, WaitingForSleepersThatNeverComeGivesUp) {
  FakeClock clock;
  EXPECT_FALSE(clock.WaitForSleepers(1, 10ms));
}

}  // namespace
}  // namespace keyferry
