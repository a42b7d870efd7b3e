// The supervisor: one run builds the shared services, the plugins, one
// runner per group and the event loops that hold the zones, then waits for a
// signal; a hang-up reloads the configuration and starts a new run, interrupt
// and terminate end it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "core/dns/async_client.h"

namespace keyferry::engine {

// Makes the DNS client of one loop, on that loop, sharing the run's cap on
// queries in flight.
using LoopDNSFactory = std::function<std::unique_ptr<dns::AsyncZoneDNS>(asio::io_context& io,
                                                                        dns::InflightLimit& limit)>;
// Prepares the DNS of a run (the default reads the resolvers from
// /etc/resolv.conf once); tests replace it.
using DNSClientFactory = std::function<Result<LoopDNSFactory>(Duration timeout)>;

// The event loops of a run: one per processor, at least one and at most this.
inline constexpr size_t kMaxLoops = 8;

class Engine {
 public:
  // The clock paces the zones and outlives the engine; tests pass a fake
  // one.
  Engine(config::Config config, std::string config_path, bool skip_initial_jitter,
         DNSClientFactory dns_factory = {}, const Clock& clock = SystemClock());

  // Performs runs until one ends without a reload; returns the first error.
  Status Run();

 private:
  struct Services;
  struct Plugins;
  struct Runtime;

  // One run: true when it ended for a reload with the new configuration.
  Result<bool> runOnce();
  Result<Services> startServices();
  Status initGlobalPlugins(Plugins& plugins);
  Status makeGroupInstances(Plugins& plugins);
  void startLoops(Runtime& runtime, const Services& services, const Plugins& plugins);
  void stopRun(Runtime& runtime, const Plugins& plugins, Services& services);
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
