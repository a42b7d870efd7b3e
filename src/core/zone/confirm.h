// After a change at the parent: asking every server of the parent zone,
// round after round, until all of them serve the DS set the change left.
// This confirms what an operator would check by hand; it guards nothing, so
// no signature is checked.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "core/resolver/client.h"
#include "core/zone/step_report.h"
#include "logging/logging.h"
#include "model/key_record.h"

namespace keyferry::zone {

// The waits between rounds: the first, doubled after each round up to the
// last.
inline constexpr Duration kFirstConfirmWait = std::chrono::milliseconds(100);
inline constexpr Duration kMaxConfirmWait = std::chrono::seconds(10);

struct ConfirmRequest {
  std::string zone;
  // The DS set the change left, as comparison keys; none: the zone's
  // desired key set, fetched from the resolvers by the first round that can.
  std::optional<std::vector<model::KeyRecord>> expected;
  Clock::TimePoint finished;  // when the change finished, on the clock
  Duration timeout;           // measured from finished
};

// Asks a round: finds the parent zone and its servers (the first
// kMaxNameserverAddresses addresses of them, by name then address), unless
// an earlier round did, and asks each for the zone's DS set. When every one
// serves exactly the expected set, logs "DS set published at every parent
// server" with the number of servers and how long it took since the change
// finished. Otherwise waits (kFirstConfirmWait, doubling, at most
// kMaxConfirmWait, never past the timeout) and asks again, until the timeout
// has passed: then logs "DS set not published at every parent server" with
// the lagging servers of the last round, or its error when it could not ask
// them. Waits on the clock; once ctx is cancelled, ends with nothing and
// logs nothing more.
asio::awaitable<std::optional<ConfirmOutcome>> ConfirmPublication(
    const Context& ctx, const resolver::ZoneDNSClient& dns, const Clock& clock, logging::Logger log,
    ConfirmRequest req);

}  // namespace keyferry::zone
