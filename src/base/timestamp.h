// Wall-clock instants with the zone offset they were taken or read with,
// in RFC 3339 text form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keyferry {

struct Timestamp {
  // Nanoseconds since 0001-01-01T00:00:00Z would overflow int64 for the
  // zero time, so seconds and nanoseconds are kept apart.
  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;
  int32_t offset_seconds = 0;  // east of UTC

  // 0001-01-01T00:00:00Z, the value of a missing or null time.
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  static Timestamp NowLocal();
  bool operator==(const Timestamp&) const = default;
};

// RFC 3339 with up to nine fraction digits, trailing zeros removed, and "Z"
// for a zero offset.
std::string FormatRFC3339(const Timestamp& t);
Result<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace keyferry
