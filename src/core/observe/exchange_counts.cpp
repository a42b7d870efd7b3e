/*
 * Counts finished DNS exchanges by outcome and duration, without a lock. ExchangeEnded raises an
 * outcome, a bucket and the total one after another, and figures() copies them one by one, so a
 * copy taken in between may hold an exchange's outcome but not yet its duration.
 */
#include "core/observe/exchange_counts.h"

#include <chrono>

namespace keyferry::observe {

void ExchangeCounts::ExchangeEnded(dns::ExchangeOutcome outcome, Duration took) {
  switch (outcome) {
    case dns::ExchangeOutcome::kOk:
      ok_.fetch_add(1, std::memory_order_relaxed);
      break;
    case dns::ExchangeOutcome::kTimeout:
      timeout_.fetch_add(1, std::memory_order_relaxed);
      break;
    case dns::ExchangeOutcome::kError:
      error_.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  // A duration on a bound falls in that bound's bucket, as Prometheus's le.
  const double seconds = std::chrono::duration<double>(took).count();
  // 0.03 s passes 0.005, 0.01 and 0.025 and stops at index 3, the bound 0.05; 12 s passes all 11
  // bounds and lands in the extra slot, index 11.
  size_t b = 0;
  while (b < kExchangeBuckets.size() && seconds > kExchangeBuckets[b]) ++b;
  buckets_[b].fetch_add(1, std::memory_order_relaxed);
  total_ns_.fetch_add(std::chrono::duration_cast<Duration>(took).count(),
                      std::memory_order_relaxed);
}

ExchangeFigures ExchangeCounts::figures() const {
  ExchangeFigures f;
  f.ok = ok_.load(std::memory_order_relaxed);
  f.timeout = timeout_.load(std::memory_order_relaxed);
  f.error = error_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < f.buckets.size(); ++i) {
    f.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
  }
  f.total = Duration(total_ns_.load(std::memory_order_relaxed));
  return f;
}

}  // namespace keyferry::observe
