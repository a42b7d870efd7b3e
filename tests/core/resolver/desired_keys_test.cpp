/*
 * Checks how a zone's CDNSKEY and CDS records become one list of keys, and how the sentinel that
 * asks for DS removal is told apart from ordinary records. The FetchZoneKeys tests run the client
 * against a local DNS server that builds its replies from record texts, so they cover querying,
 * parsing and pairing together. The remaining tests call the classifying, merging and building
 * functions directly with records made by hand. Expected key tags are computed by libdnssec, which
 * keeps them independent of the code under test.
 */
#include "core/resolver/desired_keys.h"

#include <gtest/gtest.h>

#include <map>

#include "core/resolver/client.h"
#include "dns/knot.h"
#include "dns/wire.h"
#include "support/dns_server.h"
#include "support/key_records.h"
#include "support/loop_resolver.h"

using namespace std::chrono_literals;

namespace keyferry::resolver {
namespace {

using namespace dns;  // NOLINT(google-build-using-namespace)

using model::KeyRecord;
using testing::DNSServer;
using testing::ReceivedQuery;
using testing::Reply;
using testing::Response;

// Three published keys; their tags come from libdnssec, not from our code.
struct Key {
  uint16_t flags;
  uint8_t alg;
  std::string b64;
  uint16_t tag = 0;
};

// Builds the record data as it goes over the wire and lets libdnssec compute the tag from it:
// flags with the high byte first, protocol 3, algorithm, then the raw key. Flags 257 become the
// bytes 1 and 1, flags 256 become 1 and 0.
uint16_t LibTag(const Key& k) {
  const auto bytes = *Base64Decode(k.b64);
  std::vector<uint8_t> rdata = {static_cast<uint8_t>(k.flags >> 8), static_cast<uint8_t>(k.flags),
                                3, k.alg};
  rdata.insert(rdata.end(), bytes.begin(), bytes.end());
  // Points into rdata without copying it, so rdata must stay alive and unchanged until the tag is
  // computed.
  dnssec_binary_t bin{rdata.size(), rdata.data()};
  uint16_t tag = 0;
  dnssec_keytag(&bin, &tag);
  return tag;
}

// Tests pick keys by index, so the order matters: 0 and 1 use algorithm 13 with flags 257 and 256,
// and 2 uses algorithm 8 with flags 257.
std::vector<Key> Keys() {
  std::vector<Key> keys = {
      {257, 13,
       "mdsswUyr3DPW132mOi8V9xESWE8jTo0dxCjjnopKl+GqJxpVXckHAeF+KkxLbxILfDLUT0rAK9iUzy1L53eKGQ=="},
      {256, 13,
       "oJMRESz5E4gYzS/q6XDrvU1qMPYIjCWzJaOau8XNEZeqCYKD5ar0IRd8KqXXFJkqmVfRvMGPmM1x8fGAa2XhSA=="},
      {257, 8,
       "AwEAAagAIKlVZrpC6Ia7gEzahOR+9W29euxhJhVVLOyQbSEW0O8gcCjFFVQUTf6v58fLjwBd0YI0EzrAcQqBGCzh/"
       "RStIoO8g0NfnfL2MTJRkxoXbfDaUeVPQuYEhg37NZWAJQ9VnMVDxP/VHL496M/QZxkjf5/Efucp2gaDX6RS6CXpoY"
       "68LsvPVjR0ZSwzz1apAzvN9dlzEheX7ICJBBtuA6G3LQpzW5hOA2hzCTMjJPJ8LbqF6dsV6DoBQzgul0sGIcGOYl7"
       "OyQdXfZ57relSQageu+ipAdTTJ25AsRTAoub8ONGcLmqrAmRLKBP1dfwhYB4N7knNnulqQxA+Uk1ihz0="},
  };
  for (auto& k : keys) k.tag = LibTag(k);
  return keys;
}

std::string CDNSKEYText(const Key& k) {
  return fmt::format("example.com. 300 IN CDNSKEY {} 3 {} {}", k.flags, k.alg, k.b64);
}
std::string CDSText(uint16_t tag, uint8_t alg, uint8_t dt, const std::string& digest) {
  return fmt::format("example.com. 300 IN CDS {} {} {} {}", tag, alg, dt, digest);
}

// Digests of 64 hex digits, the length of SHA-256 (digest type 2). They need not match a key: kD3
// simply counts from 01 to 20 in hex and is still accepted for the third key, so pairing does not
// verify digests.
const std::string kD1 = "2BB183AF5F22588179A53B0A98631FAD1A292118DF3F9C2A1E2D6D6F3AE5C5E1";
const std::string kD2 = "A3B2C1D0E9F8A7B6C5D4E3F2A1B0C9D8E7F6A5B4C3D2E1F0A9B8C7D6E5F4A3B2";
const std::string kD3 = "0102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20";
// 64 and 32 hex digits make 96, the length of a SHA-384 digest (type 4). It must stay below the
// two strings it is built from, which are initialised in the order they are written.
const std::string kD384 = kD1 + kD2.substr(0, 32);

// The records carry digests in upper case and the client returns them in lower case, so expected
// values pass through here. The cast is needed because tolower is undefined for negative char
// values.
std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A validating resolver that answers CDNSKEY and CDS from record lists, or
// with SERVFAIL when the list is absent.
struct Zone {
  // An empty list is not the same as an absent one: it gives a successful answer without records.
  std::optional<std::vector<std::string>> cdnskey;
  std::optional<std::vector<std::string>> cds;
};

Reply Answer(const Zone& z, const ReceivedQuery& q) {
  const auto& records = q.qtype == kTypeCDNSKEY ? z.cdnskey : z.cds;
  // Rcode 2 is SERVFAIL.
  if (!records) return Reply::Send(Response(q).Rcode(2));
  Response r(q);
  // Sets the flag by which a resolver reports that it validated the answer with DNSSEC.
  r.AD();
  for (const auto& text : *records) r.Answer(text);
  return Reply::Send(r);
}

// The expected result of a pairing: digest type and digest come from the CDS record, the other
// fields from the key.
KeyRecord Desired(const Key& k, uint8_t dt, const std::string& digest) {
  KeyRecord r;
  r.Tag = k.tag;
  r.Algorithm = k.alg;
  r.DigestType = dt;
  r.Digest = digest;
  r.Flags = k.flags;
  r.Protocol = 3;
  r.PublicKey = k.b64;
  return r;
}

TEST(FetchZoneKeys, PairsCDNSKEYAndCDSRecordsOrRecognisesTheSentinel) {
  const auto k = Keys();
  // Pairing goes by tag, so keys that shared one would make the expected pairs below meaningless.
  ASSERT_NE(k[0].tag, k[1].tag);
  ASSERT_NE(k[1].tag, k[2].tag);
  const std::string sentinel_cds = "example.com. 300 IN CDS 0 0 0 00";
  const std::string sentinel_cdnskey = "example.com. 300 IN CDNSKEY 0 3 0 AA==";
  // A signature record among the CDS answers, which must be passed over and not counted as a key.
  const std::string rrsig =
      "example.com. 300 IN RRSIG CDS 13 2 300 20300101000000 20200101000000 1 example.com. AAAA";
  const std::string incoherent = "incoherent CDNSKEY/CDS records for zone example.com: ";

  // An empty want_error means success. The rows also fix which outcome wins: a failed query comes
  // before the sentinel, the sentinel before an incoherent set, and the CDNSKEY failure is
  // reported when both queries fail. Two CDS records of one tag count as 2 in the message, so one
  // key with two digests fails on the count, while two keys with the same two records pass it and
  // fail on the second key's tag.
  const struct {
    const char* name;
    Zone zone;
    std::string want_error = {};
    std::vector<KeyRecord> want_keys = {};
    bool want_sentinel = false;
  } cases[] = {
      {"both empty", {std::vector<std::string>{}, std::vector<std::string>{}}, "", {}},
      {"three keys paired by tag, in CDNSKEY order, CDS order differs",
       {std::vector{CDNSKEYText(k[0]), CDNSKEYText(k[1]), CDNSKEYText(k[2])},
        std::vector{CDSText(k[2].tag, 8, 2, kD3), rrsig, CDSText(k[0].tag, 13, 2, kD1),
                    CDSText(k[1].tag, 13, 4, kD384)}},
       "",
       {Desired(k[0], 2, Lower(kD1)), Desired(k[1], 4, Lower(kD384)),
        Desired(k[2], 2, Lower(kD3))}},
      {"the algorithm comes from the CDNSKEY record",
       {std::vector{CDNSKEYText(k[0])}, std::vector{CDSText(k[0].tag, 8, 2, kD1)}},
       "",
       {Desired(k[0], 2, Lower(kD1))}},
      {"CDS without CDNSKEY",
       {std::vector<std::string>{},
        std::vector{CDSText(k[0].tag, 13, 2, kD1), CDSText(k[1].tag, 13, 2, kD2)}},
       incoherent + "CDNSKEY has 0 entries but CDS has 2 distinct keytags"},
      {"CDNSKEY without CDS",
       {std::vector{CDNSKEYText(k[0]), CDNSKEYText(k[1])}, std::vector<std::string>{}},
       incoherent + "CDNSKEY has 2 entries but CDS has 0 distinct keytags"},
      {"one key with two digests",
       {std::vector{CDNSKEYText(k[0])},
        std::vector{CDSText(k[0].tag, 13, 2, kD1), CDSText(k[0].tag, 13, 4, kD384)}},
       incoherent + "CDNSKEY has 1 entries but CDS has 2 distinct keytags"},
      {"second key without its CDS",
       {std::vector{CDNSKEYText(k[0]), CDNSKEYText(k[1])},
        std::vector{CDSText(k[0].tag, 13, 2, kD1), CDSText(k[0].tag, 13, 4, kD384)}},
       incoherent + fmt::format("CDNSKEY keytag {} has no matching CDS record", k[1].tag)},
      {"RFC 8078 pair", {std::vector{sentinel_cdnskey}, std::vector{sentinel_cds}}, "", {}, true},
      {"CDS sentinel alone", {std::vector<std::string>{}, std::vector{sentinel_cds}}, "", {}, true},
      {"CDNSKEY sentinel alone",
       {std::vector{sentinel_cdnskey}, std::vector<std::string>{}},
       "",
       {},
       true},
      {"sentinel beside ordinary keys",
       {std::vector{CDNSKEYText(k[0]), CDNSKEYText(k[1])},
        std::vector{CDSText(k[0].tag, 13, 2, kD1), sentinel_cds}},
       "",
       {},
       true},
      {"both queries fail",
       {std::nullopt, std::nullopt},
       "querying CDNSKEY: {addr}: rcode SERVFAIL"},
      {"CDS query fails",
       {std::vector<std::string>{}, std::nullopt},
       "querying CDS: {addr}: rcode SERVFAIL"},
      {"CDNSKEY query fails",
       {std::nullopt, std::vector<std::string>{}},
       "querying CDNSKEY: {addr}: rcode SERVFAIL"},
      {"sentinel does not hide a failed query",
       {std::vector{sentinel_cdnskey}, std::nullopt},
       "querying CDS: {addr}: rcode SERVFAIL"},
  };
  for (const auto& c : cases) {
    DNSServer server([&](const ReceivedQuery& q) { return Answer(c.zone, q); });
    testing::LoopResolver r({server.address()}, 1s);
    auto got = r.Run(r.client().FetchZoneKeys(Context::Background(), "example.com"));
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->sentinel, c.want_sentinel) << c.name;
      EXPECT_EQ(got->keys, c.want_keys) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      std::string want = c.want_error;
      // Each case starts its own server, so the address is filled in here, once it is known.
      if (auto p = want.find("{addr}"); p != std::string::npos)
        want.replace(p, 6, server.address());
      EXPECT_EQ(got.error().message(), want) << c.name;
    }
    // Both always asked, at once.
    const auto queries = server.Queries();
    // Exactly two queries also means that a SERVFAIL is not asked again, and that the failure of
    // one type does not spare the other.
    ASSERT_EQ(queries.size(), 2u) << c.name;
    EXPECT_NE(queries[0].qtype, queries[1].qtype) << c.name;
  }
}

