#include "dns/compare.h"

#include <gtest/gtest.h>

#include "support/key_records.h"

namespace keyferry::dns {
namespace {

using testing::KeyOf;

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
  EXPECT_EQ(KeyRecordFromDS(DS(1, 13, 2, "abc d-ef", "x.example.", 5)),
            KeyOf(1, 13, 2, "ABC D-EF"));
  EXPECT_EQ(NormKeyRecord(KeyOf(65535, 255, 4, "0a1b", 257, 3, "qg==")),
            KeyOf(65535, 255, 4, "0A1B"));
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
    const DSDelta d = CompareDS(c.current, c.desired);
    EXPECT_EQ(d.ToAdd, c.add) << c.name;
    EXPECT_EQ(d.ToRemove, c.remove) << c.name;
  }
}

}  // namespace
}  // namespace keyferry::dns
