/*
 * Turns a zone's CDNSKEY and CDS answers into one list of key records, or reports a removal
 * request or an error. Control enters at desiredKeySet, which unwraps both query results and looks
 * for algorithm 0 before it builds anything. Otherwise each record type becomes a partial
 * KeyRecord list, and mergeKeyRecords joins the two by key tag. The functions share no state and
 * work only on their arguments.
 */
#include "core/resolver/desired_keys.h"

#include <unordered_map>

#include "core/resolver/client.h"
#include "dns/wire.h"

namespace keyferry::resolver {

using dns::Base64Decode;
using dns::KeyTag;

// DigestType and Digest keep their defaults here; mergeKeyRecords fills them from the CDS side.
std::vector<model::KeyRecord> buildFromCDNSKEY(const std::vector<CDNSKEYRecord>& records) {
  std::vector<model::KeyRecord> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    // The text comes from our own decoder and is always valid base64; were
    // it not, the tag is computed over an empty key.
    const auto key = Base64Decode(r.PublicKey).value_or(std::vector<uint8_t>{});
    model::KeyRecord k;
    k.Tag = KeyTag(r.Flags, r.Protocol, r.Algorithm, key);
    k.Algorithm = r.Algorithm;
    k.Flags = r.Flags;
    k.Protocol = r.Protocol;
    k.PublicKey = r.PublicKey;
    out.push_back(std::move(k));
  }
  return out;
}

std::vector<model::KeyRecord> buildFromCDS(const std::vector<DSRecord>& records) {
  std::vector<model::KeyRecord> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    model::KeyRecord k;
    k.Tag = r.KeyTag;
    k.Algorithm = r.Algorithm;
    k.DigestType = r.DigestType;
    k.Digest = r.Digest;
    out.push_back(std::move(k));
  }
  return out;
}

Result<std::vector<model::KeyRecord>> mergeKeyRecords(
    const std::vector<model::KeyRecord>& from_cdnskey,
    const std::vector<model::KeyRecord>& from_cds) {
  // When tags are distinct, equal sizes plus a match for every CDNSKEY record below also mean that
  // no CDS record is left unpaired.
  if (from_cdnskey.size() != from_cds.size()) {
    return Failf(ErrorKind::kFailedPrecondition,
                 "CDNSKEY has {} entries but CDS has {} distinct keytags", from_cdnskey.size(),
                 from_cds.size());
  }
  std::vector<model::KeyRecord> out;
  if (from_cdnskey.empty()) return out;
  // The map points into from_cds, so that vector must stay unchanged until the loop below ends.
  std::unordered_map<uint16_t, const model::KeyRecord*> by_tag;
  for (const auto& r : from_cds) by_tag[r.Tag] = &r;  // the last of a tag wins
  out.reserve(from_cdnskey.size());
  for (const auto& k : from_cdnskey) {
    const auto it = by_tag.find(k.Tag);
    if (it == by_tag.end()) {
      return Failf(ErrorKind::kFailedPrecondition, "CDNSKEY keytag {} has no matching CDS record",
                   k.Tag);
    }
    model::KeyRecord merged = k;
    merged.DigestType = it->second->DigestType;
    merged.Digest = it->second->Digest;
    out.push_back(std::move(merged));
  }
  return out;
}

bool hasSentinel(const std::vector<CDNSKEYRecord>& cdnskey, const std::vector<DSRecord>& cds) {
  for (const auto& r : cdnskey) {
    if (r.Algorithm == 0) return true;
  }
  for (const auto& r : cds) {
    if (r.Algorithm == 0) return true;
  }
  return false;
}

RemovalRequest ClassifyRemoval(const std::vector<CDNSKEYRecord>& cdnskey,
                               const std::vector<DSRecord>& cds) {
  // This must come first: with both sets empty, the two checks below would pass and yield kRemove.
  if (!hasSentinel(cdnskey, cds)) return RemovalRequest::kNone;
  const auto sentinel_cds = [](const DSRecord& r) {
    return r.KeyTag == 0 && r.Algorithm == 0 && r.DigestType == 0 && r.Digest == "00";
  };
  const auto sentinel_cdnskey = [](const CDNSKEYRecord& r) {
    return r.Flags == 0 && r.Protocol == 3 && r.Algorithm == 0 && r.PublicKey == "AA==";
  };
  // A type not published asks nothing; one published must be the sentinel
  // and nothing else.
  const bool cds_ok = cds.empty() || (cds.size() == 1 && sentinel_cds(cds.front()));
  // For example, a lone CDS 0 0 0 00 with no CDNSKEY gives kRemove, while the same record beside a
  // second CDS record makes cds_ok false and gives kInvalid.
  const bool cdnskey_ok =
      cdnskey.empty() || (cdnskey.size() == 1 && sentinel_cdnskey(cdnskey.front()));
  return cds_ok && cdnskey_ok ? RemovalRequest::kRemove : RemovalRequest::kInvalid;
}

Result<FetchResult> desiredKeySet(const std::string& zone,
                                  const Result<std::vector<CDNSKEYRecord>>& cdnskey,
                                  const Result<std::vector<DSRecord>>& cds) {
  if (!cdnskey) return WrapFail("querying CDNSKEY", cdnskey.error());
  if (!cds) return WrapFail("querying CDS", cds.error());
  // Tested before pairing, since a sentinel in CDS alone would fail the merge with 0 entries
  // against 1. A malformed sentinel also returns success with no keys, so callers must read
  // removal before acting on sentinel.
  if (hasSentinel(*cdnskey, *cds)) return FetchResult{{}, true, ClassifyRemoval(*cdnskey, *cds)};
  auto merged = mergeKeyRecords(buildFromCDNSKEY(*cdnskey), buildFromCDS(*cds));
  if (!merged) {
    return WrapFail(fmt::format("incoherent CDNSKEY/CDS records for zone {}", zone),
                    merged.error());
  }
  // Two empty answers also arrive here, giving an empty key set without the sentinel; inception
  // stays unset.
  return FetchResult{std::move(*merged), false};
}

}  // namespace keyferry::resolver
