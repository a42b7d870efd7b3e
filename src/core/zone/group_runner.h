// The reconciliation of the zones of one group: check, compare, hand
// differences to the group's plugin, follow operations in progress. A zone is
// not a thread: a loop (core/runtime) holds it as a due time and runs one
// step at a time through its group's runner, which returns the wait before
// the next. The runner keeps nothing per zone; the status store keeps what
// must outlive a step.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/timestamp.h"
#include "core/hooks/hook_runner.h"
#include "core/resolver/client.h"
#include "core/runtime/loop.h"
#include "core/runtime/worker_pool.h"
#include "core/zone/confirm.h"
#include "core/zone/decide.h"
#include "core/zone/lifecycle.h"
#include "core/zone/step_report.h"
#include "logging/logging.h"
#include "plugin/plugin.h"
#include "status/status.h"

namespace keyferry::zone {

// The initial jitter is drawn below this.
inline constexpr Duration kMaxInitialJitter = std::chrono::minutes(5);
// Threads a group's plugin calls may use at once.
inline constexpr size_t kPluginWorkers = 4;

// A group's on_change hook: its command, run by the runner the run's groups
// share. No hook when either is missing.
struct ChangeHook {
  hooks::HookSink* runner = nullptr;
  std::vector<std::string> command;
};

// How a zone without DS gets its first DS set.
enum class Bootstrap : uint8_t {
  kOff,            // it does not: its records only give an error
  kSignal,         // from signals its nameservers' operators publish (RFC 9615)
  kSignalOrDelay,  // from signals, or after its records stayed the same over a delay
};

// How a group's runner works, besides its plugin and the store.
struct GroupOptions {
  Duration check_interval{0};
  Duration error_retry_interval{0};
  bool skip_initial_jitter = false;
  // Fresh changes must pass the strict checks of the zone's nameservers.
  bool strict = false;
  // No plugin is called and nothing is stored: a change is logged instead.
  bool dry_run = false;
  // Hears of every change submitted, finished, failed or refused (none in a
  // dry run).
  ChangeHook hook{};
  // After a change the plugin finished, how long the parent's servers are
  // asked until all serve the new DS set; none: they are not asked.
  std::optional<Duration> confirm_timeout{};
  // Hears how each confirmation ended, when given; outlives the runner.
  ConfirmationSink* confirmations = nullptr;
  // Paces the confirmations; outlives the runner.
  const Clock* clock = &SystemClock();
  size_t plugin_workers = kPluginWorkers;
  Bootstrap bootstrap = Bootstrap::kOff;
  // With kSignalOrDelay: how long the same records must be seen.
  Duration bootstrap_delay{0};
  // A zone may ask for its DS set to be removed (the algorithm-0 sentinel);
  // otherwise the request is only warned about.
  bool allow_delete = false;
  // Every change keeps the newest signature inception of the records it
  // acted on, and records signed earlier are refused.
  bool guard_replay = false;
  // The wall-clock time a bootstrap delay is counted in.
  Timestamp (*wall_now)() = &Timestamp::NowLocal;
  // Where several daemons share the zones: the context a plugin call for
  // the zone runs under, bounded so that the call ends while this daemon
  // surely still owns the zone, or none when it may not call now. Called on
  // the step's loop; outlives the runner. None: every call may go.
  std::function<std::optional<Context>(const std::string& zone, const Context& step)> call_gate{};
};

class GroupRunner {
 public:
  // The plugin's Update calls run on the runner's own pool of workers, so
  // a group whose plugin is slow or waits for its limiter never holds the
  // workers of another group.
  GroupRunner(std::string group, std::shared_ptr<plugin::GroupPlugin> plugin, status::Store& store,
              GroupOptions options);

  const std::string& group() const { return group_; }

  // Logs and returns the wait before the zone's first step: a random jitter
  // below kMaxInitialJitter, or none when it is skipped.
  Duration FirstWait(const std::string& zone) const;

  // One step of the zone: observe (stored state, DNS), decide, act (the
  // plugin's Update, on the pool) and apply (store, and a save that holds
  // the change before the step goes on). Returns the wait before the next
  // step, logged as "sleeping", or nothing once the token is cancelled. The
  // slot, when given, is released before the step waits for its plugin;
  // the report, when given, receives what the step did. In a dry run no
  // plugin is called and nothing is stored: a change is logged instead.
  // Steps of different zones may run at once on any loops.
  //
  // When confirmations are on, a change the plugin finished starts the
  // confirmation of the DS set it left (ConfirmPublication) on the step's
  // loop, and the step goes on without waiting for it; the slot's loop is
  // held until it ends. A newer confirmation of the zone ends an older one
  // still under way, and the token's cancellation ends any, silently.
  asio::awaitable<std::optional<Duration>> Step(const Context& ctx, const std::string& zone,
                                                const resolver::ZoneDNSClient& dns,
                                                runtime::StepSlot* slot,
                                                StepReport* report = nullptr) const;

