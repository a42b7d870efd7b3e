/*
 * Turns DNS answers already fetched, saved zone state and plugin results into verdicts, plugin
 * requests, waits and log text. The functions do no I/O and share no state, so a result depends on
 * the arguments alone. A request from AlignmentRequest can go to ResultingDSSet, whose result has
 * the form that CheckChain and CheckPublication take.
 */
#include "core/zone/decide.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "base/text.h"
#include "core/resolver/desired_keys.h"
#include "dns/compare.h"
#include "dns/mnemonics.h"

namespace keyferry::zone {

// The order of the checks decides the verdict: a sentinel wins whatever keys came with it, and an
// empty set must be caught before any_of, which finds nothing in it and would let it through as
// usable.
KeySetVerdict CheckKeySet(const resolver::FetchResult& fetched, bool requires_cdnskey) {
  if (fetched.sentinel) return KeySetVerdict::kSentinel;
  if (fetched.keys.empty()) return KeySetVerdict::kEmpty;
  if (requires_cdnskey && std::any_of(fetched.keys.begin(), fetched.keys.end(),
                                      [](const model::KeyRecord& k) { return !k.PublicKey; })) {
    return KeySetVerdict::kCDNSKEYMissing;
  }
  return KeySetVerdict::kUsable;
}

// Only a saved state still in progress gives a request. It carries the saved Raw back, or an empty
// map when there is none, and no diff is computed: ToAdd and ToRemove are left as they were
// constructed.
std::optional<plugin::UpdateRequest> ContinuationRequest(
    const std::string& zone, const std::optional<status::ZoneState>& state) {
  if (!state || !state->InProgress) return std::nullopt;
  plugin::UpdateRequest req;
  req.Zone = zone;
  req.Raw = state->Raw ? *state->Raw : ValueMap{};
  return req;
}

std::optional<plugin::UpdateRequest> AlignmentRequest(
    const std::string& zone, const std::vector<dns::DSRecord>& current,
    const std::vector<model::KeyRecord>& desired) {
  auto diff = dns::CompareDS(current, desired);
  if (diff.ToAdd.empty() && diff.ToRemove.empty()) return std::nullopt;
  plugin::UpdateRequest req;
  req.Zone = zone;
  req.ToAdd = std::move(diff.ToAdd);
  req.ToRemove = std::move(diff.ToRemove);
  return req;
}

// Applies the request to the current set without asking the parent: current {A, B} with A to
// remove and C to add gives {B, C}. Current records come first, and a duplicate keeps its first
// place.
std::vector<model::KeyRecord> ResultingDSSet(const std::vector<dns::DSRecord>& current,
                                             const plugin::UpdateRequest& request) {
  dns::KeySet removed;
  for (const auto& r : request.ToRemove) removed.insert(dns::NormKeyRecord(r));
  dns::KeySet seen;
  std::vector<model::KeyRecord> out;
  const auto keep = [&](model::KeyRecord k) {
    // The removed test must come first: a key refused there is not entered in seen, so that ToAdd
    // can still bring it back below.
    if (!removed.contains(k) && seen.insert(k).second) out.push_back(std::move(k));
  };
  for (const auto& ds : current) keep(dns::KeyRecordFromDS(ds));
  for (const auto& r : request.ToAdd) {
    auto k = dns::NormKeyRecord(r);
    removed.erase(k);  // asked for again: it stays
    keep(std::move(k));
  }
  return out;
}

// Judges by algorithm, not by record: one DS that matches a signing key covers the others of its
// algorithm. With DS tags 1 and 2 of algorithm 13 and tag 3 of algorithm 8, and only tag 1
// matching, UnsignedAlgorithms is {8}, Tags is {3} and Keeps is false. An empty set leaves no
// algorithm uncovered, so Keeps is true.
ChainVerdict CheckChain(const std::vector<model::KeyRecord>& resulting,
                        const std::vector<dns::SigningKey>& signing) {
  const auto names_signing_key = [&](const model::KeyRecord& ds) {
    return std::any_of(signing.begin(), signing.end(), [&](const dns::SigningKey& key) {
      if (key.Tag != ds.Tag || key.Algorithm != ds.Algorithm) return false;
      // A key that has no digest of the record's type counts as no match.
      const auto it = key.Digests.find(ds.DigestType);
      return it != key.Digests.end() && EqualFold(it->second, ds.Digest);
    });
  };
  std::set<uint8_t> algorithms, signed_algorithms;
  for (const auto& ds : resulting) {
    algorithms.insert(ds.Algorithm);
    if (names_signing_key(ds)) signed_algorithms.insert(ds.Algorithm);
  }
  ChainVerdict v;
  for (uint8_t alg : algorithms) {
    if (!signed_algorithms.contains(alg)) v.UnsignedAlgorithms.push_back(alg);
  }
  // One entry per record, so a tag with two digest types is listed twice.
  for (const auto& ds : resulting) {
    if (!signed_algorithms.contains(ds.Algorithm)) v.Tags.push_back(ds.Tag);
  }
  v.Keeps = v.UnsignedAlgorithms.empty();
  return v;
}

Duration WaitAfterUpdate(const plugin::UpdateResult& result, Duration check_interval) {
  if (!result.InProgress) return check_interval;
  // A zero or negative NextWait falls back to the default, so an unfinished update is not polled
  // in a tight loop.
  return result.NextWait > Duration::zero() ? result.NextWait : kDefaultInProgressWait;
}

namespace {

// Takes copies because it sorts them. Sorting puts equal records side by side for unique, so order
// and duplicates do not count; a field added to the record's comparison belongs in less too.
bool sameKeys(std::vector<model::KeyRecord> a, std::vector<model::KeyRecord> b) {
  const auto less = [](const model::KeyRecord& x, const model::KeyRecord& y) {
    return std::tie(x.Tag, x.Algorithm, x.DigestType, x.Digest, x.Flags, x.Protocol, x.PublicKey) <
           std::tie(y.Tag, y.Algorithm, y.DigestType, y.Digest, y.Flags, y.Protocol, y.PublicKey);
  };
  std::sort(a.begin(), a.end(), less);
  a.erase(std::unique(a.begin(), a.end()), a.end());
  std::sort(b.begin(), b.end(), less);
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return a == b;
}

// "2371/ECDSAP256SHA256/SHA256/3490a680": the digest's first 8 digits.
std::string describeDS(const dns::DSRecord& r) {
  return fmt::format("{}/{}/{}/{}", r.KeyTag, dns::algoString(r.Algorithm),
                     dns::digestTypeString(r.DigestType), r.Digest.substr(0, 8));
}

}  // namespace

std::string DescribeServerKeys(const dns::ServerKeys& keys) {
  const std::string cds = JoinOrNone(keys.CDS, describeDS);
  const std::string cdnskey =
      JoinOrNone(resolver::buildFromCDNSKEY(keys.CDNSKEY), [](const model::KeyRecord& k) {
        return fmt::format("{}/{}", k.Tag, dns::algoString(k.Algorithm));
      });
  return fmt::format("CDS {} CDNSKEY {}", cds, cdnskey);
}

// Checks in stages, each relying on the one before: every server answered, all answers are equal,
// and the resolver agrees with them. answers[i] belongs to servers[i], so servers must be at least
// as long as answers.
NameserverVerdict CheckNameservers(const std::string& zone,
                                   const std::vector<resolver::Nameserver>& servers,
                                   const std::vector<Result<dns::ServerKeys>>& answers,
                                   const resolver::FetchResult& resolver) {
  NameserverVerdict v;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i]) {
      v.Verdict = NameserverVerdict::kFailed;
      v.Details.push_back(fmt::format("{}: {}", servers[i].Label(), answers[i].error().message()));
    }
  }
  // Past this point every answer holds a value and there is at least one, which the dereferences
  // and front() below need.
  if (v.Verdict == NameserverVerdict::kFailed || answers.empty()) return v;
  const bool alike = std::all_of(answers.begin(), answers.end(),
                                 [&](const auto& a) { return *a == *answers.front(); });
  if (!alike) {
    v.Verdict = NameserverVerdict::kDisagree;
    for (size_t i = 0; i < answers.size(); ++i) {
      v.Details.push_back(
          fmt::format("{}: {}", servers[i].Label(), DescribeServerKeys(*answers[i])));
    }
    return v;
  }
  const dns::ServerKeys& agreed = *answers.front();
  auto desired = resolver::desiredKeySet(zone, agreed.CDNSKEY, agreed.CDS);
  // Set even when the resolver turns out to differ. If no desired set can be built, Agreed is left
  // alone and the verdict is kResolverDiffers.
  if (desired) v.Agreed = *desired;
  const bool same =
      desired && desired->sentinel == resolver.sentinel && sameKeys(desired->keys, resolver.keys);
  if (!same) {
    v.Verdict = NameserverVerdict::kResolverDiffers;
    v.Nameservers = DescribeServerKeys(agreed);
    v.Resolver =
        resolver.sentinel ? "sentinel" : JoinOrNone(resolver.keys, [](const model::KeyRecord& k) {
          return fmt::format("{}/{}/{}/{}", k.Tag, dns::algoString(k.Algorithm),
                             dns::digestTypeString(k.DigestType), k.Digest.substr(0, 8));
        });
  }
  return v;
}

