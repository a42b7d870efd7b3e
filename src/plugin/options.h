// Typed readers for plugin option tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"

namespace keyferry::plugin {

// An integer option: integers as they are, floats truncated toward zero,
// text as strict decimal with an optional sign. Absent or null gives the
// default.
Result<int64_t> ParseIntOption(const std::optional<ValueMap>& options, const std::string& key,
                               int64_t def);
// A duration option, written as duration text; numbers are refused.
Result<Duration> ParseDurationOption(const std::optional<ValueMap>& options, const std::string& key,
                                     Duration def);

}  // namespace keyferry::plugin
