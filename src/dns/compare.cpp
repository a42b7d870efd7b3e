/*
 * Reduces records to comparison keys and answers by set membership: which DS records to add or
 * remove, and whether two CDS or CDNSKEY answers agree. Both sides of a DS comparison must be
 * normalised alike, since lookups need equal keys.
 */
#include "dns/compare.h"

#include <functional>
#include <set>
#include <string>
#include <tuple>

#include "base/text.h"

namespace keyferry::dns {

KeyRecord KeyRecordFromDS(const dns::DSRecord& ds) {
  KeyRecord k;
  k.Tag = ds.KeyTag;
  k.Algorithm = ds.Algorithm;
  k.DigestType = ds.DigestType;
  // Without one letter case, a served "ab12" and a desired "AB12" would give both an addition and
  // a removal.
  k.Digest = ToUpper(ds.Digest);
  return k;
}

KeyRecord NormKeyRecord(const KeyRecord& r) {
  KeyRecord k;
  k.Tag = r.Tag;
  k.Algorithm = r.Algorithm;
  k.DigestType = r.DigestType;
  k.Digest = ToUpper(r.Digest);
  return k;
}

size_t KeyHash::operator()(const KeyRecord& k) const {
  // Shifts keep the fields apart: tag 1, algorithm 8, digest type 2 pack to 0x10802.
  const size_t numbers = (size_t{k.Tag} << 16) | (size_t{k.Algorithm} << 8) | k.DigestType;
  return std::hash<std::string>{}(k.Digest) ^ (std::hash<size_t>{}(numbers)*0x9e3779b97f4a7c15ULL);
}

DSDelta CompareDS(const std::vector<dns::DSRecord>& current,
                  const std::vector<KeyRecord>& desired) {
  KeySet current_keys;
  current_keys.reserve(current.size());
  for (const auto& ds : current) current_keys.insert(KeyRecordFromDS(ds));

  DSDelta delta;
  KeySet desired_keys;
  desired_keys.reserve(desired.size());
  for (const auto& r : desired) {
    KeyRecord key = NormKeyRecord(r);
    // Pushes r, not key, which lacks the flags and public key.
    if (!current_keys.contains(key)) delta.ToAdd.push_back(r);
    desired_keys.insert(std::move(key));
  }
  // Needs desired_keys complete; if desired is empty, every current record is listed for removal.
  for (const auto& ds : current) {
    KeyRecord key = KeyRecordFromDS(ds);
    if (!desired_keys.contains(key)) delta.ToRemove.push_back(std::move(key));
  }
  return delta;
}

bool SameCDSSet(const std::vector<DSRecord>& a, const std::vector<DSRecord>& b) {
  KeySet x, y;
  for (const auto& r : a) x.insert(KeyRecordFromDS(r));
  for (const auto& r : b) y.insert(KeyRecordFromDS(r));
  return x == y;
}

bool SameCDNSKEYSet(const std::vector<CDNSKEYRecord>& a, const std::vector<CDNSKEYRecord>& b) {
  const auto key = [](const CDNSKEYRecord& r) {
    return std::make_tuple(r.Flags, r.Protocol, r.Algorithm, r.PublicKey);
  };
  std::set<decltype(key(CDNSKEYRecord{}))> x, y;
  for (const auto& r : a) x.insert(key(r));
  for (const auto& r : b) y.insert(key(r));
  // Two empty answers are equal; {A, A, B} equals {B, A}.
  return x == y;
}

}  // namespace keyferry::dns
