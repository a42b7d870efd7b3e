/*
 * Checks the decisions of a zone check one function at a time, from tables of cases and without
 * DNS, clock or plugin: whether a key set can be used, what to ask of the parent, how long to
 * wait, whether the new DS set keeps the chain of trust, and whether the parent's servers publish
 * it. The inputs are built by hand and the returned verdicts and requests compared field by field.
 * A case that expects no request ends at that check, as there is nothing more to compare.
 */
#include "core/zone/decide.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/key_records.h"

using namespace std::chrono_literals;

namespace keyferry::zone {
namespace {

using plugin::KeyRecord;
using plugin::UpdateResult;
using testing::Desired;
using testing::DS;

// A record with the DS fields alone. The digest is kept as given, so where a function returns
// upper-case digests the expected value must be written in upper case.
KeyRecord Served(uint16_t tag, std::string digest) {
  KeyRecord k;
  k.Tag = tag;
  k.Algorithm = 13;
  k.DigestType = 2;
  k.Digest = std::move(digest);
  return k;
}

// The second member of a fetched result is the sentinel flag. Some cases meet two conditions at
// once to fix their order: a sentinel with a CDS-only key is reported as the sentinel, although
// the plugin requires CDNSKEY.
TEST(DecideKeySet, VerdictsInTheOrderTheyAreReported) {
  const KeyRecord with_key = Desired(1, "ab");
  const KeyRecord cds_only = Desired(2, "cd", false);
  struct Case {
    const char* name;
    resolver::FetchResult fetched;
    bool requires_cdnskey;
    KeySetVerdict want;
  } cases[] = {
      {"sentinel", {{}, true}, false, KeySetVerdict::kSentinel},
      {"sentinel before the CDNSKEY check", {{cds_only}, true}, true, KeySetVerdict::kSentinel},
      {"empty", {{}, false}, false, KeySetVerdict::kEmpty},
      {"empty before the CDNSKEY check", {{}, false}, true, KeySetVerdict::kEmpty},
      {"CDS only, CDNSKEY required",
       {{with_key, cds_only}, false},
       true,
       KeySetVerdict::kCDNSKEYMissing},
      {"CDS only, CDNSKEY not required",
       {{with_key, cds_only}, false},
       false,
       KeySetVerdict::kUsable},
      {"every key present, CDNSKEY required",
       {{with_key, Desired(3, "ef")}, false},
       true,
       KeySetVerdict::kUsable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckKeySet(c.fetched, c.requires_cdnskey), c.want);
  }
}

TEST(DecideContinuation, OnlyAnOperationInProgressIsResumedWithItsStoredState) {
  const ValueMap raw{{"task_id", Value("7")}};
  auto state = [](bool in_progress, std::optional<ValueMap> r) {
    status::ZoneState st;
    st.InProgress = in_progress;
    st.Group = "main";
    st.Plugin = "fake";
    st.Raw = std::move(r);
    return std::optional<status::ZoneState>(st);
  };
  struct Case {
    const char* name;
    std::optional<status::ZoneState> stored;
    std::optional<ValueMap> want_raw;  // none: no request
  } cases[] = {
      {"nothing stored", std::nullopt, std::nullopt},
      {"stored but done", state(false, raw), std::nullopt},
      {"in progress", state(true, raw), raw},
      {"in progress without raw state", state(true, std::nullopt), ValueMap{}},
  };
  // An empty map is not the same as none here: an operation stored without raw state still gives a
  // request, whose Raw is set but empty. A fresh request leaves Raw unset, so the two kinds stay
  // apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto req = ContinuationRequest("Example.ORG.", c.stored);
    ASSERT_EQ(req.has_value(), c.want_raw.has_value());
    if (!req) continue;
    EXPECT_EQ(req->Zone, "Example.ORG.");
    EXPECT_EQ(req->Raw, c.want_raw);
    EXPECT_TRUE(req->ToAdd.empty());
    EXPECT_TRUE(req->ToRemove.empty());
  }
}

// Keys desired but not served go to ToAdd as they were given; DS records served but not desired go
// to ToRemove with upper-case digests. With DS 1 and 2 at the parent and only key 1 desired,
// nothing is added and DS 2, served as "beef", is removed as "BEEF".
TEST(DecideAlignment, TheRequestHoldsTheDifferenceOrNothingWhenAligned) {
  struct Case {
    const char* name;
    std::vector<dns::DSRecord> current;
    std::vector<KeyRecord> desired;
    bool want_request;
    std::vector<KeyRecord> want_add;
    std::vector<KeyRecord> want_remove;
  } cases[] = {
      {"aligned, digest case aside", {DS(1, "ABCD")}, {Desired(1, "abcd")}, false, {}, {}},
      {"both empty", {}, {}, false, {}, {}},
      {"key to publish",
       {DS(1, "ABCD")},
       {Desired(1, "abcd"), Desired(2, "beef")},
       true,
       {Desired(2, "beef")},
       {}},
      {"DS to withdraw",
       {DS(1, "ABCD"), DS(2, "beef")},
       {Desired(1, "abcd")},
       true,
       {},
       {Served(2, "BEEF")}},
      {"rollover",
       {DS(1, "abcd")},
       {Desired(2, "beef")},
       true,
       {Desired(2, "beef")},
       {Served(1, "ABCD")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto req = AlignmentRequest("Example.ORG.", c.current, c.desired);
    ASSERT_EQ(req.has_value(), c.want_request);
    if (!req) continue;
    EXPECT_EQ(req->Zone, "Example.ORG.");
    EXPECT_EQ(req->ToAdd, c.want_add);
    EXPECT_EQ(req->ToRemove, c.want_remove);
    EXPECT_FALSE(req->Raw);
  }
}

// The plugin's wait counts only while its operation is in progress: a finished one that names 5s
// still waits the 12h check interval. Zero and negative waits fall back to the default, so that a
// step is not repeated without a pause.
TEST(DecideWait, AfterAnUpdateTheOperationsStateChoosesTheWait) {
  struct Case {
    const char* name;
    UpdateResult result;
    Duration want;
  } cases[] = {
      {"done waits the check interval", {false, std::nullopt, 5s}, 12h},
      {"in progress waits as asked", {true, std::nullopt, 3h}, 3h},
      {"in progress asking nothing", {true, std::nullopt, 0s}, kDefaultInProgressWait},
      {"in progress asking a negative wait", {true, std::nullopt, -1s}, kDefaultInProgressWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WaitAfterUpdate(c.result, 12h), c.want);
  }
}

KeyRecord Ds(uint16_t tag, uint8_t alg, std::string digest, uint8_t digest_type = 2) {
  KeyRecord k;
  k.Tag = tag;
  k.Algorithm = alg;
  k.DigestType = digest_type;
  k.Digest = std::move(digest);
  return k;
}

// Holds one digest, under type 2, so a DS record with digest type 4 finds nothing to match even
// when tag and algorithm agree.
dns::SigningKey Key(uint16_t tag, uint8_t alg, std::string sha256) {
  return dns::SigningKey{tag, alg, {{2, std::move(sha256)}}};
}

// Each algorithm in the resulting set needs at least one DS that matches a signing key in tag,
// algorithm and digest. With DS 1/13 and 3/15 and only key 1/13 signing, 13 is covered and 15 is
// not, so the verdict names algorithm 15 and tag 3. In the double-DS case DS 2/13 matches no key,
// but DS 1/13 already covers its algorithm.
TEST(DecideChain, TheResultingSetKeepsASigningKeyForEveryAlgorithm) {
  struct Case {
    const char* name;
    std::vector<KeyRecord> resulting;
    std::vector<dns::SigningKey> signing;
    bool keeps;
    std::vector<uint8_t> unsigned_algorithms;
    std::vector<uint16_t> tags;
  } cases[] = {
      {"the DS names the signing key", {Ds(1, 13, "AA")}, {Key(1, 13, "aa")}, true, {}, {}},
      {"CDS for a key the zone does not publish",
       {Ds(2, 13, "BB")},
       {Key(1, 13, "AA")},
       false,
       {13},
       {2}},
      {"double-DS rollover: the new DS before its key",
       {Ds(1, 13, "AA"), Ds(2, 13, "BB")},
       {Key(1, 13, "AA")},
       true,
       {},
       {}},
      {"algorithm rollover: the new algorithm's DS before it signs",
       {Ds(1, 13, "AA"), Ds(3, 15, "CC")},
       {Key(1, 13, "AA")},
       false,
       {15},
       {3}},
      {"algorithm rollover: the new algorithm signs",
       {Ds(1, 13, "AA"), Ds(3, 15, "CC")},
       {Key(1, 13, "AA"), Key(3, 15, "CC")},
       true,
       {},
       {}},
      {"only the new algorithm left, and it does not sign yet",
       {Ds(3, 15, "CC")},
       {Key(1, 13, "AA")},
       false,
       {15},
       {3}},
      {"same tag and algorithm, another key (digest differs)",
       {Ds(1, 13, "AB")},
       {Key(1, 13, "AA")},
       false,
       {13},
       {1}},
      {"a digest type the key has no digest for",
       {Ds(1, 13, "AA", 4)},
       {Key(1, 13, "AA")},
       false,
       {13},
       {1}},
      {"the tag matches, the algorithm does not",
       {Ds(1, 8, "AA")},
       {Key(1, 13, "AA")},
       false,
       {8},
       {1}},
      {"two algorithms without a signing key",
       {Ds(4, 15, "DD"), Ds(5, 8, "EE"), Ds(6, 15, "FF")},
       {},
       false,
       {8, 15},
       {4, 5, 6}},
  };
  // The last case also fixes the form of the lists: algorithm 15 occurs twice and is listed once,
  // after 8, while the tags of all three records are kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChainVerdict v = CheckChain(c.resulting, c.signing);
    EXPECT_EQ(v.Keeps, c.keeps);
    EXPECT_EQ(v.UnsignedAlgorithms, c.unsigned_algorithms);
    EXPECT_EQ(v.Tags, c.tags);
  }
}

TEST(DecideChain, ResultingSetIsTheCurrentOneWithTheRequestApplied) {
  plugin::UpdateRequest req;
  req.ToRemove = {Served(2, "BB"), Served(9, "99")};  // 9 is not served: nothing happens
  // Key 3 comes twice in different letter case and key 1 is at the parent already; neither may end
  // up in the set twice.
  req.ToAdd = {Desired(3, "cc"), Desired(3, "CC"), Desired(1, "aa")};
  const auto got = ResultingDSSet({DS(1, "aa"), DS(2, "bb")}, req);
  // Comparison keys: upper-case digests, no DNSKEY fields, each once.
  EXPECT_EQ(got, (std::vector<KeyRecord>{Served(1, "AA"), Served(3, "CC")}));
  EXPECT_EQ(ResultingDSSet({DS(1, "aa")}, plugin::UpdateRequest{}),
            (std::vector<KeyRecord>{Served(1, "AA")}));
}

// A verdict needs at least one server: with none, nothing lags and yet the set does not count as
// published. A lagging entry shows the first eight characters of a digest, so "0123456789" appears
// as "01234567".
TEST(DecidePublication, EveryServerMustServeExactlyTheExpectedSet) {
  const std::vector<KeyRecord> expected = {Served(1, "ABCD"), Served(2, "beef")};
  const auto with_ttl = [](dns::DSRecord ds) {
    ds.Hdr.TTL = 86400;
    return ds;
  };
  struct Case {
    const char* name;
    std::vector<KeyRecord> expected;
    std::vector<Result<std::vector<dns::DSRecord>>> answers;
    bool published;
    std::vector<std::string> lagging;
  } cases[] = {
      {"the same set in any order, TTL and letter case",
       expected,
       {std::vector{DS(2, "BEEF"), with_ttl(DS(1, "abcd"))},
        std::vector{DS(1, "abcd"), DS(2, "beef")}},
       true,
       {}},
      {"a record served twice",
       expected,
       {std::vector{DS(1, "abcd"), DS(2, "beef"), DS(2, "beef")}},
       true,
       {}},
      {"a server still serves the old set",
       expected,
       {std::vector{DS(1, "abcd"), DS(2, "beef")}, std::vector{DS(1, "abcd"), DS(3, "0123456789")}},
       false,
       {"ns2.example.@192.0.2.2:53: DS 1/ECDSAP256SHA256/SHA256/abcd,3/ECDSAP256SHA256/SHA256/"
        "01234567"}},
      {"a server serves one record more",
       expected,
       {std::vector{DS(1, "abcd"), DS(2, "beef"), DS(3, "cafe")}},
       false,
       {"ns1.example.@192.0.2.1:53: DS 1/ECDSAP256SHA256/SHA256/abcd,2/ECDSAP256SHA256/SHA256/"
        "beef,3/ECDSAP256SHA256/SHA256/cafe"}},
      {"NODATA is the empty set",
       expected,
       {std::vector<dns::DSRecord>{}, std::vector{DS(1, "abcd"), DS(2, "beef")}},
       false,
       {"ns1.example.@192.0.2.1:53: DS none"}},
      {"errors and sets, each server named",
       expected,
       {Fail("read tcp 192.0.2.1:53: i/o timeout"), std::vector{DS(1, "abcd"), DS(2, "beef")},
        std::vector{DS(2, "beef")}},
       false,
       {"ns1.example.@192.0.2.1:53: read tcp 192.0.2.1:53: i/o timeout",
        "ns3.example.@192.0.2.3:53: DS 2/ECDSAP256SHA256/SHA256/beef"}},
      {"no server at all", expected, {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<resolver::Nameserver> servers;
    // Counts from 1 to give answer 0 to ns1, answer 1 to ns2 and so on; servers and answers are
    // matched by position.
    for (size_t i = 1; i <= c.answers.size(); ++i) {
      servers.push_back({fmt::format("ns{}.example.", i), fmt::format("192.0.2.{}:53", i)});
    }
    const PublicationVerdict v = CheckPublication(c.expected, servers, c.answers);
    EXPECT_EQ(v.Published, c.published);
    EXPECT_EQ(v.Lagging, c.lagging);
  }
}

}  // namespace
}  // namespace keyferry::zone
