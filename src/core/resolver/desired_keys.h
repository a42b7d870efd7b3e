// The desired key set of a zone: its CDNSKEY and CDS records paired by key
// tag, and the sentinel that asks for DNSSEC removal. The FetchZoneKeys of
// DNSClient runs these steps; they are public for tests.
#pragma once

#include <vector>

#include "base/error.h"
#include "core/resolver/client.h"
#include "dns/records.h"
#include "model/key_record.h"

namespace keyferry::resolver {

// One KeyRecord per CDNSKEY record, in order: key tag computed from the
// record, its algorithm, flags, protocol and public key; no digest yet.
std::vector<model::KeyRecord> buildFromCDNSKEY(const std::vector<CDNSKEYRecord>& records);
// One KeyRecord per CDS record, in order: tag, algorithm, digest type, digest.
std::vector<model::KeyRecord> buildFromCDS(const std::vector<DSRecord>& records);
// Pairs each CDNSKEY-derived record with the CDS record of the same key tag
// (the last one when several share it), in CDNSKEY order.
Result<std::vector<model::KeyRecord>> mergeKeyRecords(
    const std::vector<model::KeyRecord>& from_cdnskey,
    const std::vector<model::KeyRecord>& from_cds);
// Whether any record has algorithm 0 (the RFC 8078 removal request).
bool hasSentinel(const std::vector<CDNSKEYRecord>& cdnskey, const std::vector<DSRecord>& cds);
RemovalRequest ClassifyRemoval(const std::vector<CDNSKEYRecord>& cdnskey,
                               const std::vector<DSRecord>& cds);
// The desired key set from the answers to both queries: the CDNSKEY query's
// error first, then the CDS query's, then the sentinel, then the pairing.
Result<FetchResult> desiredKeySet(const std::string& zone,
                                  const Result<std::vector<CDNSKEYRecord>>& cdnskey,
                                  const Result<std::vector<DSRecord>>& cds);

}  // namespace keyferry::resolver
