#include "dns/compare.h"

#include <gtest/gtest.h>

namespace keyferry::dns {
namespace {

KeyRecord Key(uint16_t tag, uint8_t alg, uint8_t dt, std::string digest,
              std::optional<uint16_t> flags = std::nullopt,
              std::optional<uint8_t> proto = std::nullopt,
              std::optional<std::string> pubkey = std::nullopt) {
  KeyRecord r;
  r.Tag = tag;
  r.Algorithm = alg;
  r.DigestType = dt;
  r.Digest = std::move(digest);
  r.Flags = flags;
  r.Protocol = proto;
  r.PublicKey = std::move(pubkey);
  return r;
}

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
  EXPECT_EQ(KeyRecordFromDS(DS(1, 13, 2, "abc d-ef", "x.example.", 5)), Key(1, 13, 2, "ABC D-EF"));
  EXPECT_EQ(NormKeyRecord(Key(65535, 255, 4, "0a1b", 257, 3, "qg==")), Key(65535, 255, 4, "0A1B"));
}

TEST(CompareDS, YieldsRecordsToAddAndToRemove) {
  const struct {
    const char* name;
    std::vector<DSRecord> current;
    std::vector<KeyRecord> desired;
    std::vector<KeyRecord> add;
    std::vector<KeyRecord> remove;
  } cases[] = {
      {"digests differing only in case are equal",
       {DS(1, 13, 2, "abcdef"), DS(2, 8, 4, "ABCDEF")},
       {Key(1, 13, 2, "ABCDEF"), Key(2, 8, 4, "abcdef")},
       {},
       {}},
      {"missing record added as it is, optional fields kept",
       {},
       {Key(1, 13, 2, "abcdef", 257, 3, "qg==")},
       {Key(1, 13, 2, "abcdef", 257, 3, "qg==")},
       {}},
      {"undesired record removed as its comparison key",
       {DS(1, 13, 2, "abcdef", "example.com.", 3600)},
       {},
       {},
       {Key(1, 13, 2, "ABCDEF")}},
      {"flags, protocol and public key play no part",
       {DS(1, 13, 2, "abcdef")},
       {Key(1, 13, 2, "abcdef", 256, 3, "qw==")},
       {},
       {}},
      {"another digest type is another record",
       {DS(1, 13, 1, "abcdef")},
       {Key(1, 13, 2, "abcdef")},
       {Key(1, 13, 2, "abcdef")},
       {Key(1, 13, 1, "ABCDEF")}},
      {"other tag or algorithm is another record",
       {DS(1, 13, 2, "ab"), DS(2, 8, 2, "ab")},
       {Key(1, 14, 2, "ab"), Key(3, 8, 2, "ab")},
       {Key(1, 14, 2, "ab"), Key(3, 8, 2, "ab")},
       {Key(1, 13, 2, "AB"), Key(2, 8, 2, "AB")}},
      {"nothing but case is normalised in the digest",
       {DS(1, 13, 2, "ab cd")},
       {Key(1, 13, 2, "abcd")},
       {Key(1, 13, 2, "abcd")},
       {Key(1, 13, 2, "AB CD")}},
      {"empty current set: everything added",
       {},
       {Key(1, 13, 2, "aa"), Key(2, 13, 2, "bb")},
       {Key(1, 13, 2, "aa"), Key(2, 13, 2, "bb")},
       {}},
      {"empty desired set: everything removed",
       {DS(2, 13, 2, "bb"), DS(1, 13, 2, "aa")},
       {},
       {},
       {Key(2, 13, 2, "BB"), Key(1, 13, 2, "AA")}},
      {"both empty", {}, {}, {}, {}},
      {"duplicates kept on both sides, order of each input kept",
       {DS(9, 13, 2, "99"), DS(5, 13, 2, "55"), DS(9, 13, 2, "99"), DS(1, 13, 2, "11")},
       {Key(7, 13, 2, "77"), Key(1, 13, 2, "11"), Key(7, 13, 2, "77"), Key(3, 13, 2, "33")},
       {Key(7, 13, 2, "77"), Key(7, 13, 2, "77"), Key(3, 13, 2, "33")},
       {Key(9, 13, 2, "99"), Key(5, 13, 2, "55"), Key(9, 13, 2, "99")}},
      {"a record listed twice on one side and once on the other is aligned",
       {DS(1, 13, 2, "aa")},
       {Key(1, 13, 2, "AA"), Key(1, 13, 2, "aa")},
       {},
       {}},
  };
  for (const auto& c : cases) {
    const DSDelta d = CompareDS(c.current, c.desired);
    EXPECT_EQ(d.ToAdd, c.add) << c.name;
    EXPECT_EQ(d.ToRemove, c.remove) << c.name;
  }
}

}  // namespace
}  // namespace keyferry::dns
