#include "core/runtime/loop.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "core/runtime/await.h"
#include "support/fake_clock.h"

using namespace std::chrono_literals;

namespace keyferry::runtime {
namespace {

using ZoneID = Loop::ZoneID;

std::vector<ZoneID> Zones(size_t n) {
  std::vector<ZoneID> ids(n);
  std::iota(ids.begin(), ids.end(), 0);
  return ids;
}

// Waits until the loop has run every handler posted before the call, and the
// handlers those posted in turn, a few levels deep.
void Settle(Loop& loop) {
  for (int i = 0; i < 4; ++i) {
    std::promise<void> done;
    asio::post(loop.io(), [&] { done.set_value(); });
    done.get_future().wait();
  }
}

// Polls a condition that the loop's thread makes true; false after the
// safety limit.
template <class F>
bool Eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + FakeClock::kSafetyLimit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Steps that record which zones ran, in order, and ask for a fixed wait.
struct Recorder {
  std::mutex mu;
  std::vector<ZoneID> ran;
  std::vector<bool> triggered;
  Duration wait = 1h;

  Loop::Step Step() {
    return [this](ZoneID z, StepSlot& slot) -> asio::awaitable<std::optional<Duration>> {
      std::lock_guard lock(mu);
      ran.push_back(z);
      triggered.push_back(slot.triggered());
      co_return wait;
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return ran.size();
  }
  // "zone:t" for a triggered step, "zone" for another, in order.
  std::string Log() {
    std::lock_guard lock(mu);
    std::string out;
    for (size_t i = 0; i < ran.size(); ++i) {
      if (!out.empty()) out += ' ';
      out += std::to_string(ran[i]) + (triggered[i] ? ":t" : "");
    }
    return out;
  }
};

TEST(Loop, ThousandsOfZonesDueAtOnceRunInOneWakeUp) {
  FakeClock clock;
  Loop loop(clock);
  Recorder rec;
  loop.Start(
      Zones(5000), [](ZoneID) { return 1h; }, rec.Step());
  EXPECT_EQ(loop.scheduled(), 5000u);
  clock.Advance(1h);
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 5000; }));
  Settle(loop);
  EXPECT_EQ(loop.wakeups(), 1u);
  EXPECT_EQ(loop.scheduled(), 5000u);  // each back in the heap for its next step
  std::vector<ZoneID> sorted = rec.ran;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, Zones(5000));  // every zone once
  loop.Stop();
}

TEST(Loop, ZonesDueWithinOneTickShareTheWakeUp) {
  // Real time: 2000 zones due at random within 4 ms from now.
  Loop loop(SystemClock(), LoopOptions{.max_active = 256, .tick = 10ms});
  Recorder rec;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int64_t> within(0, 4'000'000);
  const auto base = 20ms;
  loop.Start(
      Zones(2000), [&](ZoneID) { return base + Duration(within(rng)); }, rec.Step());
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 2000; }));
  // A 4 ms spread crosses at most one tick boundary.
  EXPECT_LE(loop.wakeups(), 2u);
  loop.Stop();
}

TEST(Loop, EveryPassedWaitRunsTheNextStepAndNoEarlierOne) {
  FakeClock clock;
  Loop loop(clock);
  Recorder rec;
  loop.Start(
      Zones(1), [](ZoneID) { return 3min; }, rec.Step());
  clock.Advance(3min - 1ns);
  Settle(loop);
  EXPECT_EQ(rec.Count(), 0u);
  for (size_t step = 1; step <= 3; ++step) {
    SCOPED_TRACE(step);
    clock.Advance(1ns);
    ASSERT_TRUE(Eventually([&] { return rec.Count() == step; }));
    // The next wait counts from the clock's time when the step ends, which
    // comes after the step has recorded itself.
    Settle(loop);
    clock.Advance(1h - 1ns);
    Settle(loop);
    EXPECT_EQ(rec.Count(), step);
  }
  loop.Stop();
}

