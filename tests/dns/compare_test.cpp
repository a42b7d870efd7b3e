/*
 * Pins down what makes two DS, CDS or CDNSKEY records equal when a parent's or another server's
 * view is compared with the wanted one. DS records are first reduced to comparison keys, then
 * CompareDS splits current and desired lists into additions and removals, and the two set
 * comparisons answer only whether both sides hold the same data. The cases are tables of small
 * hand-made records in which one property varies at a time.
 */
#include "dns/compare.h"

#include <gtest/gtest.h>

#include "support/key_records.h"

namespace keyferry::dns {
namespace {

using testing::KeyOf;

// Owner and TTL come last and have defaults because the comparison ignores them; a case sets them
// only to show that.
DSRecord DS(uint16_t tag, uint8_t alg, uint8_t dt, std::string digest, std::string owner = "a.",
            uint32_t ttl = 300) {
  DSRecord d;
  d.Hdr.Name = std::move(owner);
  d.Hdr.TTL = ttl;
  d.KeyTag = tag;
  d.Algorithm = alg;
  d.DigestType = dt;
  d.Digest = std::move(digest);
  return d;
}

TEST(ComparisonKeys, UpperCaseDigestAndNoOptionalFields) {
  // Owner and TTL disappear from the key, and the digest is upper-cased character by character:
  // the space and the hyphen of "abc d-ef" stay.
  EXPECT_EQ(KeyRecordFromDS(DS(1, 13, 2, "abc d-ef", "x.example.", 5)),
            KeyOf(1, 13, 2, "ABC D-EF"));
  // Flags, protocol and public key are dropped, so records with and without them get the same key.
  // The largest tag and algorithm numbers come through unchanged.
  EXPECT_EQ(NormKeyRecord(KeyOf(65535, 255, 4, "0a1b", 257, 3, "qg==")),
            KeyOf(65535, 255, 4, "0A1B"));
}

TEST(CompareDS, YieldsRecordsToAddAndToRemove) {
  const struct {
    const char* name;
    std::vector<DSRecord> current;
    std::vector<KeyRecord> desired;
    // Desired records as the caller wrote them, with their letter case and optional fields, since
    // the comparison key would have lost the public key.
    std::vector<KeyRecord> add;
    // Comparison keys made from the current records, so digests are in upper case here even where
    // the input was in lower case.
    std::vector<KeyRecord> remove;
  } cases[] = {
      {"digests differing only in case are equal",
       {DS(1, 13, 2, "abcdef"), DS(2, 8, 4, "ABCDEF")},
       {KeyOf(1, 13, 2, "ABCDEF"), KeyOf(2, 8, 4, "abcdef")},
       {},
       {}},
      {"missing record added as it is, optional fields kept",
       {},
       {KeyOf(1, 13, 2, "abcdef", 257, 3, "qg==")},
       {KeyOf(1, 13, 2, "abcdef", 257, 3, "qg==")},
       {}},
      {"undesired record removed as its comparison key",
       {DS(1, 13, 2, "abcdef", "example.com.", 3600)},
       {},
       {},
       {KeyOf(1, 13, 2, "ABCDEF")}},
      {"flags, protocol and public key play no part",
       {DS(1, 13, 2, "abcdef")},
       {KeyOf(1, 13, 2, "abcdef", 256, 3, "qw==")},
       {},
       {}},
      {"another digest type is another record",
       {DS(1, 13, 1, "abcdef")},
       {KeyOf(1, 13, 2, "abcdef")},
       {KeyOf(1, 13, 2, "abcdef")},
       {KeyOf(1, 13, 1, "ABCDEF")}},
      {"other tag or algorithm is another record",
       {DS(1, 13, 2, "ab"), DS(2, 8, 2, "ab")},
       {KeyOf(1, 14, 2, "ab"), KeyOf(3, 8, 2, "ab")},
       {KeyOf(1, 14, 2, "ab"), KeyOf(3, 8, 2, "ab")},
       {KeyOf(1, 13, 2, "AB"), KeyOf(2, 8, 2, "AB")}},
      {"nothing but case is normalised in the digest",
       {DS(1, 13, 2, "ab cd")},
       {KeyOf(1, 13, 2, "abcd")},
       {KeyOf(1, 13, 2, "abcd")},
       {KeyOf(1, 13, 2, "AB CD")}},
      {"empty current set: everything added",
       {},
       {KeyOf(1, 13, 2, "aa"), KeyOf(2, 13, 2, "bb")},
       {KeyOf(1, 13, 2, "aa"), KeyOf(2, 13, 2, "bb")},
       {}},
      {"empty desired set: everything removed",
       {DS(2, 13, 2, "bb"), DS(1, 13, 2, "aa")},
       {},
       {},
       {KeyOf(2, 13, 2, "BB"), KeyOf(1, 13, 2, "AA")}},
      {"both empty", {}, {}, {}, {}},
      {"duplicates kept on both sides, order of each input kept",
       {DS(9, 13, 2, "99"), DS(5, 13, 2, "55"), DS(9, 13, 2, "99"), DS(1, 13, 2, "11")},
       {KeyOf(7, 13, 2, "77"), KeyOf(1, 13, 2, "11"), KeyOf(7, 13, 2, "77"), KeyOf(3, 13, 2, "33")},
       {KeyOf(7, 13, 2, "77"), KeyOf(7, 13, 2, "77"), KeyOf(3, 13, 2, "33")},
       {KeyOf(9, 13, 2, "99"), KeyOf(5, 13, 2, "55"), KeyOf(9, 13, 2, "99")}},
      {"a record listed twice on one side and once on the other is aligned",
       {DS(1, 13, 2, "aa")},
       {KeyOf(1, 13, 2, "AA"), KeyOf(1, 13, 2, "aa")},
       {},
       {}},
  };
  for (const auto& c : cases) {
    // Matching goes by presence and not by count. In the duplicates case tag 1 is on both sides
    // and drops out, leaving 7, 7, 3 to add and 9, 5, 9 to remove; a single current record also
    // satisfies two equal desired ones.
    const DSDelta d = CompareDS(c.current, c.desired);
    // Vectors are compared element by element, so the order of the output is part of what is
    // checked, here and for the removals.
    EXPECT_EQ(d.ToAdd, c.add) << c.name;
    EXPECT_EQ(d.ToRemove, c.remove) << c.name;
  }
}

TEST(SameSets, TTLOrderRepeatsAndCaseDoNotCountTheRecordDataDoes) {
  auto cds = [](uint16_t tag, std::string digest, uint32_t ttl = 300, std::string owner = "a.") {
    DSRecord r;
    r.Hdr.Name = std::move(owner);
    r.Hdr.TTL = ttl;
    r.KeyTag = tag;
    r.Algorithm = 13;
    r.DigestType = 2;
    r.Digest = std::move(digest);
    return r;
  };
  // 64 hex digits are the length of a SHA-256 digest, which is what digest type 2 set above stands
  // for.
  const std::string d1(64, 'a'), d2(64, 'b');
  const struct {
    const char* name;
    std::vector<DSRecord> a, b;
    bool same;
  } cases[] = {
      {"both empty", {}, {}, true},
      {"order and TTL", {cds(1, d1), cds(2, d2, 60)}, {cds(2, d2, 3600), cds(1, d1)}, true},
      {"digest and owner case", {cds(1, d1)}, {cds(1, std::string(64, 'A'), 300, "A.")}, true},
      {"a repeat", {cds(1, d1), cds(1, d1)}, {cds(1, d1)}, true},
      {"one set empty", {cds(1, d1)}, {}, false},
      {"an extra record", {cds(1, d1)}, {cds(1, d1), cds(2, d2)}, false},
      {"another digest", {cds(1, d1)}, {cds(1, d2)}, false},
      {"another tag", {cds(1, d1)}, {cds(3, d1)}, false},
  };
  // Here repeats and order are ignored altogether, unlike in CompareDS, whose output keeps both.
  for (const auto& c : cases) EXPECT_EQ(SameCDSSet(c.a, c.b), c.same) << c.name;

  // The owner stays empty on both sides, so these comparisons turn on TTL, flags and key alone.
  auto cdnskey = [](uint16_t flags, std::string key, uint32_t ttl = 300) {
    CDNSKEYRecord r;
    r.Hdr.TTL = ttl;
    r.Flags = flags;
    r.Protocol = 3;
    r.Algorithm = 13;
    r.PublicKey = std::move(key);
    return r;
  };
  EXPECT_TRUE(SameCDNSKEYSet({cdnskey(257, "AQID"), cdnskey(256, "BAUG", 5)},
                             {cdnskey(256, "BAUG"), cdnskey(257, "AQID", 7200)}));
  EXPECT_FALSE(SameCDNSKEYSet({cdnskey(257, "AQID")}, {cdnskey(256, "AQID")}));  // flags
  // Letter case carries meaning in base64, so unlike a hex digest the key must not be folded:
  // these are two different keys.
  EXPECT_FALSE(SameCDNSKEYSet({cdnskey(257, "AQID")}, {cdnskey(257, "aqid")}));  // key bytes
  EXPECT_FALSE(SameCDNSKEYSet({cdnskey(257, "AQID")}, {}));
}

}  // namespace
}  // namespace keyferry::dns
