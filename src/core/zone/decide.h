// What a zone step decides from what it observed: whether the fetched key set
// can be acted on, which request to hand to the plugin, how long to wait
// after an update. Pure functions: no DNS, plugin, store or logging.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "core/resolver/client.h"
#include "dns/dnssec.h"
#include "dns/records.h"
#include "plugin/plugin.h"
#include "status/status.h"

namespace keyferry::zone {

// The wait after an in-progress result that asks for none.
inline constexpr Duration kDefaultInProgressWait = std::chrono::seconds(30);

enum class KeySetVerdict {
  kUsable,
  kSentinel,        // the zone asks for DNSSEC removal, which is not supported
  kEmpty,           // nothing published, nothing to do
  kCDNSKEYMissing,  // the plugin needs DNSKEY data that a CDS-only record lacks
};

// The checks in the order they are reported: sentinel, empty set, then a
// record without its public key when the plugin requires CDNSKEY.
KeySetVerdict CheckKeySet(const resolver::FetchResult& fetched, bool requires_cdnskey);

// The request that resumes the stored operation; none unless one is in
// progress. It carries the stored raw state, an empty map when none was kept.
std::optional<plugin::UpdateRequest> ContinuationRequest(
    const std::string& zone, const std::optional<status::ZoneState>& state);

// The request that brings the served DS set to the desired keys; none when
// they are aligned.
std::optional<plugin::UpdateRequest> AlignmentRequest(const std::string& zone,
                                                      const std::vector<dns::DSRecord>& current,
                                                      const std::vector<model::KeyRecord>& desired);

// Whether the DS set a change leaves at the parent keeps the chain of trust:
// every algorithm in it has at least one DS record naming a signing key of
// that algorithm. A DS whose key is not published yet (the new DS of a
// double-DS rollover) is fine as long as its algorithm has another.
struct ChainVerdict {
  bool Keeps = true;
  std::vector<uint8_t> UnsignedAlgorithms;  // ascending
  std::vector<uint16_t> Tags;               // of the resulting set's DS of those algorithms
};

// The DS set the parent serves after the request: the current set without
// ToRemove, with ToAdd, as comparison keys (dns::NormKeyRecord), in that
// order and without duplicates.
std::vector<model::KeyRecord> ResultingDSSet(const std::vector<dns::DSRecord>& current,
                                             const plugin::UpdateRequest& request);
ChainVerdict CheckChain(const std::vector<model::KeyRecord>& resulting,
                        const std::vector<dns::SigningKey>& signing);

// f of each item, joined by commas; "none" for no item. For the lists of
// log records and reports.
template <class T, class F>
std::string JoinOrNone(const std::vector<T>& items, F f) {
  if (items.empty()) return "none";
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += f(item);
  }
  return out;
}

// The number of nameserver addresses strict checks ask; a zone with more is
// refused, since every address must agree.
inline constexpr size_t kMaxNameserverAddresses = 16;

// What the strict checks make of the answers of a zone's nameservers.
struct NameserverVerdict {
  enum Kind {
    kConfirmed,       // all validated, all alike, and alike the resolver's view
    kFailed,          // some server failed: Details names each with its error
    kDisagree,        // all validated, not all alike: Details gives each server's sets
    kResolverDiffers  // all alike, but the desired key set differs from the resolver's
  };
  Kind Verdict = kConfirmed;
  std::vector<std::string> Details;  // "NAME@ADDRESS: what"
  std::string Nameservers;           // the agreed sets (kResolverDiffers)
  std::string Resolver;              // the resolver's desired keys (kResolverDiffers)
  // The desired key set of the agreed sets, whenever all servers validated
  // and agree (kConfirmed, kResolverDiffers).
  std::optional<resolver::FetchResult> Agreed;
};

// The CDS and CDNSKEY sets in short: "CDS 2371/ECDSAP256SHA256/SHA256/3490a680
// CDNSKEY 2371/ECDSAP256SHA256", "none" for an empty set.
std::string DescribeServerKeys(const dns::ServerKeys& keys);

// One result per server, in the order of servers. The desired key set of the
// agreed sets is built as for the resolver's answers (pairing, sentinel)
// and compared with the resolver's as a set.
NameserverVerdict CheckNameservers(const std::string& zone,
                                   const std::vector<resolver::Nameserver>& servers,
                                   const std::vector<Result<dns::ServerKeys>>& answers,
                                   const resolver::FetchResult& resolver);

// What the parent's servers serve of the DS set a change left.
struct PublicationVerdict {
  // Every server answered with exactly the expected set (and there was one
  // at least).
  bool Published = false;
  // The others: "NAME@ADDRESS: DS ..." with what it serves, or
  // "NAME@ADDRESS: error".
  std::vector<std::string> Lagging;
};

// The DS set in short, as DescribeServerKeys gives CDS: "DS
// 2371/ECDSAP256SHA256/SHA256/3490a680,...", "DS none" for an empty set.
std::string DescribeDSSet(const std::vector<dns::DSRecord>& set);

// Whether a server serves the expected set: both as sets of comparison keys
// (dns::KeyRecordFromDS, dns::NormKeyRecord), so that TTL, order,
// repeats and the letter case of digests do not count.
bool SameDSSet(const std::vector<model::KeyRecord>& expected,
               const std::vector<dns::DSRecord>& served);

// One answer per server, in the order of servers.
PublicationVerdict CheckPublication(const std::vector<model::KeyRecord>& expected,
                                    const std::vector<resolver::Nameserver>& servers,
                                    const std::vector<Result<std::vector<dns::DSRecord>>>& answers);

// The wait after an update the plugin accepted: the check interval once the
// operation is done; while it goes on, the plugin's wait, or
// kDefaultInProgressWait when it asks for none.
Duration WaitAfterUpdate(const plugin::UpdateResult& result, Duration check_interval);

}  // namespace keyferry::zone
