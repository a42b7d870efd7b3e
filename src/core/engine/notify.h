// What the daemon tells its service manager (systemd's notification
// protocol): readiness, a reload under way, the stop, a status line, and the
// watchdog's pings. Without NOTIFY_SOCKET in the environment every call does
// nothing.
#pragma once

#include <optional>
#include <string_view>

#include "base/duration.h"

namespace keyferry::engine {

// The run has started: READY=1 with the status line.
void NotifyReady(std::string_view status);
// The status line changes: STATUS=.
void NotifyStatus(std::string_view status);
// A reload begins: RELOADING=1 with the monotonic time of its start.
void NotifyReloading();
// The daemon begins to shut down: STOPPING=1.
void NotifyStopping();
// WATCHDOG=1: every event loop has turned since the last ping.
void NotifyWatchdog();

// The time between two pings that the service manager asks for (half its
// watchdog timeout), or nothing when it wants none or no one listens.
std::optional<Duration> WatchdogPingInterval();

}  // namespace keyferry::engine
