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
// The value of a key when it is text; "" when it is missing or of another kind.
std::string TextOption(const ValueMap& options, const std::string& key);
// Whether the key is there with a value other than null.
bool HasOption(const ValueMap& options, const std::string& key);
// A duration option, written as duration text; numbers are refused.
Result<Duration> ParseDurationOption(const std::optional<ValueMap>& options, const std::string& key,
                                     Duration def);

}  // namespace keyferry::plugin
