#include "core/engine/engine.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "base/sys.h"
#include "base/text.h"
#include "cluster/zone_states.h"
#include "core/engine/notify.h"
#include "core/engine/watchdog.h"
#include "core/hooks/hook_runner.h"
#include "core/listen/listener.h"
#include "core/observe/metrics.h"
#include "core/observe/server.h"
#include "core/runtime/loop.h"
#include "core/zone/group_runner.h"
#include "dns/name.h"
#include "dns/tsig.h"
#include "logging/logging.h"
#include "plugin/plugin.h"
#include "status/status.h"
#include "version/version.h"

namespace keyferry::engine {

static_assert(config::kDefaultDNSMaxInflight == dns::kDefaultInflightLimit,
              "the configuration's default cap is the DNS library's");

namespace {

sigset_t engineSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// What ended a wait besides a signal.
constexpr int kDone = 0;      // the one-shot run's zones are all done
constexpr int kStopped = -1;  // Engine::Stop

// The first of: one of the three signals, read from signal_fd (its number);
// stop_fd readable (kStopped); done_fd readable, when given (kDone). Signals
// stay blocked in every thread, so one that arrives while no run waits stays
// pending for the next wait. A signal is logged as it is taken.
int waitForEvent(int signal_fd, int stop_fd, int done_fd = -1) {
  pollfd fds[3] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {done_fd, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, done_fd >= 0 ? 3 : 2, -1) < 0) continue;  // interrupted, or short of memory
    if ((fds[1].revents & POLLIN) != 0) return kStopped;
    if (done_fd >= 0 && (fds[2].revents & POLLIN) != 0) return kDone;
    if ((fds[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signal_fd, &info, sizeof info) == sizeof info) {
        const int signo = static_cast<int>(info.ssi_signo);
        logging::Default().Info("received signal", {{"signal", logging::SignalValue{signo}}});
        return signo;
      }
    }
  }
}

// A stable spread of zones over loops: the same name lands on the same loop
// in every run.
size_t loopOf(std::string_view zone, size_t loops) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : zone) {
    const auto b = static_cast<unsigned char>(c);
    h ^= b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b;
    h *= 1099511628211ull;
  }
  return h % loops;
}

uint64_t hashName(std::string_view canonical) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : canonical) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// The status line the service manager shows for a run.
std::string runStatus(size_t zones, size_t groups) {
  return fmt::format("checking {} zone{} in {} group{}", zones, zones == 1 ? "" : "s", groups,
                     groups == 1 ? "" : "s");
}

}  // namespace

// The zones of a run by name, for the NOTIFY listener: 24 bytes a zone,
// the names themselves stay in the configuration.
class ZoneIndex {
 public:
  void Build(const std::vector<const std::string*>& names) {
    names_ = names;
    entries_.clear();
    entries_.reserve(names.size());
    for (uint32_t id = 0; id < names.size(); ++id) {
      entries_.push_back({hashName(config::CanonicalZone(*names[id])), id});
    }
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
  }
  // The zone's number, in any letter case, with or without the final dot.
  std::optional<uint32_t> Find(std::string_view name) const {
    const std::string canonical = config::CanonicalZone(name);
    const uint64_t h = hashName(canonical);
    auto it = std::lower_bound(entries_.begin(), entries_.end(), h,
                               [](const Entry& e, uint64_t v) { return e.hash < v; });
    for (; it != entries_.end() && it->hash == h; ++it) {
      if (config::CanonicalZone(*names_[it->id]) == canonical) return it->id;
    }
    return std::nullopt;
  }

 private:
  struct Entry {
    uint64_t hash;
    uint32_t id;
  };
  std::vector<const std::string*> names_;
  std::vector<Entry> entries_;
};

// What every zone of a run shares.
struct Engine::Services {
  LoopDNSFactory dns;
  // A cluster member's run: the member, which the store writes through
  // (so declared before it, and destroyed after).
  std::unique_ptr<ClusterMember> cluster;
  std::unique_ptr<status::Store> store;
  size_t zones = 0;  // distinct configured zones
};

struct Engine::Plugins {
  std::map<std::string, std::shared_ptr<plugin::Plugin>> globals;         // by plugin name
  std::map<std::string, std::shared_ptr<plugin::GroupPlugin>> instances;  // by group name
};

