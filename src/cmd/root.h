// The keyferry command: flags, help and version output, the start-up
// sequence and the texts on standard error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace keyferry::cmd {

// The flags that shape a run.
struct RunFlags {
  bool skip_jitter = false;        // --skip-initial-jitter
  bool once = false;               // --once
  bool dry_run = false;            // --dry-run
  std::vector<std::string> zones;  // --zone, each configured (checked before the run)
  bool json_report = false;        // --report json
};

// What runs once the configuration is loaded and the logger is set up: the
// engine, given the configuration and the --config path (for reloads).
// Returns the exit status of a run that worked (a one-shot run's says what
// it found); its error ends the process with status 1.
using Runner = std::function<Result<int>(const config::Config& cfg, const std::string& config_path,
                                         const RunFlags& flags)>;

// Runs the command with the process arguments and returns the exit status:
// 0, 1 after any error (help, version and parser errors are written here),
// or the runner's. An empty runner stands for a daemon that returns at once.
// Before it returns, the process logger is flushed and its writer stopped
// (logging::Shutdown), so the caller only has to end the process.
int Execute(int argc, char** argv, const Runner& runner = {});

}  // namespace keyferry::cmd
