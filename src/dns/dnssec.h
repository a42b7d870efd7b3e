// The keys that sign a zone, established from a DNSKEY answer by verifying
// its RRSIGs ourselves (libdnssec), whatever the resolver's AD flag said.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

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

// The signing keys of the zone in a response to its DNSKEY query (the DO bit
// set): the answer's DNSKEY set at the zone's name and the RRSIGs over it by
// the zone itself. A signature counts when its key is in that set, its
// labels field is the owner's, and now (seconds since the epoch) lies
// between its inception and expiration (serial number arithmetic); keys of
// an algorithm libdnssec cannot verify are left out. Fails only when the
// response does not decode; no signing key is an empty list.
Result<std::vector<SigningKey>> ZoneSigningKeys(std::span<const uint8_t> response,
                                                std::string_view zone, uint32_t now);

}  // namespace keyferry::dns