  // Joins the plugin workers once no step runs any more.
  void StopWorkers() const { pool_.Stop(); }

 private:
  struct Prepared {
    std::optional<plugin::UpdateRequest> request;
    bool continuing = false;
    // The DS set a fresh request leaves, as comparison keys.
    std::optional<std::vector<model::KeyRecord>> resulting;
    StepReport::Path path{StepReport::kRollover};
    // The newest signature inception of the records a fresh request acts on.
    std::optional<int64_t> inception{};
  };
  struct ZoneView;
  // The records of a request as a hook sees them.
  struct HookRecords {
    std::string added;
    std::string removed;
  };

  asio::awaitable<std::optional<status::ZoneState>> loadOwnedState(const ZoneView& z) const;
  // Observe and decide: the request for the plugin, none when there is
  // nothing to do, an error when DNS failed. The DS query is made only for a
  // key set that can be acted on.
  asio::awaitable<Result<Prepared>> prepareUpdateRequest(
      const ZoneView& z, const std::optional<status::ZoneState>& state) const;
  // The resolvers' view of the zone's CDS/CDNSKEY; announce logs the start
  // of the check.
  asio::awaitable<Result<resolver::FetchResult>> fetchKeys(const ZoneView& z, bool announce = true,
                                                           bool log_error = true) const;

  // The ends of a zone's life (group_lifecycle.cpp).
  bool lifecycle() const { return bootstrap_ != Bootstrap::kOff || allow_delete_; }
  // The zone's CDS/CDNSKEY did not validate. When the resolvers prove that
  // the parent has no DS for it, the zone is insecure: a bootstrap
  // candidate, or left alone; otherwise the fetch's error stands.
  asio::awaitable<Result<Prepared>> afterFailedFetch(
      const ZoneView& z, const std::optional<status::ZoneState>& state,
      const std::optional<std::vector<dns::DSRecord>>& current, const Error& error) const;
  // The authenticated bootstrap, or the acceptance after a delay, of a
  // zone without DS: a fresh request that sets its first DS set, or none.
  asio::awaitable<Result<Prepared>> prepareBootstrap(
      const ZoneView& z, const std::optional<status::ZoneState>& state) const;
  asio::awaitable<Result<Prepared>> bootstrapSteps(const ZoneView& z,
                                                   const std::optional<status::ZoneState>& state,
                                                   bool& keep_wait) const;
  // The removal of every DS record of a zone that asks for it with the
  // sentinel, once the strict checks confirm the request.
  asio::awaitable<Result<Prepared>> prepareRemoval(
      const ZoneView& z, const resolver::FetchResult& keys,
      const std::vector<dns::DSRecord>& current,
      const std::optional<status::ZoneState>& state) const;
  // Logs, reports and, when a request was made, hands to the hook a
  // refusal of the path; the error the step returns.
  Error refuseLifecycle(const ZoneView& z, StepReport::Path path, const Verdict& verdict,
                        const plugin::UpdateRequest* req) const;
  // Stores the zone's record with the delay's observations replaced (none:
  // dropped), keeping the rest of it.
  asio::awaitable<void> storeWait(const ZoneView& z, const std::optional<status::ZoneState>& state,
                                  std::optional<status::BootstrapWait> wait) const;
  // The desired key set the zone's nameservers give, when every address
  // answers, validates from the current DS set down, and all agree; nothing
  // otherwise, and the resolvers are asked instead (the strict checks that
  // guard a change then say what is wrong). A set it gives has passed those
  // checks.
  asio::awaitable<std::optional<resolver::FetchResult>> nameserverKeys(
      const ZoneView& z, const std::vector<dns::DSRecord>& current) const;
  bool acceptKeySet(const ZoneView& z, const resolver::FetchResult& fetched) const;
  asio::awaitable<Result<std::vector<dns::DSRecord>>> queryDS(const ZoneView& z) const;
  std::optional<plugin::UpdateRequest> planAlignment(
      const ZoneView& z, const std::vector<dns::DSRecord>& current,
      const std::vector<model::KeyRecord>& desired) const;

