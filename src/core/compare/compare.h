// DS set comparison: which DS records the parent must add and remove so that
// it serves the desired key set. Pure functions.
#pragma once

#include <cstddef>
#include <unordered_set>
#include <variant>
#include <vector>

#include "core/dns/records.h"
#include "plugin/plugin.h"

namespace keyferry::compare {

using plugin::KeyRecord;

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

// The records of type T among rrs, in their order. Records of other types are
// skipped, also those with the same fields (a CDS record is not a DS record).
template <class T>
std::vector<T> ExtractRR(const std::vector<dns::RR>& rrs) {
  std::vector<T> out;
  for (const auto& rr : rrs) {
    if (const T* r = std::get_if<T>(&rr)) out.push_back(*r);
  }
  return out;
}

}  // namespace keyferry::compare
