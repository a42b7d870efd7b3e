// The keys that sign a zone, established from a DNSKEY answer by verifying
// its RRSIGs ourselves (libdnssec), whatever the resolver's AD flag said.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dns/records.h"

namespace keyferry::dns {

// A key that signs the zone: a zone key (DNSKEY flag bit 7) of protocol 3
// whose RRSIG over the zone's DNSKEY set verifies and is valid at the time
// asked, with the digests of the DS records that would name it.
struct SigningKey {
  uint16_t Tag = 0;
  uint8_t Algorithm = 0;
  std::map<uint8_t, std::string> Digests;  // by digest type (1, 2, 4), lowercase hexadecimal

  bool operator==(const SigningKey&) const = default;
};

// The digests of the DS records that would name a DNSKEY of the zone (its
// flags, protocol, algorithm and public key), by digest type (1, 2, 4), in
// lower-case hexadecimal; empty for a key libdnssec cannot load.
std::map<uint8_t, std::string> KeyDigests(std::string_view zone, uint16_t flags, uint8_t protocol,
                                          uint8_t algorithm, std::span<const uint8_t> public_key);

// The signing keys of the zone in a response to its DNSKEY query (the DO bit
// set): the answer's DNSKEY set at the zone's name and the RRSIGs over it by
// the zone itself. A signature counts when its key is in that set, its
// labels field is the owner's, and now (seconds since the epoch) lies
// between its inception and expiration (serial number arithmetic); keys of
// an algorithm libdnssec cannot verify are left out. Fails only when the
// response does not decode; no signing key is an empty list.
Result<std::vector<SigningKey>> ZoneSigningKeys(std::span<const uint8_t> response,
                                                std::string_view zone, uint32_t now);

// One authoritative server's responses to the zone's DNSKEY, CDS and CDNSKEY
// queries (DO set), as received.
struct ServerResponses {
  std::vector<uint8_t> DNSKEY;
  std::vector<uint8_t> CDS;
  std::vector<uint8_t> CDNSKEY;
};

// The CDS and CDNSKEY sets one server serves, once validated: records at the
// zone's name (fully qualified as given), TTL zero, in canonical order, each
// once, so that the sets of two servers compare with ==.
struct ServerKeys {
  std::vector<DSRecord> CDS;  // type CDS
  std::vector<CDNSKEYRecord> CDNSKEY;

  bool operator==(const ServerKeys&) const = default;
};

// Checks one server's answers from the parent's current DS set down, at now
// (seconds since the epoch): each response an authoritative NOERROR; the
// DNSKEY set signed by a key that a current DS record names (tag, algorithm
// and digest); a non-empty CDS or CDNSKEY set signed by such a key of that
// DNSKEY set (RFC 7344 section 4.1). Signatures are checked as
// ZoneSigningKeys checks them. Fails with what is wrong, the type first
// ("CDS: rcode REFUSED", "CDNSKEY set is not signed by a key that a current
// DS record names", ...).
Result<ServerKeys> ValidateFromDS(const ServerResponses& responses, std::string_view zone,
                                  const std::vector<DSRecord>& current, uint32_t now);

// What one server serves at a zone's apex, taken as it comes: nothing of it
// is trusted until its signatures are checked against a DS set. The sets
// are as ServerKeys holds them, so that two servers' sets compare with ==.
struct ApexSets {
  std::vector<DSRecord> CDS;
  std::vector<CDNSKEYRecord> CDNSKEY;
  std::vector<std::vector<uint8_t>> DNSKEY;  // RDATA, each once, in canonical order

  bool operator==(const ApexSets&) const = default;
};

// The sets of one server's responses, each of which must be an
// authoritative NOERROR; fails as ValidateFromDS does, the type first
// ("DNSKEY: answer is not authoritative").
Result<ApexSets> ReadApex(const ServerResponses& responses, std::string_view zone);

// The newest inception among the RRSIGs over the covered type at name in
// the records, as seconds since the epoch: the 32-bit field read in serial
// number arithmetic as the time nearest now (RFC 4034 section 3.1.5). None
// when there is no such signature.
std::optional<int64_t> NewestInception(const std::vector<RR>& records, std::string_view name,
                                       uint16_t covered, int64_t now);

}  // namespace keyferry::dns