// The zones of a run, held as numbers by the loops, and what their steps
// use. However the run ends, every loop is stopped, every step has returned
// and every plugin worker is joined before the plugins and the services go;
// then the hooks still queued are dropped and those running end, each within
// its time limit.
struct Engine::Runtime {
  struct Zone {
    const std::string* name;  // in the run's configuration
    const zone::GroupRunner* group;
  };
  // Declared before the loops: a loop's DNS goes before its loop.
  struct Lane {
    std::unique_ptr<runtime::Loop> loop;
    std::unique_ptr<resolver::ZoneDNSClient> dns;
  };

  explicit Runtime(size_t max_inflight) : limit(max_inflight) {}
  ~Runtime() { Stop(); }

  // Cancels the run: every timer, exchange and wait ends at once, and the
  // loops beat no more; then waits until every step has returned. The
  // status endpoint goes first: it reads what the run is made of.
  void Stop() {
    if (listener) listener->Stop();
    if (server) server->Stop();
    ctx.Cancel();
    for (size_t i = 0; i < lanes.size(); ++i) {
      lanes[i].loop->Stop([this, i] {
        lanes[i].dns->CancelAll();
        if (watchdog) watchdog->StopBeat(i);
      });
    }
    for (const auto& g : groups) g->StopWorkers();
    hooks.Stop();
  }

  // Hands how confirmations ended to the registry, once there is one (set
  // before the loops start).
  struct ConfirmRelay final : zone::ConfirmationSink {
    void Confirmed(const std::string& group, const zone::ConfirmOutcome& outcome) override {
      if (registry != nullptr) registry->Confirmed(group, outcome);
    }
    observe::Registry* registry = nullptr;
  };

  // Brings the zone's step forward on its loop; false for a zone the run
  // does not check.
  bool Trigger(std::string_view name) const {
    const auto id = index.Find(name);
    if (!id) return false;
    lanes[loopOf(*zones[*id].name, lanes.size())].loop->Trigger(*id);
    return true;
  }

  const Context ctx = Context::WithCancel(Context::Background());
  dns::InflightLimit limit;
  // Shared by the groups' runners, so declared before them. Starts no
  // thread before the first event.
  hooks::HookRunner hooks;
  ConfirmRelay confirmations;
  std::vector<std::unique_ptr<zone::GroupRunner>> groups;
  std::vector<Zone> zones;
  std::vector<Lane> lanes;
  ZoneIndex index;  // only with a NOTIFY listener

  // A one-shot run: each zone's report and whether its step ended, written
  // by its loop and read once the loops have stopped; done becomes readable
  // when the last zone is done.
  std::vector<zone::StepReport> reports;
  std::unique_ptr<std::atomic<bool>[]> finished;
  std::atomic<size_t> remaining{0};
  UniqueFd done;
  // Declared after the lanes: its timers go before the loops they run on.
  // Only when the service manager asks for a watchdog.
  std::unique_ptr<Watchdog> watchdog;
  // Only with http_listen, in a daemon's run: what the steps did, and the
  // endpoint that shows it (stopped first, destroyed first).
  std::unique_ptr<observe::Registry> registry;
  std::unique_ptr<observe::StatusServer> server;
  // Only with notify_listen, in a daemon's run: it triggers the loops'
  // zones (stopped first, destroyed first).
  std::unique_ptr<listen::NotifyListener> listener;
};

Engine::Engine(config::Config config, std::string config_path, RunOptions options,
               DNSClientFactory dns_factory, const Clock& clock)
    : config_(std::move(config)),
      config_path_(std::move(config_path)),
      options_(std::move(options)),
      dns_factory_(std::move(dns_factory)),
      clock_(clock),
      stop_(::eventfd(0, EFD_CLOEXEC)) {
  if (stop_.get() < 0) stop_errno_ = errno;
  if (!dns_factory_) {
    dns_factory_ = [](Duration timeout) -> Result<LoopDNSFactory> {
      auto servers = resolver::ReadResolvConf("/etc/resolv.conf");
      if (!servers) return std::unexpected(servers.error());
      // Validation is only as good as the path from the validator: off this
      // host, anyone on that path may set the AD bit.
      for (const std::string& host : resolver::OffHostResolvers(*servers)) {
        logging::Default().Warn(
            "resolver is not on this host: its AD bit is trusted over the network",
            {{"resolver", host}});
      }
      return LoopDNSFactory(
          [servers = std::move(*servers), timeout](asio::io_context& io, dns::InflightLimit& limit,
                                                   dns::ExchangeObserver& exchanges) {
            return resolver::NewLoopDNS(io, servers, timeout, &limit, &exchanges);
          });
    };
  }
}

