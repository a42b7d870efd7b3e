/*
 * Records DNS exchanges through ExchangeEnded and reads the tallies back from figures(): a count
 * per outcome, a count per duration bucket and the summed duration. The first test takes a new
 * counter for each case, so a snapshot holds a single exchange; the second shares one counter
 * between threads and reads it after they have joined.
 */
#include "core/observe/exchange_counts.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace keyferry::observe {
namespace {

using dns::ExchangeOutcome;

TEST(ExchangeCounts, CountsEachExchangeByOutcomeAndInTheBucketOfItsDuration) {
  const struct {
    const char* name;
    ExchangeOutcome outcome;
    Duration took;
    uint64_t ok, timeout, error;
    size_t bucket;
  } cases[] = {
      {"ok, quick", ExchangeOutcome::kOk, 1ms, 1, 0, 0, 0},
      {"on a bound, in its bucket", ExchangeOutcome::kOk, 5ms, 1, 0, 0, 0},
      {"just above a bound, in the next", ExchangeOutcome::kOk, 5001us, 1, 0, 0, 1},
      {"timeout", ExchangeOutcome::kTimeout, 2s, 0, 1, 0, 8},
      {"error", ExchangeOutcome::kError, 300ms, 0, 0, 1, 6},
      {"above every bound, in the last", ExchangeOutcome::kTimeout, 11s, 0, 1, 0,
       kExchangeBuckets.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeCounts counts;
    counts.ExchangeEnded(c.outcome, c.took);
    const ExchangeFigures f = counts.figures();
    EXPECT_EQ(f.ok, c.ok);
    EXPECT_EQ(f.timeout, c.timeout);
    EXPECT_EQ(f.error, c.error);
    // A slot holds its own exchanges, not a running sum: 300ms sets slot 6 and leaves 7 and up at
    // zero. Durations above the last bound go to one extra slot.
    for (size_t b = 0; b < f.buckets.size(); ++b) {
      EXPECT_EQ(f.buckets[b], b == c.bucket ? 1u : 0u) << "bucket " << b;
    }
    EXPECT_EQ(f.total, c.took);
  }
}

TEST(ExchangeCounts, LoopsOnSeveralThreadsCountTogether) {
  ExchangeCounts counts;
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) counts.ExchangeEnded(ExchangeOutcome::kOk, 2ms);
    });
  }
  for (auto& t : threads) t.join();
  const ExchangeFigures f = counts.figures();
  // An update lost between the threads would leave less than 4 * 1000.
  EXPECT_EQ(f.ok, uint64_t{kThreads * kEach});
  EXPECT_EQ(f.buckets[0], uint64_t{kThreads * kEach});
  EXPECT_EQ(f.total, 2ms * kThreads * kEach);
}

}  // namespace
}  // namespace keyferry::observe
