// Waiting inside an event loop's coroutine without holding the loop's
// thread, measured on the injected Clock as every wait of the daemon is.
#pragma once

#include <asio/awaitable.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"

namespace keyferry::runtime {

// Waits until d has passed on the clock. Returns true when it has, false
// when the token was cancelled first (also when it was before the call).
// The wait is served by a steady timer and looked at again whenever the
// clock jumps, so that a test's Advance ends it (a clock that does not
// follow steady time is left to its jumps); the token's cancellation, from
// any thread, ends it on the loop at once. A deadline of the token is not
// watched.
asio::awaitable<bool> SleepFor(const Clock& clock, const Context& ctx, Duration d);

}  // namespace keyferry::runtime