std::unique_ptr<Engine> NewEngine(config::Config config, std::string config_path,
                                  RunOptions options, DNSClientFactory dns_factory,
                                  const Clock& clock) {
  return std::make_unique<Engine>(std::move(config), std::move(config_path), std::move(options),
                                  std::move(dns_factory), clock);
}

void Engine::Stop() {
  const uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof one);
}

Result<std::vector<ZoneReport>> Engine::Run() {
  if (stop_.get() < 0) return Failf("eventfd: {}", ErrnoText(stop_errno_));
  if (signals_.get() < 0) {
    const sigset_t set = engineSignals();
    signals_ = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
    if (signals_.get() < 0) return Failf("signalfd: {}", ErrnoText(errno));
  }
  if (options_.mode == RunOptions::Mode::kOnce) return checkOnce();
  for (;;) {
    auto reload = runOnce();
    if (!reload) {
      NotifyStopping();
      return std::unexpected(reload.error());
    }
    if (!*reload) return std::vector<ZoneReport>{};
    logging::Default().Info("reloading configuration");
  }
}

bool Engine::selected(const std::string& zone) const {
  return options_.zones.empty() ||
         std::find(options_.zones.begin(), options_.zones.end(), zone) != options_.zones.end();
}

Result<std::vector<ZoneReport>> Engine::checkOnce() {
  if (auto st = config::CheckSelectedZones(config_, options_.zones); !st) {
    return std::unexpected(st.error());
  }
  auto services = startServices();
  if (!services) return std::unexpected(services.error());
  Plugins plugins;
  if (auto st = initGlobalPlugins(plugins); !st) return std::unexpected(st.error());
  if (auto st = makeGroupInstances(plugins); !st) return std::unexpected(st.error());
  Runtime runtime(static_cast<size_t>(config::EffectiveDNSMaxInflight(config_)));
  runtime.done = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (runtime.done.get() < 0) return Failf("eventfd: {}", ErrnoText(errno));
  startLoops(runtime, *services, plugins);
  logging::Default().Info("checking every zone once", {{"zones", runtime.zones.size()}});
  // Done unless a signal cut the run short: then the hooks still queued
  // are dropped, as at any stop.
  if (runtime.zones.empty() ||
      waitForEvent(signals_.get(), stop_.get(), runtime.done.get()) == kDone) {
    runtime.hooks.Drain();
  }
  stopRun(runtime, plugins, *services);
  std::vector<ZoneReport> out;
  for (size_t id = 0; id < runtime.zones.size(); ++id) {
    const auto& z = runtime.zones[id];
    ZoneReport r{*z.name, z.group->group(), runtime.reports[id]};
    if (!runtime.finished[id].load()) r.report = {zone::StepReport::kFailed, "interrupted"};
    out.push_back(std::move(r));
  }
  return out;
}

asio::awaitable<std::optional<Duration>> Engine::onceStep(Runtime& runtime,
                                                          const resolver::ZoneDNSClient& dns,
                                                          uint32_t id, runtime::StepSlot& slot) {
  const auto& z = runtime.zones[id];
  const auto wait = co_await z.group->Step(runtime.ctx, *z.name, dns, &slot, &runtime.reports[id]);
  if (wait) {
    runtime.finished[id].store(true);
    if (runtime.remaining.fetch_sub(1) == 1) {
      const uint64_t one = 1;
      (void)!::write(runtime.done.get(), &one, sizeof one);
    }
  }
  co_return std::nullopt;  // the zone is done for this run
}

asio::awaitable<std::optional<Duration>> Engine::observedStep(Runtime& runtime,
                                                              const resolver::ZoneDNSClient& dns,
                                                              uint32_t id,
                                                              runtime::StepSlot& slot) {
  const auto& z = runtime.zones[id];
  zone::StepReport report;
  const auto wait = co_await z.group->Step(runtime.ctx, *z.name, dns, &slot, &report);
  if (wait) runtime.registry->Record(id, report, std::chrono::system_clock::now(), *wait);
  co_return wait;
}

