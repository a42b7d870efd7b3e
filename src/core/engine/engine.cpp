#include "core/engine/engine.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "base/sys.h"
#include "base/text.h"
#include "core/zone/zone_runner.h"
#include "logging/logging.h"
#include "plugin/plugin.h"
#include "status/status.h"

namespace keyferry::engine {

namespace {

// Zone runners mostly sleep; a modest stack keeps thousands of them cheap.
constexpr size_t kRunnerStackSize = 512 * 1024;

sigset_t EngineSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Signals stay blocked in every thread, so one that arrives while no run
// waits is held for the next wait.
int WaitForSignal() {
  const sigset_t set = EngineSignals();
  int signo = 0;
  while (sigwait(&set, &signo) != 0) {
  }
  logging::Default().Info("received signal", {{"signal", logging::SignalValue{signo}}});
  return signo;
}

}  // namespace

// What every zone of a run shares.
struct Engine::Services {
  std::shared_ptr<dns::ZoneDNSClient> dns;
  std::unique_ptr<status::Store> store;
  size_t zones = 0;  // distinct configured zones
};

struct Engine::Plugins {
  std::map<std::string, std::shared_ptr<plugin::Plugin>> globals;         // by plugin name
  std::map<std::string, std::shared_ptr<plugin::GroupPlugin>> instances;  // by group name
};

// The zone runners of a run, one thread each. However the run ends, they are
// cancelled and joined before the services and plugins they use go away.
struct Engine::Runners {
  const Context ctx = Context::WithCancel(Context::Background());
  std::vector<std::unique_ptr<zone::ZoneRunner>> runners;
  std::vector<pthread_t> threads;

  ~Runners() { Stop(); }

  Status Start(std::unique_ptr<zone::ZoneRunner> runner) {
    runners.push_back(std::move(runner));
    zone::ZoneRunner* r = runners.back().get();
    auto* heap_body = new std::function<void()>([r, ctx = ctx] { r->Run(ctx); });
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kRunnerStackSize);
    pthread_t t;
    const int rc = pthread_create(
        &t, &attr,
        [](void* arg) -> void* {
          std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
          (*fn)();
          return nullptr;
        },
        heap_body);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete heap_body;
      return Failf(KindFromErrno(rc), "starting zone runner thread: {}", ErrnoText(rc));
    }
    threads.push_back(t);
    return Ok();
  }

  // Cancels the run and waits until every runner has returned.
  void Stop() {
    ctx.Cancel();
    for (pthread_t t : threads) pthread_join(t, nullptr);
    threads.clear();
  }
};

Engine::Engine(config::Config config, std::string config_path, bool skip_initial_jitter,
               DNSClientFactory dns_factory, const Clock& clock)
    : config_(std::move(config)),
      config_path_(std::move(config_path)),
      skip_initial_jitter_(skip_initial_jitter),
      dns_factory_(std::move(dns_factory)),
      clock_(clock) {
  if (!dns_factory_) {
    dns_factory_ = [](Duration timeout) -> Result<std::shared_ptr<dns::ZoneDNSClient>> {
      auto c = dns::NewDNSClient(timeout);
      if (!c) return std::unexpected(c.error());
      return std::shared_ptr<dns::ZoneDNSClient>(std::make_shared<dns::DNSClient>(std::move(*c)));
    };
  }
}

std::unique_ptr<Engine> NewEngine(config::Config config, std::string config_path,
                                  bool skip_initial_jitter, DNSClientFactory dns_factory,
                                  const Clock& clock) {
  return std::make_unique<Engine>(std::move(config), std::move(config_path), skip_initial_jitter,
                                  std::move(dns_factory), clock);
}

Status Engine::Run() {
  for (;;) {
    auto reload = runOnce();
    if (!reload) return std::unexpected(reload.error());
    if (!*reload) return Ok();
    logging::Default().Info("reloading configuration");
  }
}

Result<bool> Engine::runOnce() {
  auto services = startServices();
  if (!services) return std::unexpected(services.error());
  Plugins plugins;
  if (auto st = initGlobalPlugins(plugins); !st) return std::unexpected(st.error());
  if (auto st = makeGroupInstances(plugins); !st) return std::unexpected(st.error());
  Runners runners;
  if (auto st = startZoneRunners(runners, *services, plugins); !st) {
    return std::unexpected(st.error());
  }
  logging::Default().Info("daemon started",
                          {{"groups", config_.Groups.size()}, {"zones", services->zones}});
  const int signo = WaitForSignal();
  stopRun(runners, plugins, *services);
  return reloadOrEnd(signo);
}

// The DNS client, and the status store loaded and rid of the zones no
// longer configured.
Result<Engine::Services> Engine::startServices() {
  auto dns_client = dns_factory_(config_.DNSTimeout);
  if (!dns_client) return WrapFail("initializing DNS client", dns_client.error());
  Services services{std::move(*dns_client), status::NewStore(config_.StatusFile)};
  services.store->Load();
  std::set<std::string> configured;
  for (const auto& [name, group] : config_.Groups) {
    configured.insert(group.Zones.begin(), group.Zones.end());
  }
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

// One runner per zone of every group, each on its thread.
Status Engine::startZoneRunners(Runners& runners, const Services& services,
                                const Plugins& plugins) {
  for (const auto& [name, group] : config_.Groups) {
    for (const auto& zone_name : group.Zones) {
      auto runner = zone::NewZoneRunner(
          name, zone_name, group.CheckInterval, group.ErrorRetryInterval,
          plugins.instances.at(name), *services.store, *services.dns, skip_initial_jitter_, clock_);
      if (auto st = runners.Start(std::move(runner)); !st) return st;
    }
  }
  return Ok();
}

// Every runner returns before the plugins close, group instances before their
// global plugins; the final save keeps what the runners left.
void Engine::stopRun(Runners& runners, const Plugins& plugins, Services& services) {
  const auto log = logging::Default();
  runners.Stop();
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
  if (auto st = services.store->Save(); !st) {
    log.Error("failed to save status on shutdown", {{"error", st.error()}});
  }
}

// A hang-up loads the configuration again for the next run (true); the
// other signals end the engine (false).
Result<bool> Engine::reloadOrEnd(int signo) {
  const auto log = logging::Default();
  if (signo == SIGHUP) {
    auto cfg = config::Load(config_path_);
    if (!cfg) {
      log.Error("failed to reload configuration, shutting down", {{"error", cfg.error()}});
      return WrapFail("config reload failed", cfg.error());
    }
    config_ = std::move(*cfg);
    log.Info("configuration reloaded");
    return true;
  }
  log.Info("shutting down", {{"signal", logging::SignalValue{signo}}});
  return false;
}

}  // namespace keyferry::engine
