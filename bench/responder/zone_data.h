// Signed, aligned DNSSEC data for the benchmark zones, kept in memory as
// ready-made answer sections.
//
// Every zone z<NNNNN>.<suffix> has one combined signing key (flags 257,
// ECDSA P-256 SHA-256). Its CDNSKEY is that key, its CDS is the SHA-256 DS of
// that key, and the parent serves exactly that DS: every zone is aligned. The
// zone's DNSKEY, CDS and CDNSKEY sets are signed by the zone's key, its DS set
// by the key of the parent <suffix>, so a DNSSEC-aware client (dnssec-cds)
// can check them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace keyferry::bench {

inline constexpr uint16_t kTypeDS = 43;
inline constexpr uint16_t kTypeDNSKEY = 48;
inline constexpr uint16_t kTypeCDS = 59;
inline constexpr uint16_t kTypeCDNSKEY = 60;
inline constexpr uint32_t kRecordTTL = 3600;

struct ZoneDataOptions {
  size_t zones = 1000;
  std::string suffix = "bench.";  // the parent zone, fully qualified
  std::time_t inception = 0;      // RRSIG inception; expiration is 30 days later
  unsigned threads = 1;           // key generation and signing run on this many threads
  // When set, the parent serves the DS of another key: every zone is then
  // misaligned by one record to add and one to remove.
  bool misaligned = false;
};

// The answer section of one query type, without and with DNSSEC records.
struct Answer {
  uint16_t count[2] = {0, 0};    // [dnssec_ok]
  std::vector<uint8_t> wire[2];  // owners compressed to the question name at offset 12
};

struct Zone {
  std::string name;  // presentation form, fully qualified
  Answer dnskey, cds, cdnskey, ds;
  std::string ds_text;  // the parent's DS set as a zone-file line (a dsset- file's content)

  // The answer for the type, or nothing for another type.
  const Answer* For(uint16_t type) const;
};

class ZoneData {
 public:
  static Result<ZoneData> Generate(const ZoneDataOptions& opts);

  const std::vector<Zone>& zones() const { return zones_; }
  // The zone whose name is the given wire-format name in lower case.
  const Zone* Find(std::string_view lower_wire_name) const;
  // Whether the wire-format name in lower case is the parent's own name.
  bool IsParent(std::string_view lower_wire_name) const { return lower_wire_name == parent_wire_; }

 private:
  std::vector<Zone> zones_;
  std::unordered_map<std::string, size_t> index_;  // lower-case wire name -> zones_ index
  std::string parent_wire_;
};

// The name of zone i (1-based) of n: z00001.bench. and so on, with at least
// five digits and more when n needs them.
std::string ZoneName(size_t i, size_t n, std::string_view suffix);

}  // namespace keyferry::bench