namespace {

// What a member needs of the configuration's [cluster] table.
Result<ClusterSettings> clusterSettings(const config::ClusterConfig& c) {
  ClusterSettings s;
  s.endpoints = c.EtcdEndpoints;
  s.name = c.Name;
  s.member = config::EffectiveMember(c);
  if (s.member.empty()) {
    return Fail("cluster: member is not set and the host name cannot be read",
                ErrorKind::kInvalidArgument);
  }
  s.lease_ttl = config::EffectiveLeaseTTL(c);
  s.client.user = c.EtcdUser.value_or("");
  s.client.password = c.EtcdPassword.value_or("");
  s.client.ca_file = c.EtcdCAFile.value_or("");
  s.client.cert_file = c.EtcdCertFile.value_or("");
  s.client.key_file = c.EtcdKeyFile.value_or("");
  return s;
}

// The state the cluster's owners keep for the configured zones, read once
// for a one-shot look; retried while etcd does not answer, up to a lease's
// time.
Result<std::map<std::string, status::ZoneState>> readClusterState(
    const ClusterSettings& settings, const std::set<std::string>& configured) {
  cluster::EtcdClient etcd(settings.endpoints, settings.client);
  const cluster::Keys keys(settings.name);
  auto loaded = cluster::LoadZones(
      etcd,
      Context::WithTimeout(Context::Background(),
                           std::max<Duration>(settings.lease_ttl, std::chrono::seconds(5))),
      keys);
  if (!loaded) return WrapFail("reading the cluster's state from etcd", loaded.error());
  std::map<std::string, std::string> names;  // canonical -> as configured
  for (const auto& zone : configured) names.emplace(config::CanonicalZone(zone), zone);
  std::map<std::string, status::ZoneState> out;
  for (auto& [canonical, state] : *loaded) {
    if (auto it = names.find(canonical); it != names.end())
      out.emplace(it->second, std::move(state));
  }
  return out;
}

// The gate of a group's plugin calls in a cluster member's run: none
// outside a cluster.
std::function<std::optional<Context>(const std::string&, const Context&)> callGate(
    const ClusterMember* member) {
  if (member == nullptr) return {};
  return [member](const std::string& zone, const Context& step) {
    return member->CallContext(zone, step);
  };
}

// How long a zone of another member's shard waits before it looks again:
// taking its shard brings its step forward at once.
constexpr Duration kNotOwnedWait = std::chrono::minutes(10);

// Ends the step begun for the member, however the step's coroutine ends.
struct StepEnd {
  StepEnd(ClusterMember& member, uint32_t id) : member(member), id(id) {}
  StepEnd(const StepEnd&) = delete;
  StepEnd& operator=(const StepEnd&) = delete;
  ~StepEnd() { member.EndStep(id); }
  ClusterMember& member;
  uint32_t id;
};

}  // namespace

asio::awaitable<std::optional<Duration>> Engine::clusterStep(Runtime& runtime,
                                                             ClusterMember& member,
                                                             const resolver::ZoneDNSClient& dns,
                                                             uint32_t id, runtime::StepSlot& slot) {
  if (runtime.ctx.Cancelled()) co_return std::nullopt;
  const auto ctx = member.BeginStep(id);
  if (!ctx) co_return kNotOwnedWait;
  const StepEnd end(member, id);
  const auto& z = runtime.zones[id];
  zone::StepReport report;
  const auto wait =
      co_await z.group->Step(*ctx, *z.name, dns, &slot, runtime.registry ? &report : nullptr);
  if (!wait) {
    // The run ends, or the shard went while the step ran.
    if (runtime.ctx.Cancelled()) co_return std::nullopt;
    co_return kNotOwnedWait;
  }
  if (runtime.registry)
    runtime.registry->Record(id, report, std::chrono::system_clock::now(), *wait);
  co_return wait;
}

// Every zone of the run, unchecked, with the operations in progress the
// status file holds for its group.
void Engine::makeRegistry(Runtime& runtime, const Services& services) {
  std::vector<observe::Registry::Group> groups;
  std::map<const zone::GroupRunner*, uint16_t> index;
  for (const auto& g : runtime.groups) {
    index[g.get()] = static_cast<uint16_t>(groups.size());
    groups.push_back({g->group(), config_.Groups.at(g->group()).Plugin});
  }
  std::vector<observe::Registry::Zone> zones;
  zones.reserve(runtime.zones.size());
  for (const auto& z : runtime.zones) zones.push_back({z.name, index.at(z.group)});
  runtime.registry = std::make_unique<observe::Registry>(std::move(groups), std::move(zones),
                                                         std::chrono::system_clock::now());
  runtime.confirmations.registry = runtime.registry.get();
  for (uint32_t id = 0; id < runtime.zones.size(); ++id) {
    const auto& z = runtime.zones[id];
    const auto state = services.store->Get(*z.name);
    if (state && state->InProgress && state->Group == z.group->group()) {
      runtime.registry->MarkInProgress(id);
    }
  }
}

