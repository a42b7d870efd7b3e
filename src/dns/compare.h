// DS set comparison: which DS records the parent must add and remove so that
// it serves the desired key set. Pure functions.
#pragma once

#include <cstddef>
#include <unordered_set>
#include <vector>

#include "dns/records.h"
#include "model/key_record.h"

namespace keyferry::dns {

using model::KeyRecord;

// The comparison key of a DS record: tag, algorithm, digest type and the
// digest in upper case; no optional fields.
KeyRecord KeyRecordFromDS(const dns::DSRecord& ds);
// The comparison key of a KeyRecord (its Flags, Protocol and PublicKey dropped).
KeyRecord NormKeyRecord(const KeyRecord& r);

// Hashes the fields of a comparison key; sets of comparison keys use it.
struct KeyHash {
  size_t operator()(const KeyRecord& k) const;
};
using KeySet = std::unordered_set<KeyRecord, KeyHash>;

struct DSDelta {
  // Desired records the parent lacks, unchanged, in desired order.
  std::vector<KeyRecord> ToAdd;
  // Comparison keys of served records no longer desired, in served order.
  std::vector<KeyRecord> ToRemove;
};

// Compares the current DS set with the desired key set. Nothing is
// de-duplicated; membership goes through hash sets, so the cost is linear.
DSDelta CompareDS(const std::vector<dns::DSRecord>& current, const std::vector<KeyRecord>& desired);

// Whether two servers' answers hold the same set, record data compared as
// DNS compares a set: the TTL, the order, repeats and the letter case of the
// owner name and of a hexadecimal digest do not count. A CDNSKEY public key
// is compared as its base64 text, which writes given bytes one way only.
bool SameCDSSet(const std::vector<DSRecord>& a, const std::vector<DSRecord>& b);
bool SameCDNSKEYSet(const std::vector<CDNSKEYRecord>& a, const std::vector<CDNSKEYRecord>& b);

}  // namespace keyferry::dns
