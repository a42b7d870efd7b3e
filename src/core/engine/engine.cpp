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

// Runner threads of one run, joined together when the run stops.
class RunnerThreads {
 public:
  ~RunnerThreads() { JoinAll(); }

  Status Start(std::function<void()> body) {
    auto* heap_body = new std::function<void()>(std::move(body));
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
    threads_.push_back(t);
    return Ok();
  }

  // Waits until every runner has returned.
  void JoinAll() {
    for (pthread_t t : threads_) pthread_join(t, nullptr);
    threads_.clear();
  }

 private:
  std::vector<pthread_t> threads_;
};

}  // namespace

void BlockEngineSignals() {
  const sigset_t set = EngineSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Engine::Engine(config::Config config, std::string config_path, bool skip_initial_jitter,
               DNSClientFactory dns_factory)
    : config_(std::move(config)),
      config_path_(std::move(config_path)),
      skip_initial_jitter_(skip_initial_jitter),
      dns_factory_(std::move(dns_factory)) {
  if (!dns_factory_) {
    dns_factory_ = [](Duration timeout) -> Result<std::shared_ptr<dns::ZoneDNSClient>> {
      auto c = dns::NewDNSClient(timeout);
      if (!c) return std::unexpected(c.error());
      return std::shared_ptr<dns::ZoneDNSClient>(std::make_shared<dns::DNSClient>(std::move(*c)));
    };
  }
}

std::unique_ptr<Engine> NewEngine(config::Config config, std::string config_path,
                                  bool skip_initial_jitter, DNSClientFactory dns_factory) {
  return std::make_unique<Engine>(std::move(config), std::move(config_path), skip_initial_jitter,
                                  std::move(dns_factory));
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
  const auto log = logging::Default();

  // 1-3: shared services.
  auto dns_client = dns_factory_(config_.DNSTimeout);
  if (!dns_client) return WrapFail("initializing DNS client", dns_client.error());
  auto store = status::NewStore(config_.StatusFile);
  store->Load();
  std::set<std::string> configured;
  for (const auto& [name, group] : config_.Groups) {
    configured.insert(group.Zones.begin(), group.Zones.end());
  }
  store->Prune(configured);

  // 4: one global plugin per plugin name.
  std::map<std::string, std::shared_ptr<plugin::Plugin>> globals;
  for (const auto& [name, group] : config_.Groups) {
    if (globals.count(group.Plugin)) continue;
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
    globals[group.Plugin] = *p;
    log.Info("initialized global plugin", {{"plugin", group.Plugin}});
  }

  // 5: one instance per group.
  std::map<std::string, std::shared_ptr<plugin::GroupPlugin>> instances;
  for (const auto& [name, group] : config_.Groups) {
    auto inst = globals.at(group.Plugin)->NewGroup(name, group.PluginConfig.value_or(ValueMap{}));
    if (!inst) {
      return WrapFail(
          fmt::format("group {}: initializing group plugin {}", Quote(name), Quote(group.Plugin)),
          inst.error());
    }
    instances[name] = *inst;
    log.Info("initialized group plugin instance", {{"group", name}, {"plugin", group.Plugin}});
  }

  // 6-8: the run's token and one runner per zone.
  const Context ctx = Context::WithCancel(Context::Background());
  std::vector<std::unique_ptr<zone::ZoneRunner>> runners;
  RunnerThreads threads;
  struct CancelOnExit {
    const Context& ctx;
    RunnerThreads& threads;
    ~CancelOnExit() {
      ctx.Cancel();
      threads.JoinAll();
    }
  } cancel_on_exit{ctx, threads};
  for (const auto& [name, group] : config_.Groups) {
    for (const auto& zone_name : group.Zones) {
      runners.push_back(zone::NewZoneRunner(name, zone_name, group.CheckInterval,
                                            group.ErrorRetryInterval, instances.at(name), *store,
                                            **dns_client, skip_initial_jitter_));
      zone::ZoneRunner* r = runners.back().get();
      if (auto st = threads.Start([r, ctx] { r->Run(ctx); }); !st)
        return std::unexpected(st.error());
    }
  }
  log.Info("daemon started", {{"groups", config_.Groups.size()}, {"zones", configured.size()}});

  // 9: wait for one signal. Signals stay blocked, so one that arrives while
  // no run waits is held for the next wait.
  const sigset_t set = EngineSignals();
  int signo = 0;
  while (sigwait(&set, &signo) != 0) {
  }
  log.Info("received signal", {{"signal", logging::SignalValue{signo}}});

  // 10-13: stop every runner, close the plugins, save.
  ctx.Cancel();
  threads.JoinAll();
  for (const auto& [name, inst] : instances) {
    if (auto st = inst->Close(); !st) {
      log.Error("group plugin Close() failed", {{"group", name}, {"error", st.error()}});
    } else {
      log.Info("group plugin closed", {{"group", name}});
    }
  }
  for (const auto& [name, p] : globals) {
    if (auto st = p->Close(); !st) {
      log.Error("global plugin Close() failed", {{"plugin", name}, {"error", st.error()}});
    } else {
      log.Info("global plugin closed", {{"plugin", name}});
    }
  }
  if (auto st = store->Save(); !st) {
    log.Error("failed to save status on shutdown", {{"error", st.error()}});
  }

  // 14-15: reload or end.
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