TEST(Loop, StepsUnderWayAreBoundedAndAReleasedSlotLetsTheNextOneStart) {
  FakeClock clock;
  Loop loop(clock, LoopOptions{.max_active = 3});
  std::atomic<int> started{0}, now{0}, peak{0};
  // Steps wait on timers until the test opens the gate; zone 0 gives its
  // slot back before it waits. Loop thread only: open, timers.
  bool open = false;
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  loop.Start(
      Zones(10), [](ZoneID) { return 0s; },
      [&](ZoneID z, StepSlot& slot) -> asio::awaitable<std::optional<Duration>> {
        ++started;
        peak = std::max(peak.load(), ++now);
        if (z == 0) slot.Release();
        if (!open) {
          timers.push_back(std::make_unique<asio::steady_timer>(loop.io(), 24h));
          std::error_code ec;
          co_await timers.back()->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        --now;
        co_return std::nullopt;
      });
  // Three hold a slot, and zone 0 waits without one.
  ASSERT_TRUE(Eventually([&] { return started == 4; }));
  Settle(loop);
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(loop.active(), 3u);
  asio::post(loop.io(), [&] {
    open = true;
    for (auto& t : timers) t->cancel();
  });
  ASSERT_TRUE(Eventually([&] { return started == 10 && now == 0; }));
  EXPECT_EQ(peak.load(), 4);
  EXPECT_EQ(loop.scheduled(), 0u);  // no step asked for another
  loop.Stop();
}

TEST(Loop, StopEndsEveryStepUnderWayAndNoTimerFiresAfter) {
  FakeClock clock;
  Loop loop(clock, LoopOptions{.max_active = 100});
  std::atomic<int> running{0}, ended{0};
  std::atomic<bool> cancelled{false};
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  // Half the zones are due now and wait inside their step; the others wait
  // in the heap.
  loop.Start(
      Zones(200), [](ZoneID z) { return z % 2 ? 1h : 0s; },
      [&](ZoneID, StepSlot&) -> asio::awaitable<std::optional<Duration>> {
        ++running;
        timers.push_back(std::make_unique<asio::steady_timer>(loop.io(), 24h));
        std::error_code ec;
        co_await timers.back()->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        ++ended;
        co_return 1s;  // ignored: the loop is stopping
      });
  ASSERT_TRUE(Eventually([&] { return running == 100; }));
  loop.Stop([&] {
    cancelled = true;
    for (auto& t : timers) t->cancel();
  });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(ended.load(), 100);
  EXPECT_EQ(loop.scheduled(), 0u);
  EXPECT_EQ(loop.active(), 0u);
  // Time moving on after the stop reaches no step.
  clock.Advance(48h);
  EXPECT_EQ(running.load(), 100);
  loop.Stop();  // again: nothing
}

TEST(Loop, AStepWaitingOnAnotherThreadKeepsTheLoopAlive) {
  FakeClock clock;
  Loop loop(clock);
  WorkerPool pool(1);
  std::atomic<bool> open{false};
  std::atomic<int> result{0};
  loop.Start(
      Zones(1), [](ZoneID) { return 0s; },
      [&](ZoneID, StepSlot&) -> asio::awaitable<std::optional<Duration>> {
        result = co_await RunOn<int>(pool, std::function<int()>([&open] {
                                       while (!open) std::this_thread::sleep_for(1ms);
                                       return 42;
                                     }));
        co_return std::nullopt;
      });
  ASSERT_TRUE(Eventually([&] { return pool.threads() == 1; }));
  // The stop waits for the step, which waits for the job.
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    loop.Stop([&] { stopping = true; });
    stopped = true;
  });
  ASSERT_TRUE(Eventually([&] { return stopping.load(); }));
  EXPECT_FALSE(stopped.load());
  EXPECT_EQ(loop.active(), 1u);
  open = true;
  stopper.join();
  EXPECT_EQ(result.load(), 42);
}

