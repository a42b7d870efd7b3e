// The reconciliation loop of one zone: check, compare, hand differences to
// the group's plugin, follow operations in progress, sleep, repeat.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "core/dns/client.h"
#include "core/zone/decide.h"
#include "logging/logging.h"
#include "plugin/plugin.h"
#include "status/status.h"

namespace keyferry::zone {

// The initial jitter is drawn below this.
inline constexpr Duration kMaxInitialJitter = std::chrono::minutes(5);

class ZoneRunner {
 public:
  // Every wait (initial jitter, intervals, retries) goes through clock, which
  // outlives the runner.
  ZoneRunner(std::string group, std::string zone, Duration check_interval,
             Duration error_retry_interval, std::shared_ptr<plugin::GroupPlugin> plugin,
             status::Store& store, const dns::ZoneDNSClient& dns, bool skip_initial_jitter,
             const Clock& clock = SystemClock());

  // Runs until the token is cancelled.
  void Run(const Context& ctx);

 private:
  struct StepOutcome {
    Duration wait;
    bool go_on;
  };
  struct Prepared {
    std::optional<plugin::UpdateRequest> request;
    bool continuing = false;
  };

  // One step: observe (stored state, DNS), decide, act (the plugin's Update)
  // and apply (store, save); returns the wait before the next step.
  StepOutcome runStep(const Context& ctx);

  // Observe and decide: the request for the plugin, none when there is
  // nothing to do, an error when DNS failed. The DS query is made only for a
  // key set that can be acted on.
  std::optional<status::ZoneState> loadOwnedState();
  Result<Prepared> prepareUpdateRequest(const Context& ctx,
                                        const std::optional<status::ZoneState>& state);
  Result<dns::FetchResult> fetchKeys(const Context& ctx);
  bool acceptKeySet(const dns::FetchResult& fetched);
  Result<std::vector<dns::DSRecord>> queryDS(const Context& ctx);
  std::optional<plugin::UpdateRequest> planAlignment(const std::vector<dns::DSRecord>& current,
                                                     const std::vector<model::KeyRecord>& desired);

  // Act: none when the plugin failed.
  std::optional<plugin::UpdateResult> submitUpdate(const Context& ctx, Prepared prepared);

  // Apply.
  Duration applyUpdateResult(const plugin::UpdateResult& result);
  void persistState(bool in_progress, std::optional<ValueMap> raw);
  void saveOrLog();

  bool sleepForInterval(const Context& ctx, Duration wait);

  const std::string group_;
  const std::string zone_;
  const Duration check_interval_;
  const Duration error_retry_interval_;
  const std::shared_ptr<plugin::GroupPlugin> plugin_;
  const dns::ZoneDNSClient& dns_;
  status::Store& store_;
  const logging::Logger log_;
  const bool skip_initial_jitter_;
  const Clock& clock_;
};

std::unique_ptr<ZoneRunner> NewZoneRunner(std::string group, std::string zone,
                                          Duration check_interval, Duration error_retry_interval,
                                          std::shared_ptr<plugin::GroupPlugin> plugin,
                                          status::Store& store, const dns::ZoneDNSClient& dns,
                                          bool skip_initial_jitter,
                                          const Clock& clock = SystemClock());

}  // namespace keyferry::zone