void Engine::serveStatus(Runtime& runtime, const Services& services) {
  const status::Store& store = *services.store;
  const observe::Registry& registry = *runtime.registry;
  // Stopped before the endpoint, which stops before either goes.
  const listen::NotifyListener* listener = runtime.listener.get();
  const observe::ExchangeCounts& exchanges = exchanges_;
  const ClusterMember* member = services.cluster.get();
  std::function<bool(std::string_view)> owned;
  std::function<std::string()> cluster_view;
  if (member != nullptr) {
    owned = [member](std::string_view zone) { return member->Owns(zone); };
    cluster_view = [member] { return member->ViewJSON(); };
  }
  runtime.server->Serve(observe::Sources{
      &registry,
      [&registry, &store, listener, &exchanges, member] {
        std::optional<listen::Stats> notify;
        if (listener != nullptr) notify = listener->stats();
        std::optional<observe::MetricsInput::Cluster> cluster;
        if (member != nullptr) {
          const auto v = member->View();
          cluster = observe::MetricsInput::Cluster{v.members.size(), v.owned.size(), v.takeovers,
                                                   v.fenced};
        }
        return observe::RenderMetrics({version::Short(),
                                       registry.figures(std::chrono::system_clock::now()),
                                       exchanges.figures(), store.save_counts(), notify, cluster});
      },
      [&runtime, &store, member] {
        // A cluster member without a valid lease acts for no zone.
        return !runtime.ctx.Cancelled() && store.save_counts().last_ok &&
               (member == nullptr || member->LeaseValid());
      },
      owned,
      cluster_view,
  });
  logging::Default().Info("serving status and metrics", {{"address", *config_.HTTPListen}});
}

Result<bool> Engine::runOnce() {
  if (auto st = config::CheckSelectedZones(config_, options_.zones); !st) {
    return std::unexpected(st.error());
  }
  auto services = startServices();
  if (!services) return std::unexpected(services.error());
  // Bound before any plugin starts, so that a taken port fails the run
  // before anything else is under way.
  std::unique_ptr<observe::StatusServer> server;
  if (config_.HTTPListen) {
    auto addr = config::ParseListenAddress(*config_.HTTPListen);
    if (!addr) return std::unexpected(addr.error());
    auto bound = observe::StatusServer::Bind(addr->host, addr->port, config_.HTTPToken);
    if (!bound) return WrapFail("starting the status endpoint", bound.error());
    server = std::move(*bound);
  }
  Plugins plugins;
  if (auto st = initGlobalPlugins(plugins); !st) return std::unexpected(st.error());
  if (auto st = makeGroupInstances(plugins); !st) return std::unexpected(st.error());
  Runtime runtime(static_cast<size_t>(config::EffectiveDNSMaxInflight(config_)));
  startLoops(runtime, *services, plugins);
  if (services->cluster) joinCluster(runtime, *services->cluster);
  // The listener before the endpoint, whose metrics show its counts.
  if (config_.NotifyListen) {
    if (auto st = listenForNotify(runtime, services->cluster.get()); !st) {
      stopRun(runtime, plugins, *services);
      return std::unexpected(st.error());
    }
  }
  if (server) {
    runtime.server = std::move(server);
    serveStatus(runtime, *services);
  }
  logging::Default().Info("daemon started",
                          {{"groups", config_.Groups.size()}, {"zones", services->zones}});
  NotifyReady(runStatus(services->zones, config_.Groups.size()));
  const int event = waitForEvent(signals_.get(), stop_.get());
  if (event == SIGHUP) {
    NotifyReloading();
  } else {
    NotifyStopping();
  }
  stopRun(runtime, plugins, *services);
  return reloadOrEnd(event);
}