TEST(Loop, ATriggerEndsTheZonesWaitAndOneStepAnswersManyTriggers) {
  FakeClock clock;
  Loop loop(clock);
  Recorder rec;
  loop.Start(
      Zones(3), [](ZoneID) { return 1h; }, rec.Step());
  clock.Advance(10min);
  // All before the step starts (a trigger during it asks for another).
  asio::post(loop.io(), [&] {
    for (int i = 0; i < 100; ++i) loop.Trigger(1);
  });
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 1; }));
  Settle(loop);
  EXPECT_EQ(rec.Log(), "1:t");
  // Its first due time went to the triggered step: the zone's next step
  // comes an hour after that one, not at the hour.
  clock.Advance(50min);
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 3; })) << rec.Log();
  Settle(loop);
  EXPECT_EQ(rec.Count(), 3u) << rec.Log();
  clock.Advance(10min);
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 4; }));
  Settle(loop);
  EXPECT_EQ(rec.Log().substr(4), "0 2 1") << rec.Log();
  EXPECT_EQ(loop.triggered_steps(), 1u);
  loop.Stop();
}

TEST(Loop, TriggersOfAZoneAreSpacedByTheMinimumInterval) {
  FakeClock clock;
  Loop loop(clock, LoopOptions{.trigger_min_interval = 5s});
  Recorder rec;
  loop.Start(
      Zones(1), [](ZoneID) { return 1h; }, rec.Step());
  loop.Trigger(0);
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 1; }));
  // Triggers within the interval wait for its end, and coalesce.
  clock.Advance(1s);
  for (int i = 0; i < 50; ++i) loop.Trigger(0);
  Settle(loop);
  clock.Advance(4s - 1ns);
  Settle(loop);
  EXPECT_EQ(rec.Log(), "0:t");
  clock.Advance(1ns);
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 2; }));
  // After a quiet interval a trigger runs at once.
  clock.Advance(10s);
  loop.Trigger(0);
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 3; })) << rec.Log();
  Settle(loop);
  EXPECT_EQ(rec.Log(), "0:t 0:t 0:t");
  loop.Stop();
}

TEST(Loop, ATriggerDuringAStepGetsAStepOfItsOwnRightAfter) {
  FakeClock clock;
  Loop loop(clock, LoopOptions{.trigger_min_interval = 5s});
  std::atomic<int> steps{0};
  std::vector<bool> triggered;  // loop thread only
  bool hold = true;             // loop thread only
  std::unique_ptr<asio::steady_timer> gate;
  std::atomic<bool> waiting{false};
  loop.Start(
      Zones(1), [](ZoneID) { return 0s; },
      [&](ZoneID, StepSlot& slot) -> asio::awaitable<std::optional<Duration>> {
        triggered.push_back(slot.triggered());
        if (hold) {
          gate = std::make_unique<asio::steady_timer>(loop.io(), 24h);
          waiting = true;
          std::error_code ec;
          co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        ++steps;
        co_return 1h;
      });
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  loop.Trigger(0);
  loop.Trigger(0);
  Settle(loop);
  EXPECT_EQ(steps.load(), 0);  // never two steps of a zone at once
  asio::post(loop.io(), [&] {
    hold = false;
    gate->cancel();
  });
  ASSERT_TRUE(Eventually([&] { return steps == 2; }));
  Settle(loop);
  EXPECT_EQ(steps.load(), 2);
  asio::post(loop.io(), [&] { EXPECT_EQ(triggered, (std::vector<bool>{false, true})); });
  Settle(loop);
  loop.Stop();
}

TEST(Loop, AWakeRunsTheStepNowAsItsOwnDueTimeWouldAndIsNoTrigger) {
  FakeClock clock;
  Loop loop(clock, LoopOptions{.trigger_min_interval = 5s});
  Recorder rec;
  loop.Start(
      Zones(2), [](ZoneID) { return 1h; }, rec.Step());
  // A trigger, then wakes within the trigger's minimum interval: each wake
  // runs at once, and none is counted as a trigger.
  loop.Trigger(0);
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 1; }));
  loop.Wake(0);
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 2; }));
  // Both before the step begins: one step answers them.
  asio::post(loop.io(), [&] {
    loop.Wake(0);
    loop.Wake(0);
  });
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 3; }));
  Settle(loop);
  EXPECT_EQ(rec.Log(), "0:t 0 0");
  EXPECT_EQ(loop.triggered_steps(), 1u);
  // The zone's next step is an hour after the last, its older entries passed
  // over; the other zone keeps its own due time.
  clock.Advance(1h);
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 5; })) << rec.Log();
  Settle(loop);
  EXPECT_EQ(rec.Count(), 5u) << rec.Log();
  loop.Stop();
}

