// The configuration dump of --dump-config.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace keyferry::cmd {

// Replaces the value of every secret option.
inline constexpr const char* kSecretMask = "********";

// The configuration as indented JSON followed by a newline: members in the
// record's order, durations as integer nanoseconds, "dns_max_inflight" left
// out when it is not set, "cluster" without a [cluster] table and "plugins"
// when there are no option tables, secret option values masked at any depth.
// Fails for values JSON cannot hold (non-finite numbers).
Result<std::string> DumpConfig(const config::Config& cfg);

}  // namespace keyferry::cmd
