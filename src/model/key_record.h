// The DS record as the core and the provider plugins exchange it: what a
// zone wants at its parent (built from CDS/CDNSKEY) and what the parent
// serves. Plain data; the DNS library converts wire records to and from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace keyferry::model {

// One DS record, desired or current. The DNSKEY fields are present when the
// record was derived from a CDNSKEY record.
struct KeyRecord {
  uint16_t Tag = 0;
  uint8_t Algorithm = 0;
  uint8_t DigestType = 0;
  std::string Digest{};
  std::optional<uint16_t> Flags{};
  std::optional<uint8_t> Protocol{};
  std::optional<std::string> PublicKey{};

  bool operator==(const KeyRecord&) const = default;
};

}  // namespace keyferry::model
