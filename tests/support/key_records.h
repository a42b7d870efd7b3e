// Records of one ECDSA P-256 / SHA-256 key set for the zone tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dns/records.h"
#include "model/key_record.h"

namespace keyferry::testing {

// A desired key: from CDS and CDNSKEY (with the DNSKEY fields) or CDS only.
inline model::KeyRecord Desired(uint16_t tag, std::string digest, bool with_key = true) {
  model::KeyRecord k;
  k.Tag = tag;
  k.Algorithm = 13;
  k.DigestType = 2;
  k.Digest = std::move(digest);
  if (with_key) {
    k.Flags = 257;
    k.Protocol = 3;
    k.PublicKey = "AAAA";
  }
  return k;
}

// A key record with every field given; the DNSKEY fields are optional.
inline model::KeyRecord KeyOf(uint16_t tag, uint8_t alg, uint8_t dt, std::string digest,
                              std::optional<uint16_t> flags = std::nullopt,
                              std::optional<uint8_t> proto = std::nullopt,
                              std::optional<std::string> key = std::nullopt) {
  model::KeyRecord r;
  r.Tag = tag;
  r.Algorithm = alg;
  r.DigestType = dt;
  r.Digest = std::move(digest);
  r.Flags = flags;
  r.Protocol = proto;
  r.PublicKey = std::move(key);
  return r;
}

// A DS record the parent serves.
inline dns::DSRecord DS(uint16_t tag, std::string digest) {
  dns::DSRecord d;
  d.KeyTag = tag;
  d.Algorithm = 13;
  d.DigestType = 2;
  d.Digest = std::move(digest);
  return d;
}

}  // namespace keyferry::testing
