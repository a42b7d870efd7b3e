// The reconciliation loop of one zone: check, compare, hand differences to
// the group's plugin, follow operations in progress, sleep, repeat.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "core/dns/client.h"
#include "logging/logging.h"
#include "plugin/plugin.h"
#include "status/status.h"

namespace keyferry::zone {

// The wait after an in-progress result that asks for none.
inline constexpr Duration kDefaultInProgressWait = std::chrono::seconds(30);
// The initial jitter is drawn below this.
inline constexpr Duration kMaxInitialJitter = std::chrono::minutes(5);

class ZoneRunner {
 public:
  ZoneRunner(std::string group, std::string zone, Duration check_interval,
             Duration error_retry_interval, std::shared_ptr<plugin::GroupPlugin> plugin,
             status::Store& store, const dns::ZoneDNSClient& dns, bool skip_initial_jitter);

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

  StepOutcome runStep(const Context& ctx);
  std::optional<status::ZoneState> loadOwnedState();
  Result<Prepared> prepareUpdateRequest(const Context& ctx,
                                        const std::optional<status::ZoneState>& state);
  Duration applyUpdateResult(const plugin::UpdateResult& result);
  void persistState(bool in_progress, std::optional<ValueMap> raw);
  void saveOrLog();
  bool sleepForInterval(const Context& ctx, Duration wait);
  bool sleep(const Context& ctx, Duration d);

  const std::string group_;
  const std::string zone_;
  const Duration check_interval_;
  const Duration error_retry_interval_;
  const std::shared_ptr<plugin::GroupPlugin> plugin_;
  const dns::ZoneDNSClient& dns_;
  status::Store& store_;
  const logging::Logger log_;
  const bool skip_initial_jitter_;

  // Used only by sleep(), on the runner's own thread; made once so that a
  // wait allocates nothing.
  std::mutex sleep_mu_;
  std::condition_variable_any sleep_cv_;
};

std::unique_ptr<ZoneRunner> NewZoneRunner(std::string group, std::string zone,
                                          Duration check_interval, Duration error_retry_interval,
                                          std::shared_ptr<plugin::GroupPlugin> plugin,
                                          status::Store& store, const dns::ZoneDNSClient& dns,
                                          bool skip_initial_jitter);

}  // namespace keyferry::zone