TEST(FetchZoneKeys, CauseOfAnIncoherentSetStaysReachable) {
  const auto k = Keys();
  const Zone zone{std::vector{CDNSKEYText(k[0])}, std::vector<std::string>{}};
  DNSServer server([&](const ReceivedQuery& q) { return Answer(zone, q); });
  testing::LoopResolver r({server.address()}, 1s);
  // The name is given with its trailing dot, and the message must repeat it as passed, hence the
  // "example.com.:" below.
  auto got = r.Run(r.client().FetchZoneKeys(Context::Background(), "example.com."));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "incoherent CDNSKEY/CDS records for zone example.com.: CDNSKEY has 1 entries but CDS "
            "has 0 distinct keytags");
  ASSERT_NE(got.error().cause(), nullptr);
  // The cause carries the bare reason, without the prefix that names the zone.
  EXPECT_EQ(got.error().cause()->message(), "CDNSKEY has 1 entries but CDS has 0 distinct keytags");
}

using testing::KeyOf;

// Stricter than the sentinel flag of FetchZoneKeys, which is set even when ordinary keys stand
// beside the sentinel; here such a mix is invalid.
TEST(ClassifyRemoval, OnlyTheSentinelAloneInEveryPublishedTypeAsksForRemoval) {
  auto cds = [](uint16_t tag, uint8_t alg, uint8_t dt, std::string digest) {
    DSRecord r;
    r.KeyTag = tag;
    r.Algorithm = alg;
    r.DigestType = dt;
    r.Digest = std::move(digest);
    return r;
  };
  auto cdnskey = [](uint16_t flags, uint8_t alg, std::string key) {
    CDNSKEYRecord r;
    r.Flags = flags;
    r.Protocol = 3;
    r.Algorithm = alg;
    r.PublicKey = std::move(key);
    return r;
  };
  const DSRecord s_cds = cds(0, 0, 0, "00");
  const CDNSKEYRecord s_cdnskey = cdnskey(0, 0, "AA==");
  const DSRecord key_cds = cds(12345, 13, 2, std::string(64, 'a'));
  const CDNSKEYRecord key_cdnskey = cdnskey(257, 13, "AQID");
  using enum RemovalRequest;
  // Removal needs at least one sentinel and nothing else in either list. Algorithm 0 in a
  // different shape, such as a digest of two zero bytes instead of one or a CDNSKEY with flags
  // 257, is invalid and is not treated as an ordinary key.
  const struct {
    const char* name;
    std::vector<CDNSKEYRecord> cdnskey;
    std::vector<DSRecord> cds;
    RemovalRequest want;
  } cases[] = {
      {"keys only", {key_cdnskey}, {key_cds}, kNone},
      {"nothing published", {}, {}, kNone},
      {"both sentinels", {s_cdnskey}, {s_cds}, kRemove},
      {"the CDS sentinel alone", {}, {s_cds}, kRemove},
      {"the CDNSKEY sentinel alone", {s_cdnskey}, {}, kRemove},
      {"a CDS sentinel beside a key", {}, {s_cds, key_cds}, kInvalid},
      {"the CDS sentinel while CDNSKEY lists a key", {key_cdnskey}, {s_cds}, kInvalid},
      {"the CDNSKEY sentinel while CDS lists a key", {s_cdnskey}, {key_cds}, kInvalid},
      {"algorithm 0 in another form", {}, {cds(0, 0, 0, "0000")}, kInvalid},
      {"a CDNSKEY of algorithm 0 with flags", {cdnskey(257, 0, "AA==")}, {}, kInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyRemoval(c.cdnskey, c.cds), c.want) << c.name;
}

TEST(MergeKeyRecords, LastCDSOfATagWinsAndOneCDSMayServeSeveralKeys) {
  // Both keys have tag 7 but differ in their key data, and both CDS records have tag 7 as well.
  // The counts agree at two, and each key gets type 4 with "bb", because the later record replaces
  // type 2 with "aa".
  const KeyRecord a = KeyOf(7, 13, 0, "", 257, 3, "qg==");
  const KeyRecord b = KeyOf(7, 13, 0, "", 257, 3, "qw==");
  const std::vector<KeyRecord> cds = {KeyOf(7, 13, 2, "aa"), KeyOf(7, 13, 4, "bb")};
  auto got = mergeKeyRecords({a, b}, cds);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<KeyRecord>{KeyOf(7, 13, 4, "bb", 257, 3, "qg=="),
                                          KeyOf(7, 13, 4, "bb", 257, 3, "qw==")}));
  // Nothing published is a valid, empty result and not an incoherent set.
  auto empty = mergeKeyRecords({}, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(BuildFrom, CDNSKEYComputesTheTagAndCDSCopiesItsFields) {
  const auto k = Keys();
  CDNSKEYRecord rec;
  rec.Flags = k[2].flags;
  rec.Protocol = 3;
  rec.Algorithm = k[2].alg;
  rec.PublicKey = k[2].b64;
  // The record has no tag field, so the tag must be computed, and it is compared with the one from
  // libdnssec. Digest type and digest stay at 0 and empty, since a CDNSKEY record has neither.
  EXPECT_EQ(buildFromCDNSKEY({rec}),
            (std::vector<KeyRecord>{KeyOf(k[2].tag, 8, 0, "", 257, 3, k[2].b64)}));
  DSRecord cds;
  cds.Hdr.Type = kTypeCDS;
  cds.KeyTag = 4242;
  cds.Algorithm = 13;
  cds.DigestType = 2;
  cds.Digest = "abcd";
  // The tag is taken over as it stands, as a CDS record holds no key to compute it from; flags,
  // protocol and public key keep their defaults.
  EXPECT_EQ(buildFromCDS({cds}), (std::vector<KeyRecord>{KeyOf(4242, 13, 2, "abcd")}));
}

}  // namespace
}  // namespace keyferry::resolver
