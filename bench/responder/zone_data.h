// Signed, aligned DNSSEC data for the benchmark zones, kept in memory as
// ready-made answer sections.
//
// Every zone z<NNNNN>.<suffix> has one combined signing key (flags 257,
// ECDSA P-256 SHA-256). Its CDNSKEY is that key, its CDS is the SHA-256 DS of
// that key, and the parent serves exactly that DS: every zone is aligned. The
// zone's DNSKEY, CDS and CDNSKEY sets are signed by the zone's key, its DS set
// by the key of the parent <suffix>, so a DNSSEC-aware client (dnssec-cds)
// can check them.
//
// A million zones must fit in memory and be ready in minutes: keys are
// generated and sets signed with OpenSSL on every processor, the key tag and
// the DS digest come from libdnssec, and the zones' answers are packed into
// shared blocks (the answer without DNSSEC is the first part of the one with
// it). Zones are found by their number, read from the name, not by a map of
// names. A sample of zones is checked with libdnssec's own validation before
// the data is handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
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

// The answer section of one query type: records, then with DNSSEC their
// signatures, owners compressed to the question name at offset 12.
struct Answer {
  const uint8_t* wire = nullptr;
  uint16_t size[2] = {0, 0};  // [dnssec_ok]: bytes of wire that make the answer
  uint8_t count[2] = {0, 0};  // [dnssec_ok]: records
};

struct Zone {
  Answer dnskey, cds, cdnskey, ds;

  // The answer for the type, or nothing for another type.
  const Answer* For(uint16_t type) const;
};

class ZoneData {
 public:
  static Result<ZoneData> Generate(const ZoneDataOptions& opts);

  size_t size() const { return zones_.size(); }
  // Zone i, 0-based (its name has the number i + 1).
  const Zone& zone(size_t i) const { return zones_[i]; }
  std::string Name(size_t i) const;
  // The parent's DS set of zone i as a zone-file line (a dsset- file's content).
  std::string DSText(size_t i) const;
  // The zone whose name is the given wire-format name in lower case.
  const Zone* Find(std::string_view lower_wire_name) const;
  // Whether the wire-format name in lower case is the parent's own name.
  bool IsParent(std::string_view lower_wire_name) const { return lower_wire_name == parent_wire_; }
  // Bytes held by the answers.
  size_t bytes() const;

 private:
  std::vector<Zone> zones_;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;  // the answers, a block per batch of zones
  std::vector<size_t> block_sizes_;
  std::string suffix_;       // presentation form, fully qualified
  std::string parent_wire_;  // lower-case wire form of the suffix
  size_t width_ = 5;         // digits of a zone's number
};

// The name of zone i (1-based) of n: z00001.bench. and so on, with at least
// five digits and more when n needs them.
std::string ZoneName(size_t i, size_t n, std::string_view suffix);

}  // namespace keyferry::bench
