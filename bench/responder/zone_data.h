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

#include <atomic>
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
  // The first this many zones are misaligned: their parent serves the DS of
  // a previous key, so each needs one record added and one removed, until
  // MoveParent(i) has the parent serve the DS of the zone's own key.
  size_t misaligned = 0;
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
  // A misaligned zone's DS set once its parent has moved to the zone's own
  // key; for an aligned zone, the same as ds.
  Answer ds_moved;

  // The answer for the type, or nothing for another type; moved: whether the
  // parent has moved to the zone's key.
  const Answer* For(uint16_t type, bool moved) const;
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
  // The index of the zone with the given presentation name (any case, final
  // dot optional), or size() when there is none.
  size_t Index(std::string_view name) const;
  // Whether zone i is misaligned (one of the first options.misaligned).
  bool Misaligned(size_t i) const { return i < misaligned_; }
  // A misaligned zone's previous key (the one its parent serves a DS of at
  // first) or its own key, as DNSKEY presentation fields without the owner:
  // "257 3 13 BASE64".
  std::string KeyText(size_t i, bool previous) const;
  // Has the parent of misaligned zone i serve the DS of the zone's own key
  // from now on; any thread may call it while others answer.
  void MoveParent(size_t i) { moved_[i].store(true, std::memory_order_relaxed); }
  bool Moved(const Zone& z) const {
    const auto i = static_cast<size_t>(&z - zones_.data());
    return i < misaligned_ && moved_[i].load(std::memory_order_relaxed);
  }
  // Whether the wire-format name in lower case is the parent's own name.
  bool IsParent(std::string_view lower_wire_name) const { return lower_wire_name == parent_wire_; }
  // Bytes held by the answers.
  size_t bytes() const;

 private:
  std::vector<Zone> zones_;
  size_t misaligned_ = 0;
  std::unique_ptr<std::atomic<bool>[]> moved_;      // per misaligned zone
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
