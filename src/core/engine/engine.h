// The supervisor: one run builds the shared services, the plugins and one
// zone runner per zone, then waits for a signal; a hang-up reloads the
// configuration and starts a new run, interrupt and terminate end it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "core/dns/client.h"

namespace keyferry::engine {

// Makes the DNS client of a run; tests replace the system resolver file.
using DNSClientFactory =
    std::function<Result<std::shared_ptr<dns::ZoneDNSClient>>(Duration timeout)>;

class Engine {
 public:
  // The clock paces the zone runners and outlives the engine; tests pass a
  // fake one.
  Engine(config::Config config, std::string config_path, bool skip_initial_jitter,
         DNSClientFactory dns_factory = {}, const Clock& clock = SystemClock());

  // Performs runs until one ends without a reload; returns the first error.
  Status Run();

 private:
  struct Services;
  struct Plugins;
  struct Runners;

  // One run: true when it ended for a reload with the new configuration.
  Result<bool> runOnce();
  Result<Services> startServices();
  Status initGlobalPlugins(Plugins& plugins);
  Status makeGroupInstances(Plugins& plugins);
  Status startZoneRunners(Runners& runners, const Services& services, const Plugins& plugins);
  void stopRun(Runners& runners, const Plugins& plugins, Services& services);
  Result<bool> reloadOrEnd(int signo);

  config::Config config_;
  const std::string config_path_;
  const bool skip_initial_jitter_;
  DNSClientFactory dns_factory_;
  const Clock& clock_;
};

std::unique_ptr<Engine> NewEngine(config::Config config, std::string config_path,
                                  bool skip_initial_jitter, DNSClientFactory dns_factory = {},
                                  const Clock& clock = SystemClock());

}  // namespace keyferry::engine
