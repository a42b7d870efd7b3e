/*
 * Turns a requested DS or key set into the removals and additions the registry still needs, works
 * out the set that results, and compares two such sets. PlanChange refuses a registry that holds
 * the other kind of data, then walks the held records for removals and the requested ones for
 * additions. Applied replays that change on the same DomainInfo, and SameData tells whether a
 * later reading matches the result. They share sameDS and sameKey, so digest case does not count
 * as a difference, nor does Base64 spelling that decodes to the same bytes.
 */
#include "plugin/epp/epp_change.h"

#include <algorithm>

#include "base/text.h"
#include "dns/dnssec.h"
#include "dns/wire.h"

namespace keyferry::plugin::epp {
namespace {

bool sameDigest(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

bool sameDS(const DSData& a, const DSData& b) {
  return a.key_tag == b.key_tag && a.alg == b.alg && a.digest_type == b.digest_type &&
         sameDigest(a.digest, b.digest);
}

bool sameKey(const KeyData& a, const KeyData& b) {
  if (a.flags != b.flags || a.protocol != b.protocol || a.alg != b.alg) return false;
  const auto ka = dns::Base64Decode(a.pub_key);
  const auto kb = dns::Base64Decode(b.pub_key);
  // Text that fails to decode on either side is compared as it stands, so a held key with
  // unreadable Base64 still equals its own copy.
  return ka && kb ? *ka == *kb : a.pub_key == b.pub_key;
}

DSData dsOf(const KeyRecord& r) {
  return DSData{
      .key_tag = r.Tag, .alg = r.Algorithm, .digest_type = r.DigestType, .digest = r.Digest};
}

// Whether a record to remove (DS fields only) names the key the registry
// holds: the same tag and algorithm, and the digest of its type over the
// key when one is given.
bool names(std::string_view zone, const KeyRecord& r, const KeyData& k) {
  // The request gives only a tag, an algorithm and perhaps a digest, so the tag is computed afresh
  // from the held key. A key that does not decode matches nothing and is not removed.
  const auto pub = dns::Base64Decode(k.pub_key);
  if (!pub || r.Algorithm != k.alg) return false;
  if (dns::KeyTag(k.flags, k.protocol, k.alg, *pub) != r.Tag) return false;
  if (r.Digest.empty()) return true;
  const auto digests = dns::KeyDigests(zone, k.flags, k.protocol, k.alg, *pub);
  const auto it = digests.find(r.DigestType);
  // A digest type that KeyDigests does not produce cannot be checked, so it counts as no match and
  // the key stays.
  return it != digests.end() && sameDigest(it->second, r.Digest);
}

template <class T, class Same>
bool contains(const std::vector<T>& list, const T& v, Same same) {
  return std::any_of(list.begin(), list.end(), [&](const T& x) { return same(x, v); });
}

}  // namespace

Result<SecDNSChange> PlanChange(Interface iface, std::string_view zone, const DomainInfo& current,
                                const UpdateRequest& req) {
  if (iface == Interface::kDS && !current.keys.empty()) {
    return Failf(ErrorKind::kFailedPrecondition,
                 "the registry holds key data for {}, not DS data: set interface = \"key\"", zone);
  }
  if (iface == Interface::kKey && !current.ds.empty()) {
    return Failf(ErrorKind::kFailedPrecondition,
                 "the registry holds DS data for {}, not key data: set interface = \"ds\"", zone);
  }
  SecDNSChange change;
  if (req.RemoveAll) {
    // With nothing held the flag stays false and the change is empty, so no update goes out. ToAdd
    // and ToRemove are not looked at in this case.
    change.remove_all = !current.ds.empty() || !current.keys.empty();
    return change;
  }
  if (iface == Interface::kDS) {
    for (const DSData& held : current.ds) {
      const bool named = std::any_of(req.ToRemove.begin(), req.ToRemove.end(),
                                     [&](const KeyRecord& r) { return sameDS(dsOf(r), held); });
      // The held record is copied, not the requested one, so the removal carries the registry's
      // own spelling.
      if (named && !contains(change.remove_ds, held, sameDS)) change.remove_ds.push_back(held);
    }
    for (const KeyRecord& r : req.ToAdd) {
      if (r.Digest.empty()) {
        return Failf(ErrorKind::kInvalidArgument,
                     "DS data for {} needs the digest of key {} from the child's CDS", zone, r.Tag);
      }
      const DSData d = dsOf(r);
      // The second test drops repeats within the request: the same DS listed twice, once in lower
      // case, is added once.
      if (!contains(current.ds, d, sameDS) && !contains(change.add_ds, d, sameDS)) {
        change.add_ds.push_back(d);
      }
    }
    return change;
  }
  for (const KeyData& held : current.keys) {
    const bool named = std::any_of(req.ToRemove.begin(), req.ToRemove.end(),
                                   [&](const KeyRecord& r) { return names(zone, r, held); });
    if (named && !contains(change.remove_keys, held, sameKey)) change.remove_keys.push_back(held);
  }
  for (const KeyRecord& r : req.ToAdd) {
    // Unlike DS data, key data cannot be built from a digest, so a record that came from CDS alone
    // is refused.
    if (!r.Flags || !r.PublicKey) {
      return Failf(ErrorKind::kInvalidArgument,
                   "key data for {} needs key {} from the child's CDNSKEY", zone, r.Tag);
    }
    const KeyData k{.flags = *r.Flags,
                    .protocol = r.Protocol.value_or(3),
                    .alg = r.Algorithm,
                    .pub_key = *r.PublicKey};
    if (!contains(current.keys, k, sameKey) && !contains(change.add_keys, k, sameKey)) {
      change.add_keys.push_back(k);
    }
  }
  return change;
}

DomainInfo Applied(const DomainInfo& current, const SecDNSChange& change) {
  DomainInfo out = current;
  if (change.remove_all) {
    out.ds.clear();
    out.keys.clear();
  }
  // Removals run before additions, so a record in both lists ends up in the set.
  std::erase_if(out.ds, [&](const DSData& d) { return contains(change.remove_ds, d, sameDS); });
  std::erase_if(out.keys,
                [&](const KeyData& k) { return contains(change.remove_keys, k, sameKey); });
  for (const auto& d : change.add_ds) {
    if (!contains(out.ds, d, sameDS)) out.ds.push_back(d);
  }
  for (const auto& k : change.add_keys) {
    if (!contains(out.keys, k, sameKey)) out.keys.push_back(k);
  }
  return out;
}

bool SameData(const DomainInfo& a, const DomainInfo& b) {
  const auto covers = [](const DomainInfo& x, const DomainInfo& y) {
    return std::all_of(x.ds.begin(), x.ds.end(),
                       [&](const DSData& d) { return contains(y.ds, d, sameDS); }) &&
           std::all_of(x.keys.begin(), x.keys.end(),
                       [&](const KeyData& k) { return contains(y.keys, k, sameKey); });
  };
  // Covering is tested both ways because one way accepts a subset: {A} is covered by {A, B}.
  // Repeats do not matter, so {A, A} equals {A}.
  return covers(a, b) && covers(b, a);
}

}  // namespace keyferry::plugin::epp