  // The chain guard: fails, with an error record, unless the DS set the
  // request leaves at the parent has, for every algorithm in it, a DS record
  // naming a key that signs the zone's DNSKEY set now (verified here, not
  // taken from the resolver).
  asio::awaitable<Status> guardChain(const ZoneView& z,
                                     const std::vector<model::KeyRecord>& resulting,
                                     const plugin::UpdateRequest& req) const;
  // The strict checks: fails, with an error record, unless every address of
  // the zone's nameservers (at most kMaxNameserverAddresses) answers over
  // TCP, each answer validates from the current DS set down, all hold the
  // same CDS and CDNSKEY sets, and these give the desired key set the
  // resolver gave.
  asio::awaitable<Status> guardNameservers(const ZoneView& z,
                                           const std::vector<dns::DSRecord>& current,
                                           const resolver::FetchResult& resolver,
                                           const plugin::UpdateRequest& req) const;
  // Whether a check that found nothing to change came from a NOTIFY and
  // read the child's records through the resolvers' caches, which may still
  // hold the set the NOTIFY announced the end of.
  bool staleAfterTrigger(const ZoneView& z) const;
  // Reports a refusal by a safety check and raises the hook's refused event.
  void refuse(const ZoneView& z, const plugin::UpdateRequest& req, std::string reason,
              StepReport::Cause why) const;

  // Hands the event to the group's hook, unless there is none or the run is
  // dry; never waits for the hook.
  void raiseHook(const ZoneView& z, const char* event, const HookRecords& records,
                 std::string error = {}) const;
  HookRecords hookRecords(const ZoneView& z, const plugin::UpdateRequest& req) const;

  // A dry run's stand-in for act and apply: logs and reports the change.
  Duration reportDryRun(const ZoneView& z, const Prepared& prepared) const;

  // Act: none when the plugin failed.
  asio::awaitable<std::optional<plugin::UpdateResult>> submitUpdate(const ZoneView& z,
                                                                    Prepared prepared) const;

  // Starts the confirmation of a finished change, unless confirmations are
  // off, the run is dry or ending. expected: the DS set the change left;
  // none for a continuation, whose desired key set the confirmation fetches.
  void startConfirmation(const ZoneView& z, const asio::any_io_executor& ex,
                         std::optional<std::vector<model::KeyRecord>> expected) const;
  // One confirmation, the id-th, forgotten at its end unless a newer one took
  // its place; the hold keeps the step's loop until then.
  asio::awaitable<void> confirm(Context ctx, uint64_t id, const resolver::ZoneDNSClient& dns,
                                ConfirmRequest req, runtime::LoopHold hold) const;

  // Apply. path: what the change did; last: the newest signature inception
  // of the records of the last change, kept when replays are guarded.
  asio::awaitable<Duration> applyUpdateResult(const ZoneView& z, const plugin::UpdateResult& result,
                                              StepReport::Path path,
                                              std::optional<Timestamp> last) const;
  void persistState(const ZoneView& z, bool in_progress, std::optional<ValueMap> raw,
                    std::optional<Timestamp> last = std::nullopt) const;
  asio::awaitable<void> saveOrLog(const ZoneView& z) const;

  const std::string group_;
  const Duration check_interval_;
  const Duration error_retry_interval_;
  const std::shared_ptr<plugin::GroupPlugin> plugin_;
  const std::string plugin_name_;
  const bool requires_cdnskey_;
  status::Store& store_;
  const bool skip_initial_jitter_;
  const bool strict_;
  const bool dry_run_;
  const Bootstrap bootstrap_;
  const Duration bootstrap_delay_;
  const bool allow_delete_;
  const bool guard_replay_;
  const std::function<std::optional<Context>(const std::string&, const Context&)> call_gate_;
  Timestamp (*const wall_now_)();
  const ChangeHook hook_;
  const std::optional<Duration> confirm_timeout_;
  ConfirmationSink* const confirmations_;
  const Clock& clock_;
  mutable runtime::WorkerPool pool_;

  // The confirmation under way of each zone that has one: its id and token.
  struct Confirming {
    uint64_t id;
    Context ctx;
  };
  mutable std::mutex confirm_mu_;
  mutable std::unordered_map<std::string, Confirming> confirming_;  // guarded by confirm_mu_
  mutable uint64_t confirm_ids_ = 0;                                // guarded by confirm_mu_
};

// Completes once a save of the store holding every change made before the
// call has finished, with its result, without holding the loop's thread.
asio::awaitable<Status> SaveAsync(status::Store& store);

}  // namespace keyferry::zone
