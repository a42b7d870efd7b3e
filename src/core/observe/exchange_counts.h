// The counts of the DNS exchanges of a daemon's loops, for the metrics: the
// observer the engine hands to every loop's Outbound.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/duration.h"
#include "dns/exchange_observer.h"

namespace keyferry::observe {

// The upper bounds of the buckets of exchange durations, in seconds.
inline constexpr std::array<double, 11> kExchangeBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                            0.5,   1,    2.5,   5,    10};

// The exchanges counted so far, by outcome, and how long they took.
struct ExchangeFigures {
  uint64_t ok = 0;
  uint64_t timeout = 0;  // ended by the exchange's deadline
  uint64_t error = 0;    // any other failure
  // Exchanges per bucket of kExchangeBuckets (not cumulative); the last
  // holds those above the largest bound.
  std::array<uint64_t, kExchangeBuckets.size() + 1> buckets{};
  Duration total{0};  // the durations added up
};

// Thread-safe: the loops count at once while a scrape reads.
class ExchangeCounts final : public dns::ExchangeObserver {
 public:
  void ExchangeEnded(dns::ExchangeOutcome outcome, Duration took) override;

  // A consistent enough view for metrics: each figure is read on its own.
  ExchangeFigures figures() const;

 private:
  // Relaxed: each figure is a count of its own, only ever raised.
  std::atomic<uint64_t> ok_{0}, timeout_{0}, error_{0};
  std::array<std::atomic<uint64_t>, kExchangeBuckets.size() + 1> buckets_{};
  std::atomic<int64_t> total_ns_{0};
};

}  // namespace keyferry::observe
