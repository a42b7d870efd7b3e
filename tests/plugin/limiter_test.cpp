/*
 * Exercises a counting limiter with real threads, both through its own Acquire and Release and
 * through WithLimiter, which holds a slot around a callback and reports the time waited. The tests
 * poll Waiting() to know that a thread has queued before they go on, so the order of events does
 * not rest on sleeps. Contexts supply the cancellation and the deadlines that end a wait early.
 */
#include "plugin/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace keyferry::plugin {
namespace {

TEST(Limiter, RefusesLimitsBelowOne) {
  for (int64_t l : {0, -1}) {
    auto got = NewLimiter(l);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "limit must be greater than zero");
  }
}

// The free functions accept a null limiter: Acquire gives an error, Release does nothing and Limit
// is 0. WithLimiter returns that same error without running the operation.
TEST(Limiter, NullLimiterNeverBlocks) {
  auto ctx = Context::Background();
  auto got = Acquire(nullptr, ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "nil limiter");
  Release(nullptr);
  EXPECT_EQ(Limit(nullptr), 0);
  bool ran = false;
  auto out = WithLimiter(ctx, nullptr, [&] {
    ran = true;
    return Ok();
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(out.waited, Duration(0));
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().message(), "nil limiter");
}

TEST(Limiter, LimitOneSerialisesAndReportsTheWait) {
  auto l = *NewLimiter(1);
  auto ctx = Context::Background();
  std::atomic<int> inside{0}, max_inside{0};
  std::atomic<bool> first{true};
  // Each thread writes only its own element, and they are read after the joins, so no lock is
  // needed.
  std::vector<Duration> waits(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      auto out = WithLimiter(ctx, l.get(), [&] {
        const int now = ++inside;
        // Raises max_inside to now unless it is already as high. A failed exchange reloads seen,
        // so the loop ends once another thread has stored a value at least as large.
        int seen = max_inside.load();
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        // The first one in holds its slot until the three others queue behind it.
        if (first.exchange(false)) {
          while (l->Waiting() < 3) std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(20ms);
        --inside;
        return Ok();
      });
      EXPECT_TRUE(out.status);
      waits[static_cast<size_t>(i)] = out.waited;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(max_inside.load(), 1);
  // The three others waited behind at least the first one's 20ms.
  int waited = 0;
  for (auto w : waits) waited += w >= 20ms;
  EXPECT_EQ(waited, 3);
}

TEST(Limiter, FreedSlotsGoToWaitersInArrivalOrder) {
  auto l = *NewLimiter(1);
  auto ctx = Context::Background();
  // The test holds the only slot, so the five threads below must queue.
  ASSERT_TRUE(l->Acquire(ctx));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> ts;
  for (int i = 0; i < 5; ++i) {
    ts.emplace_back([&, i] {
      ASSERT_TRUE(l->Acquire(ctx));
      {
        std::lock_guard lock(mu);
        // Pushed while the slot is held, so order records the sequence in which slots were
        // granted.
        order.push_back(i);
      }
      l->Release();
    });
    // Each waiter queues up before the next one starts.
    while (l->Waiting() < static_cast<size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  l->Release();
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Limiter, CancellingOneWaiterLeavesTheOthersAndTheSlotsAlone) {
  auto l = *NewLimiter(1);
  auto bg = Context::Background();
  ASSERT_TRUE(l->Acquire(bg));
  auto ctx = Context::WithCancel(bg);
  // Empty until the waiter's Acquire returns; read only after the join.
  std::optional<Result<Duration>> cancelled;
  std::atomic<bool> other_done{false};
  // The waiter to be cancelled queues first, ahead of the other.
  std::thread waiter([&] { cancelled = l->Acquire(ctx); });
  while (l->Waiting() < 1) std::this_thread::sleep_for(1ms);
  std::thread other([&] {
    ASSERT_TRUE(l->Acquire(bg));
    other_done = true;
    l->Release();
  });
  while (l->Waiting() < 2) std::this_thread::sleep_for(1ms);
  ctx.Cancel();
  waiter.join();
  ASSERT_TRUE(cancelled.has_value());
  ASSERT_FALSE(*cancelled);
  EXPECT_EQ(cancelled->error().message(), "context canceled");
  // It left the queue; the other still waits, with no slot.
  EXPECT_EQ(l->Waiting(), 1u);
  EXPECT_FALSE(other_done.load());
  l->Release();
  other.join();
  EXPECT_TRUE(other_done.load());
  // Exactly one slot is free again.
  ASSERT_TRUE(l->Acquire(bg));
  // The line above took the free slot, so this attempt can only run into its deadline. If
  // cancelling had added a slot, it would succeed instead.
  auto probe = Context::WithTimeout(bg, 20ms);
  auto second = l->Acquire(probe);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "context deadline exceeded");
  l->Release();
}

// Three failures and three exceptions match the limit of 3. A slot lost by any of them would leave
// one of the plain Acquire calls further down waiting without end, as their context has no
// deadline.
TEST(Limiter, FailingOrThrowingOperationsFreeTheirSlots) {
  auto l = *NewLimiter(3);
  auto ctx = Context::Background();
  for (int i = 0; i < 3; ++i) {
    auto out = WithLimiter(ctx, l.get(), [] { return Status(Fail("boom")); });
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message(), "boom");
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(WithLimiter(ctx, l.get(), []() -> Status { throw std::runtime_error("x"); }),
                 std::runtime_error);
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l->Acquire(ctx));
  // With three slots taken a fourth must be refused, so no slot was given back twice either.
  auto probe = Context::WithTimeout(ctx, 10ms);
  EXPECT_FALSE(l->Acquire(probe));
}

}  // namespace
}  // namespace keyferry::plugin