void Engine::joinCluster(Runtime& runtime, ClusterMember& member) {
  std::vector<ClusterMember::Zone> zones;
  zones.reserve(runtime.zones.size());
  for (uint32_t id = 0; id < runtime.zones.size(); ++id) {
    const std::string* name = runtime.zones[id].name;
    runtime::Loop* loop = runtime.lanes[loopOf(*name, runtime.lanes.size())].loop.get();
    zones.push_back({name, [loop, id] { loop->Wake(id); }, [loop, id] { loop->Trigger(id); }});
  }
  const std::string id = member.settings().member;
  const size_t all = runtime.zones.size();
  member.OnShare([id, all](uint32_t shards, size_t zones) {
    NotifyStatus(fmt::format("member {}: {} of {} shards, checking {} of {} zones", id, shards,
                             cluster::kShards, zones, all));
  });
  member.Start(std::move(zones), runtime.ctx);
  const auto& s = member.settings();
  logging::Default().Info("joining the cluster",
                          {{"cluster", s.name}, {"member", s.member}, {"lease_ttl", s.lease_ttl}});
}

// The NOTIFY listener, once the loops hold the zones it triggers.
Status Engine::listenForNotify(Runtime& runtime, ClusterMember* member) {
  listen::Options options;
  options.addresses = *config_.NotifyListen;
  if (config_.NotifyTSIG) {
    for (const auto& [name, key] : *config_.NotifyTSIG) {
      auto k = dns::TSIGKey::New(
          dns::Qualify(name),
          key.Algorithm.empty() ? std::string(dns::kDefaultTSIGAlgorithm) : key.Algorithm,
          key.Secret);
      if (!k) return WrapFail("notify_tsig " + Quote(name), k.error());
      options.keys.push_back(std::move(*k));
    }
  }
  options.trigger = [&runtime, member](std::string_view zone) {
    if (member == nullptr || member->Owns(zone)) return runtime.Trigger(zone);
    // Another member's zone: its owner hears of it through etcd.
    if (!runtime.index.Find(zone)) return false;
    if (auto st = member->Trigger(std::string(zone)); !st) {
      logging::Default().Warn("trigger not recorded for the zone's owner",
                              {{"zone", std::string(zone)}, {"error", st.error()}});
    }
    return true;
  };
  auto listener = listen::NotifyListener::Start(std::move(options));
  if (!listener) return WrapFail("starting the NOTIFY listener", listener.error());
  runtime.listener = std::move(*listener);
  std::string addresses;
  for (const auto& a : runtime.listener->addresses())
    addresses += (addresses.empty() ? "" : ",") + a;
  logging::Default().Info("listening for NOTIFY",
                          {{"addresses", addresses}, {"tsig", config_.NotifyTSIG.has_value()}});
  return Ok();
}

// The DNS client, and the status store loaded and rid of the zones no
// longer configured.
Result<Engine::Services> Engine::startServices() {
  auto dns_client = dns_factory_(config_.DNSTimeout);
  if (!dns_client) return WrapFail("initializing DNS client", dns_client.error());
  std::set<std::string> configured;
  for (const auto& [name, group] : config_.Groups) {
    configured.insert(group.Zones.begin(), group.Zones.end());
  }
  if (config_.Cluster) {
    Services services{std::move(*dns_client), nullptr, nullptr, configured.size()};
    auto settings = clusterSettings(*config_.Cluster);
    if (!settings) return std::unexpected(settings.error());
    if (options_.mode == RunOptions::Mode::kOnce) {
      if (!options_.dry_run) {
        return Fail("a one-shot run cannot act beside a cluster's members: only a dry run may look",
                    ErrorKind::kFailedPrecondition);
      }
      // A look without acting: the state the owners keep, read once;
      // nothing is ever written (a dry run saves nothing).
      services.store = std::make_unique<status::Store>([](const status::Store::Changes&) {
        return status::Store::SinkResult{Fail("a one-shot run writes no cluster state"), {}};
      });
      auto loaded = readClusterState(*settings, configured);
      if (!loaded) return std::unexpected(loaded.error());
      services.store->Replace([](const std::string&) { return true; }, std::move(*loaded));
      return services;
    }
    services.cluster = std::make_unique<ClusterMember>(std::move(*settings));
    services.store = std::make_unique<status::Store>(services.cluster->Sink());
    services.cluster->AttachStore(services.store.get());
    return services;
  }
  Services services{std::move(*dns_client), nullptr, status::NewStore(config_.StatusFile)};
  services.store->Load();
  services.store->Prune(configured);
  services.zones = configured.size();
  return services;
}