TEST(Loop, AWakeDuringAStepRunsTheNextStepRightAfter) {
  FakeClock clock;
  Loop loop(clock);
  std::atomic<int> steps{0};
  bool hold = true;  // loop thread only
  std::unique_ptr<asio::steady_timer> gate;
  std::atomic<bool> waiting{false};
  loop.Start(
      Zones(1), [](ZoneID) { return 0s; },
      [&](ZoneID, StepSlot&) -> asio::awaitable<std::optional<Duration>> {
        if (hold) {
          gate = std::make_unique<asio::steady_timer>(loop.io(), 24h);
          waiting = true;
          std::error_code ec;
          co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        ++steps;
        co_return 1h;
      });
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  loop.Wake(0);
  Settle(loop);
  EXPECT_EQ(steps.load(), 0);  // never two steps of a zone at once
  asio::post(loop.io(), [&] {
    hold = false;
    gate->cancel();
  });
  // Not an hour later: right after.
  ASSERT_TRUE(Eventually([&] { return steps == 2; }));
  Settle(loop);
  EXPECT_EQ(steps.load(), 2);
  loop.Stop();
}

TEST(Loop, EntriesLeftByTriggeredStepsAreSweptOut) {
  FakeClock clock;
  Loop loop(clock, LoopOptions{.trigger_min_interval = 1ns});
  Recorder rec;
  loop.Start(
      Zones(2), [](ZoneID) { return 1h; }, rec.Step());
  for (size_t i = 1; i <= 3000; ++i) {
    loop.Trigger(0);
    while (rec.Count() != i) std::this_thread::yield();
    clock.Advance(1ms);
  }
  Settle(loop);
  EXPECT_LE(loop.scheduled(), 2 * 2 + 1024 + 1u);
  // Zone 1 kept its place throughout, and zone 0 runs an hour after its
  // last trigger, once.
  clock.Advance(1h - 3s);
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 3001; }));
  clock.Advance(3s);
  ASSERT_TRUE(Eventually([&] { return rec.Count() == 3002; }));
  Settle(loop);
  EXPECT_EQ(rec.Count(), 3002u);
  EXPECT_EQ(rec.ran[3000], 1u);
  EXPECT_EQ(rec.ran[3001], 0u);
  loop.Stop();
}

TEST(Loop, WorkAStepLeavesUnderAHoldEndsBeforeTheLoopStops) {
  FakeClock clock;
  Loop loop(clock);
  // Loop thread only: the timer the left work waits on.
  std::unique_ptr<asio::steady_timer> timer;
  std::atomic<bool> left{false}, ended{false};
  const auto work = [&](LoopHold) -> asio::awaitable<void> {
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // One more turn of the loop after the wake-up.
    co_await asio::post(loop.io(), asio::use_awaitable);
    ended = true;
  };
  loop.Start(
      Zones(1), [](ZoneID) { return 0s; },
      [&](ZoneID, StepSlot& slot) -> asio::awaitable<std::optional<Duration>> {
        slot.Release();  // a released slot still holds its loop
        timer = std::make_unique<asio::steady_timer>(loop.io(), 24h);
        asio::co_spawn(loop.io(), work(slot.Hold()), asio::detached);
        left = true;
        co_return std::nullopt;
      });
  ASSERT_TRUE(Eventually([&] { return left.load(); }));
  Settle(loop);
  EXPECT_EQ(loop.steps(), 1u);
  EXPECT_FALSE(ended);
  loop.Stop([&] { timer->cancel(); });
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace keyferry::runtime
