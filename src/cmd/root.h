// The keyferry command: flags, help and version output, the start-up
// sequence and the texts on standard error.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace keyferry::cmd {

// What runs once the configuration is loaded and the logger is set up: the
// engine, given the configuration, the --config path (for reloads) and the
// --skip-initial-jitter switch. Its error ends the process with status 1.
using Runner = std::function<Status(const config::Config& cfg, const std::string& config_path,
                                    bool skip_jitter)>;

// Runs the command with the process arguments. Help, version and parser
// errors are written here; the caller maps an error to exit status 1. An
// empty runner stands for a daemon that returns at once. Before it returns,
// the process logger is flushed and its writer stopped (logging::Shutdown),
// so the caller only has to end the process.
Status Execute(int argc, char** argv, const Runner& runner = {});

}  // namespace keyferry::cmd