std::string DescribeDSSet(const std::vector<dns::DSRecord>& set) {
  return "DS " + JoinOrNone(set, describeDS);
}

// Both sides are normalised into sets, so order and repeats do not matter, but one missing or
// extra record makes them differ.
bool SameDSSet(const std::vector<model::KeyRecord>& expected,
               const std::vector<dns::DSRecord>& served) {
  dns::KeySet want, got;
  for (const auto& k : expected) want.insert(dns::NormKeyRecord(k));
  for (const auto& ds : served) got.insert(dns::KeyRecordFromDS(ds));
  return want == got;
}

// A server that failed to answer lags just like one serving another set: of three servers, one
// failing and one behind give two Lagging entries.
PublicationVerdict CheckPublication(
    const std::vector<model::KeyRecord>& expected, const std::vector<resolver::Nameserver>& servers,
    const std::vector<Result<std::vector<dns::DSRecord>>>& answers) {
  PublicationVerdict v;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (!answers[i]) {
      v.Lagging.push_back(fmt::format("{}: {}", servers[i].Label(), answers[i].error().message()));
    } else if (!SameDSSet(expected, *answers[i])) {
      v.Lagging.push_back(fmt::format("{}: {}", servers[i].Label(), DescribeDSSet(*answers[i])));
    }
  }
  // With no answers Lagging is empty too, so that case is ruled out separately.
  v.Published = !answers.empty() && v.Lagging.empty();
  return v;
}

}  // namespace keyferry::zone