// One global plugin per plugin name, initialized with its options.
Status Engine::initGlobalPlugins(Plugins& plugins) {
  const auto log = logging::Default();
  for (const auto& [name, group] : config_.Groups) {
    if (plugins.globals.count(group.Plugin)) continue;
    auto p = plugin::Get(group.Plugin);
    if (!p) return WrapFail("group " + Quote(name), p.error());
    const auto plugin_log = log.With({{"plugin", group.Plugin}});
    std::optional<ValueMap> options;
    if (config_.Plugins) {
      if (auto it = config_.Plugins->find(group.Plugin); it != config_.Plugins->end()) {
        options = it->second;
      }
    }
    if (auto st = (*p)->Init(options, plugin_log); !st) {
      return WrapFail(
          fmt::format("group {}: initializing global plugin {}", Quote(name), Quote(group.Plugin)),
          st.error());
    }
    plugins.globals[group.Plugin] = *p;
    log.Info("initialized global plugin", {{"plugin", group.Plugin}});
  }
  return Ok();
}

// One instance of its plugin per group.
Status Engine::makeGroupInstances(Plugins& plugins) {
  const auto log = logging::Default();
  for (const auto& [name, group] : config_.Groups) {
    auto inst =
        plugins.globals.at(group.Plugin)->NewGroup(name, group.PluginConfig.value_or(ValueMap{}));
    if (!inst) {
      return WrapFail(
          fmt::format("group {}: initializing group plugin {}", Quote(name), Quote(group.Plugin)),
          inst.error());
    }
    plugins.instances[name] = *inst;
    log.Info("initialized group plugin instance", {{"group", name}, {"plugin", group.Plugin}});
  }
  return Ok();
}

// One runner per group; the zones spread over the loops by name, each loop
// with its own DNS client under the run's cap on queries in flight, and the
// loops' beats when the service manager watches them. Returns once every zone
// waits for its first step.
void Engine::startLoops(Runtime& runtime, const Services& services, const Plugins& plugins) {
  const bool once = options_.mode == RunOptions::Mode::kOnce;
  for (const auto& [name, group] : config_.Groups) {
    runtime.groups.push_back(std::make_unique<zone::GroupRunner>(
        name, plugins.instances.at(name), *services.store,
        zone::GroupOptions{
            .check_interval = group.CheckInterval,
            .error_retry_interval = group.ErrorRetryInterval,
            .skip_initial_jitter = options_.skip_initial_jitter || once,
            .strict = config::IsStrict(group),
            .dry_run = options_.dry_run,
            .hook = {&runtime.hooks, group.OnChange.value_or(std::vector<std::string>{})},
            // A one-shot run ends before a confirmation could.
            .confirm_timeout =
                once ? std::nullopt : config::EffectiveConfirmTimeout(config_, group),
            .confirmations = &runtime.confirmations,
            .clock = &clock_,
            .bootstrap = !config::BootstrapsBySignal(group) ? zone::Bootstrap::kOff
                         : config::BootstrapsByDelay(group) ? zone::Bootstrap::kSignalOrDelay
                                                            : zone::Bootstrap::kSignal,
            .bootstrap_delay = config::EffectiveBootstrapDelay(group),
            .allow_delete = config::AllowsDelete(group),
            .guard_replay = config::GuardsReplay(group),
            .call_gate = callGate(services.cluster.get()),
        }));
    for (const auto& zone_name : group.Zones) {
      if (selected(zone_name)) runtime.zones.push_back({&zone_name, runtime.groups.back().get()});
    }
  }
  if (config_.HTTPListen && !once) makeRegistry(runtime, services);
  if (config_.NotifyListen && !once) {
    std::vector<const std::string*> names;
    names.reserve(runtime.zones.size());
    for (const auto& z : runtime.zones) names.push_back(z.name);
    runtime.index.Build(names);
  }
  if (once) {
    runtime.reports.resize(runtime.zones.size());
    runtime.finished = std::make_unique<std::atomic<bool>[]>(runtime.zones.size());
    runtime.remaining = runtime.zones.size();
  }
  const size_t loops = std::clamp<size_t>(UsableProcessors(), 1, kMaxLoops);
  std::vector<std::vector<runtime::Loop::ZoneID>> assigned(loops);
  for (runtime::Loop::ZoneID id = 0; id < runtime.zones.size(); ++id) {
    assigned[loopOf(*runtime.zones[id].name, loops)].push_back(id);
  }
  // Two queries per step at once (CDNSKEY and CDS): the steps of all loops
  // together fill the cap without queueing for it.
  const runtime::LoopOptions options{
      .max_active = std::max<size_t>(runtime.limit.limit() / loops / 2, 1),
      .trigger_min_interval =
          config_.NotifyMinInterval.value_or(config::kDefaultNotifyMinInterval)};
  for (size_t i = 0; i < loops; ++i) {
    auto loop = std::make_unique<runtime::Loop>(clock_, options);
    auto dns = services.dns(loop->io(), runtime.limit, exchanges_);
    runtime.lanes.push_back({std::move(loop), std::move(dns)});
  }
  // Every loop takes its zones at once, each on its own thread.
  for (size_t i = 0; i < loops; ++i) {
    const resolver::ZoneDNSClient& dns = *runtime.lanes[i].dns;
    runtime.lanes[i].loop->Begin(
        std::move(assigned[i]),
        [&runtime](runtime::Loop::ZoneID id) {
          const auto& z = runtime.zones[id];
          return z.group->FirstWait(*z.name);
        },
        [&runtime, &dns, once, member = services.cluster.get()](runtime::Loop::ZoneID id,
                                                                runtime::StepSlot& slot) {
          if (once) return onceStep(runtime, dns, id, slot);
          if (member != nullptr) return clusterStep(runtime, *member, dns, id, slot);
          if (runtime.registry) return observedStep(runtime, dns, id, slot);
          const auto& z = runtime.zones[id];
          return z.group->Step(runtime.ctx, *z.name, dns, &slot);
        });
  }
  for (auto& lane : runtime.lanes) lane.loop->Started();
  if (const auto every = WatchdogPingInterval()) {
    std::vector<asio::io_context*> ios;
    for (auto& lane : runtime.lanes) ios.push_back(&lane.loop->io());
    runtime.watchdog = std::make_unique<Watchdog>(*every, NotifyWatchdog);
    runtime.watchdog->Start(ios);
  }
}

