#include "core/engine/notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cinttypes>
#include <cstdlib>
#include <string>

#include "base/sys.h"
#include "logging/logging.h"

namespace keyferry::engine {

namespace {

// The environment is left as it is: the watchdog's settings are read again
// by every run, and nothing is started that could inherit them.
constexpr int kKeepEnvironment = 0;

void report(int r, std::string_view what) {
  if (r >= 0) return;
  logging::Default().Warn("failed to notify the service manager",
                          {{"state", what}, {"error", ErrnoText(-r)}});
}

}  // namespace

void NotifyReady(std::string_view status) {
  const std::string state = "READY=1\nSTATUS=" + std::string(status);
  report(sd_notify(kKeepEnvironment, state.c_str()), "ready");
}

void NotifyStatus(std::string_view status) {
  const std::string state = "STATUS=" + std::string(status);
  report(sd_notify(kKeepEnvironment, state.c_str()), "status");
}

void NotifyReloading() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t usec =
      static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
  report(
      sd_notifyf(kKeepEnvironment,
                 "RELOADING=1\nMONOTONIC_USEC=%" PRIu64 "\nSTATUS=reloading configuration", usec),
      "reloading");
}

void NotifyStopping() {
  report(sd_notify(kKeepEnvironment, "STOPPING=1\nSTATUS=shutting down"), "stopping");
}

void NotifyWatchdog() { report(sd_notify(kKeepEnvironment, "WATCHDOG=1"), "watchdog"); }

std::optional<Duration> WatchdogPingInterval() {
  // sd_watchdog_enabled does not look at the socket: pings that no one reads
  // are not worth a timer on every loop.
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return std::nullopt;
  uint64_t usec = 0;
  if (sd_watchdog_enabled(kKeepEnvironment, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec) / 2;
}

}  // namespace keyferry::engine
