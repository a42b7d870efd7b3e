// Durations: signed 64-bit nanosecond counts, with their text form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keyferry {

using Duration = std::chrono::nanoseconds;

// Parses an optional sign followed by one or more groups of a decimal number
// and a unit (ns, us, µs, ms, s, m, h), such as 5s, 1m30s or 1.5h; the text
// "0" alone is zero.
Result<Duration> ParseDuration(std::string_view text);

// Largest unit first: 12h0m0s, 1m30s, 1.5s, 150ms, 1.5µs, 20ns, 0s.
std::string FormatDuration(Duration d);

}  // namespace keyferry