// Every step returns before the plugins close, group instances before their
// global plugins; the final save keeps what the steps left.
void Engine::stopRun(Runtime& runtime, const Plugins& plugins, Services& services) {
  const auto log = logging::Default();
  runtime.Stop();
  for (const auto& [name, inst] : plugins.instances) {
    if (auto st = inst->Close(); !st) {
      log.Error("group plugin Close() failed", {{"group", name}, {"error", st.error()}});
    } else {
      log.Info("group plugin closed", {{"group", name}});
    }
  }
  for (const auto& [name, p] : plugins.globals) {
    if (auto st = p->Close(); !st) {
      log.Error("global plugin Close() failed", {{"plugin", name}, {"error", st.error()}});
    } else {
      log.Info("global plugin closed", {{"plugin", name}});
    }
  }
  if (!options_.dry_run) {  // a dry run never writes the status file
    if (auto st = services.store->Save(); !st) {
      log.Error("failed to save status on shutdown", {{"error", st.error()}});
    }
  }
  // Once what the steps left is written under the shards' tokens.
  if (services.cluster) services.cluster->Stop();
}

// A hang-up loads the configuration again for the next run (true), or keeps
// the one it has when a zones_file fails; the other signals and Stop() end
// the engine (false).
Result<bool> Engine::reloadOrEnd(int event) {
  const auto log = logging::Default();
  if (event == SIGHUP) {
    config::PluginOptionNames names;
    for (auto& [name, options] : plugin::RegisteredOptions()) {
      names.Group[name] = std::move(options.Group);
      names.Global[name] = std::move(options.Global);
    }
    bool zones_file_failed = false;
    auto cfg = config::Load(config_path_, config::ProcessEnv(), names, &zones_file_failed);
    if (!cfg && zones_file_failed) {
      // A zone list that a script is rewriting, or that lost a line: the
      // daemon goes on with the configuration it has, as the operator will
      // want while they mend the file.
      log.Error("failed to reload configuration, keeping the running one",
                {{"error", cfg.error()}});
      return true;
    }
    if (!cfg) {
      log.Error("failed to reload configuration, shutting down", {{"error", cfg.error()}});
      return WrapFail("config reload failed", cfg.error());
    }
    config_ = std::move(*cfg);
    log.Info("configuration reloaded");
    config::LogWarnings(config_, log);
    return true;
  }
  if (event == kStopped) {
    log.Info("shutting down");
  } else {
    log.Info("shutting down", {{"signal", logging::SignalValue{event}}});
  }
  return false;
}

}  // namespace keyferry::engine
