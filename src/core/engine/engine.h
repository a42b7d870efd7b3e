// The supervisor: one run builds the shared services, the plugins, one
// runner per group and the event loops that hold the zones, then waits for a
// signal; a hang-up reloads the configuration and starts a new run, interrupt
// and terminate end it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sys.h"
#include "config/config.h"
#include "core/engine/cluster_member.h"
#include "core/observe/exchange_counts.h"
#include "core/resolver/client.h"
#include "core/runtime/loop.h"
#include "core/zone/group_runner.h"

namespace keyferry::engine {

// Makes the DNS client of one loop, on that loop, sharing the run's cap on
// queries in flight and telling the engine's observer of every exchange.
using LoopDNSFactory = std::function<std::unique_ptr<resolver::ZoneDNSClient>(
    asio::io_context& io, dns::InflightLimit& limit, dns::ExchangeObserver& exchanges)>;
// Prepares the DNS of a run (the default reads the resolvers from
// /etc/resolv.conf once); tests replace it.
using DNSClientFactory = std::function<Result<LoopDNSFactory>(Duration timeout)>;

// The event loops of a run: one per processor the daemon may run on (its
// CPU affinity), at least one and at most this.
inline constexpr size_t kMaxLoops = 8;

// How the engine runs beyond the configuration.
struct RunOptions {
  // A daemon's runs go on until a signal ends them (a hang-up reloads the
  // configuration for the next run); a one-shot run checks every zone once
  // and ends.
  enum class Mode { kDaemon, kOnce };
  Mode mode = Mode::kDaemon;
  // The zones' first steps are due at once instead of spread over their
  // check interval (always so in a one-shot run).
  bool skip_initial_jitter = false;
  // No plugin is called and the status file is never written; a change is
  // logged as what would be done.
  bool dry_run = false;
  // Only these of the configured zones are checked (all when empty). The
  // status file keeps the entries of the others.
  std::vector<std::string> zones;
};

// What a one-shot run did with one zone.
struct ZoneReport {
  std::string zone;
  std::string group;
  zone::StepReport report;
};

class Engine {
 public:
  // The clock paces the zones and outlives the engine; tests pass a fake
  // one.
  Engine(config::Config config, std::string config_path, RunOptions options = {},
         DNSClientFactory dns_factory = {}, const Clock& clock = SystemClock());

  // A daemon performs runs until one ends without a reload, and returns no
  // reports; the first error ends it.
  //
  // A one-shot run takes one step of every zone at once, without jitter:
  // each is checked and acted on as usual (an operation in progress is
  // followed once), the status file is saved (unless in a dry run), and the
  // run ends. A signal or Stop() ends it early: zones not done are reported
  // failed, "interrupted". The reports are in the configuration's order of
  // groups and zones.
  //
  // Interrupt and terminate end a run, a hang-up reloads a daemon; the
  // caller blocks the three signals in every thread before any starts.
  Result<std::vector<ZoneReport>> Run();

  // Ends the run under way, or the next one at once, as terminate would;
  // safe from any thread. An engine stays stopped.
  void Stop();

 private:
  struct Services;
  struct Plugins;
  struct Runtime;

  // A daemon's run: true when it ended for a reload with the new
  // configuration.
  Result<bool> runOnce();
  Result<std::vector<ZoneReport>> checkOnce();
  Result<Services> startServices();
  Status initGlobalPlugins(Plugins& plugins);
  Status makeGroupInstances(Plugins& plugins);
  void startLoops(Runtime& runtime, const Services& services, const Plugins& plugins);
  void stopRun(Runtime& runtime, const Plugins& plugins, Services& services);
  Result<bool> reloadOrEnd(int event);
  // The step of a one-shot run: one step, its report kept, the zone done.
  static asio::awaitable<std::optional<Duration>> onceStep(Runtime& runtime,
                                                           const resolver::ZoneDNSClient& dns,
                                                           uint32_t zone, runtime::StepSlot& slot);
  // The step of a daemon's run with a status endpoint: the step, and what
  // it did recorded for the endpoint.
  static asio::awaitable<std::optional<Duration>> observedStep(Runtime& runtime,
                                                               const resolver::ZoneDNSClient& dns,
                                                               uint32_t zone,
                                                               runtime::StepSlot& slot);
  // The step of a cluster member's run: only for a zone of a shard it owns,
  // under the shard's context; recorded for the endpoint when there is one.
  static asio::awaitable<std::optional<Duration>> clusterStep(Runtime& runtime,
                                                              ClusterMember& member,
                                                              const resolver::ZoneDNSClient& dns,
                                                              uint32_t zone,
                                                              runtime::StepSlot& slot);
  void makeRegistry(Runtime& runtime, const Services& services);
  void serveStatus(Runtime& runtime, const Services& services);
  // The NOTIFY listener; a cluster member hands a zone it does not own to
  // its owner.
  Status listenForNotify(Runtime& runtime, ClusterMember* member);
  // Joins the cluster with the run's zones, once the loops hold them.
  static void joinCluster(Runtime& runtime, ClusterMember& member);
  bool selected(const std::string& zone) const;

  config::Config config_;
  const std::string config_path_;
  const RunOptions options_;
  DNSClientFactory dns_factory_;
  const Clock& clock_;
  // The DNS exchanges of every run's loops, for the metrics: kept across
  // reloads, so the counters never go down.
  observe::ExchangeCounts exchanges_;
  // Readable once Stop() was called (an eventfd, never read).
  UniqueFd stop_;
  int stop_errno_ = 0;  // why there is none
  // The three signals, read by every wait of the engine's runs.
  UniqueFd signals_;
};

std::unique_ptr<Engine> NewEngine(config::Config config, std::string config_path,
                                  RunOptions options = {}, DNSClientFactory dns_factory = {},
                                  const Clock& clock = SystemClock());

}  // namespace keyferry::engine
