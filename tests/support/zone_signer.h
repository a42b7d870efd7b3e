// Signed DNS answers made at test time: keys generated with libdnssec in a
// scratch key store, RRSIGs over any RRset at a zone's apex, and responses
// that carry them, for tests of signature checking that need cases a real
// signer would not produce (a set signed by one chosen key, expired
// signatures, keys that are published but never sign).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dns/records.h"
#include "support/tempdir.h"

struct dnssec_key;
struct dnssec_keystore;

namespace keyferry::testing {

// A key of the zone with its private half.
struct TestKey {
  uint16_t tag = 0;
  uint8_t algorithm = 0;
  std::vector<uint8_t> rdata;  // DNSKEY RDATA
  std::shared_ptr<dnssec_key> key;
};

// What a signature covers and when it is valid.
struct SignWindow {
  uint32_t inception = 0;
  uint32_t expiration = 0;
  uint32_t original_ttl = 3600;
};

class ZoneSigner {
 public:
  explicit ZoneSigner(std::string zone);  // fully qualified, lower case
  ~ZoneSigner();
  ZoneSigner(const ZoneSigner&) = delete;
  ZoneSigner& operator=(const ZoneSigner&) = delete;

  // A new key: flags 257 for a KSK, 256 otherwise; algorithm 13 or 14.
  TestKey NewKey(bool ksk, uint8_t algorithm = 13);
  // The RDATA of an RRSIG by the key over the zone's RRset of the type.
  std::vector<uint8_t> Sign(const TestKey& key, uint16_t type,
                            const std::vector<std::vector<uint8_t>>& rdatas,
                            const SignWindow& window) const;
  // The DS record naming the key with the digest type (1, 2 or 4).
  dns::DSRecord DS(const TestKey& key, uint8_t digest_type = 2) const;
  // The CDS record of that DS, as RDATA.
  std::vector<uint8_t> CDSData(const TestKey& key, uint8_t digest_type = 2) const;

  // A response to the zone's query of the type: the set at the apex and
  // the RRSIGs, AA set unless told, the rcode given.
  std::vector<uint8_t> Answer(uint16_t type, const std::vector<std::vector<uint8_t>>& set,
                              const std::vector<std::vector<uint8_t>>& rrsigs, bool aa = true,
                              uint16_t rcode = 0) const;

  const std::string& zone() const { return zone_; }

 private:
  std::string zone_;
  std::vector<uint8_t> owner_;  // wire form
  TempDir dir_;
  dnssec_keystore* store_ = nullptr;
};

}  // namespace keyferry::testing
