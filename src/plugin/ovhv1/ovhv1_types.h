// The registrar API's JSON records and their codecs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timestamp.h"

namespace keyferry::plugin::ovhv1 {

inline constexpr const char* kPluginName = "ovh-v1";

struct ovhMe {
  std::string Nichandle;
};

struct ovhKey {
  int64_t ID = 0;
  int64_t Algorithm = 0;
  int64_t Flags = 0;
  std::string PublicKey;
  int64_t Tag = 0;
  std::string Status;

  bool operator==(const ovhKey&) const = default;
};

struct ovhTask {
  int64_t ID = 0;
  std::string Function;
  std::string Status;
  std::optional<Timestamp> TodoDate;
  bool CanAccelerate = false;
  bool CanCancel = false;
  bool CanRelaunch = false;
};

struct ovhDSPayload {
  std::vector<ovhKey> Keys;
};

// Decoders fill the record from a reply body; members not listed are
// ignored and member names match without regard to letter case.
Status DecodeJSON(std::string_view body, ovhMe& out);
Status DecodeJSON(std::string_view body, ovhKey& out);
Status DecodeJSON(std::string_view body, ovhTask& out);
Status DecodeJSON(std::string_view body, std::vector<int64_t>& out);
Status DecodeJSON(std::string_view body, int64_t& out);

// Compact JSON, members in record order; "id" left out when 0 and "status"
// when empty.
std::string EncodeJSON(const ovhKey& k);
std::string EncodeJSON(const ovhDSPayload& p);

}  // namespace keyferry::plugin::ovhv1
