// Settings of an rfc2136 group: where its UPDATEs go and how they are signed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/duration.h"

namespace keyferry::plugin::rfc2136 {

inline constexpr const char* kPluginName = "rfc2136";
// The connect and exchange time limits when the group sets no timeout.
inline constexpr Duration kDefaultExchangeTimeout = std::chrono::seconds(2);

enum class authMode : int { kNone = 0, kTSIG = 1 };
const char* authModeName(authMode m);

struct tsigConfig {
  std::string keyName;    // fully qualified
  std::string algorithm;  // fully qualified, letter case as configured
  std::string secret;     // base64; never logged
};

struct authConfig {
  authMode mode = authMode::kNone;
  std::optional<tsigConfig> tsig;
};

// The transport of every exchange of a group: TCP, one connection each.
struct transportConfig {
  Duration timeout{0};  // zero: kDefaultExchangeTimeout for connect and for exchange
};

}  // namespace keyferry::plugin::rfc2136
