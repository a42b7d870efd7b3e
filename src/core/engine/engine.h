// The supervisor: one run builds the shared services, the plugins and one
// zone runner per zone, then waits for a signal; a hang-up reloads the
// configuration and starts a new run, interrupt and terminate end it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "core/dns/client.h"

namespace keyferry::engine {

// Makes the DNS client of a run; tests replace the system resolver file.
using DNSClientFactory =
    std::function<Result<std::shared_ptr<dns::ZoneDNSClient>>(Duration timeout)>;

class Engine {
 public:
  Engine(config::Config config, std::string config_path, bool skip_initial_jitter,
         DNSClientFactory dns_factory = {});

  // Performs runs until one ends without a reload; returns the first error.
  Status Run();

 private:
  Result<bool> runOnce();

  config::Config config_;
  const std::string config_path_;
  const bool skip_initial_jitter_;
  DNSClientFactory dns_factory_;
};

std::unique_ptr<Engine> NewEngine(config::Config config, std::string config_path,
                                  bool skip_initial_jitter, DNSClientFactory dns_factory = {});

// The signals the engine takes with sigwait; block them in every thread
// before any thread starts.
void BlockEngineSignals();

}  // namespace keyferry::engine
