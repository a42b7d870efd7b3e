#include "core/engine/watchdog.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "core/runtime/loop.h"
#include "support/fake_clock.h"

using namespace std::chrono_literals;

namespace keyferry::engine {
namespace {

// Idle event loops watched by a watchdog, and a way to hold one loop's
// thread in a handler until the test lets it go. However a test ends, the
// loops are let go and stopped, their beats first, before the watchdog goes,
// and the watchdog goes before the loops.
class WatchedLoops {
 public:
  WatchedLoops(size_t n, Duration every, std::function<void()> ping)
      : watchdog_(std::make_unique<Watchdog>(every, std::move(ping))) {
    for (size_t i = 0; i < n; ++i) {
      loops_.push_back(std::make_unique<runtime::Loop>(SystemClock()));
      loops_.back()->Start(
          {}, [](runtime::Loop::ZoneID) { return Duration::zero(); },
          [](runtime::Loop::ZoneID, runtime::StepSlot&)
              -> asio::awaitable<std::optional<Duration>> { co_return std::nullopt; });
    }
  }
  ~WatchedLoops() {
    Release();
    for (size_t i = 0; i < loops_.size(); ++i) {
      loops_[i]->Stop([w = watchdog_.get(), i] { w->StopBeat(i); });
    }
    watchdog_.reset();
  }

  Watchdog& watchdog() { return *watchdog_; }
  void Start() {
    std::vector<asio::io_context*> ios;
    for (auto& l : loops_) ios.push_back(&l->io());
    watchdog_->Start(ios);
  }
  // Runs f on loop i's thread; returns once it has run.
  void RunOn(size_t i, std::function<void()> f) {
    std::promise<void> done;
    asio::post(loops_[i]->io(), [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Holds loop i's thread until Release; returns once it is held.
  void Block(size_t i) {
    std::promise<void> held;
    asio::post(loops_[i]->io(), [&held, released = released_] {
      held.set_value();
      released.wait();
    });
    held.get_future().wait();
  }
  void Release() {
    if (!released_flag_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_flag_{false};
  std::vector<std::unique_ptr<runtime::Loop>> loops_;
  std::unique_ptr<Watchdog> watchdog_;
};

// Waits for the condition; false once the safety limit has passed.
template <typename F>
bool Eventually(F&& ready) {
  const auto end = std::chrono::steady_clock::now() + FakeClock::kSafetyLimit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Watchdog, PingsOnlyOnceEveryLoopHasBeaten) {
  std::atomic<int> pings{0};
  // Each loop beats once at the start and not again within the test.
  WatchedLoops loops(3, 1h, [&] { ++pings; });
  Watchdog& w = loops.watchdog();
  loops.Block(2);
  loops.Start();
  ASSERT_TRUE(Eventually([&] { return w.beats(0) == 1 && w.beats(1) == 1; }));
  EXPECT_EQ(pings.load(), 0);
  loops.Release();
  ASSERT_TRUE(Eventually([&] { return pings.load() == 1; }));
  EXPECT_EQ(w.beats(2), 1u);
  EXPECT_EQ(w.pings(), 1u);
}

// A loop that no longer beats, whether its thread is held or its beats were
// stopped while it goes on turning, ends the pings although the others beat
// on. A beat is always pending when the loops stop: stopping must still end
// them.
TEST(Watchdog, ALoopThatNoLongerBeatsEndsThePings) {
  struct Case {
    std::string name;
    bool block;  // hold the thread (and let it go later), or stop the beats
  } cases[] = {{"held", true}, {"stopped", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> pings{0};
    WatchedLoops loops(2, 1ms, [&] { ++pings; });
    Watchdog& w = loops.watchdog();
    loops.Start();
    ASSERT_TRUE(Eventually([&] { return pings.load() >= 3; }));
    if (c.block) {
      loops.Block(1);
    } else {
      loops.RunOn(1, [&] { w.StopBeat(1); });
    }
    // The round that loop 1 joined before may still end with a ping; no
    // round after it can.
    const int before = pings.load();
    const uint64_t beats = w.beats(0);
    ASSERT_TRUE(Eventually([&] { return w.beats(0) >= beats + 20; }));
    EXPECT_LE(pings.load(), before + 1);
    if (c.block) {
      loops.Release();
      ASSERT_TRUE(Eventually([&] { return pings.load() >= before + 2; }));
    }
  }
}

}  // namespace
}  // namespace keyferry::engine
