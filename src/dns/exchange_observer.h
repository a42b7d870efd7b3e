// What an Outbound tells of the exchanges it ends, for whoever counts them
// (the engine's metrics); the DNS library itself keeps no figures.
#pragma once

#include <cstdint>

#include "base/duration.h"

namespace keyferry::dns {

// How an exchange (a UDP query, a TCP conversation) ended.
enum class ExchangeOutcome : uint8_t {
  kOk,
  kTimeout,  // ended by the exchange's deadline
  kError,    // any other failure
};

// Hears of every exchange an Outbound ends, but those ended by
// cancellation. Called on the Outbound's loop; an observer shared by the
// Outbounds of several loops is called from their threads at once.
class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;
  virtual void ExchangeEnded(ExchangeOutcome outcome, Duration took) = 0;
};

}  // namespace keyferry::dns
