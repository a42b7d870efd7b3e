// The resolver client against real peers: named serving a signed parent and
// its children, unbound validating them from the parent's key.
#include <gtest/gtest.h>

#include <optional>

#include "base/text.h"
#include "core/resolver/client.h"
#include "core/resolver/desired_keys.h"
#include "dns/compare.h"
#include "dns/dnssec.h"
#include "dns/outbound.h"
#include "dns/wire.h"
#include "support/loop_resolver.h"
#include "support/peers.h"

using namespace std::chrono_literals;

namespace keyferry {
namespace {

using testing::ChildZone;
using testing::Peers;

// Runs the client against one named and unbound pair that the whole suite shares, since
// SetUpTestSuite builds the peers once and the tests only read from them. SetUp gives each test
// its own client_, pointed at unbound through a resolver file, and the helpers block on its
// coroutines so that test bodies read top to bottom. Most queries go through unbound and so depend
// on its validation. The later tests also fetch from named itself, to check signatures in the
// client's own code.
class DNSThroughValidatingResolver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string missing;
    // A missing program leaves peers_ null and sets skip_reason_, which SetUp turns into a skip of
    // each test instead of a failure.
    if (!Peers::Available(&missing)) {
      skip_reason_ = new std::string(missing + " is not installed");
      return;
    }
    testing::PeersOptions opts;
    opts.parent = "parent.example";
    // One child per state a zone can be in, so no test has to change the peers. "leaving" turns
    // publish_cds off so that the delete records of RFC 8078 (algorithm 0) stand alone, not beside
    // CDS records for its key.
    opts.children = {
        {.label = "signed"},
        {.label = "broken", .signing = ChildZone::Signing::kExpired},
        {.label = "insecure", .signing = ChildZone::Signing::kUnsigned, .ds_at_parent = false},
        {.label = "quiet", .publish_cds = false},
        {.label = "leaving",
         .publish_cds = false,
         .extra_records = {"@ IN CDS 0 0 0 00", "@ IN CDNSKEY 0 3 0 AA=="}},
    };
    peers_ = new Peers(std::move(opts));
  }

  static void TearDownTestSuite() {
    // Deleting null does nothing, so this also serves a suite that was skipped before the peers
    // were built.
    delete peers_;
    peers_ = nullptr;
    delete skip_reason_;
    skip_reason_ = nullptr;
  }

  void SetUp() override {
    // This has to come before the check of peers_, which is null in a skipped suite and would turn
    // the skip into a failure.
    if (skip_reason_ != nullptr) GTEST_SKIP() << *skip_reason_;
    ASSERT_NE(peers_, nullptr);
    // The daemon's way in: a resolver file naming 127.0.0.1, here with the
    // resolver's test port.
    auto servers = resolver::ReadResolvConf(peers_->resolv_conf(), peers_->unbound_port());
    ASSERT_TRUE(servers) << servers.error().message();
    ASSERT_EQ(*servers, std::vector<std::string>{peers_->unbound_address()});
    // The list is moved from here, so the comparison above must come first. A fatal failure
    // earlier in SetUp keeps the test body from running, so the helpers don't meet an empty
    // client_.
    client_.emplace(std::move(*servers), 5s);
  }

  void TearDown() override {
    // The peers' logs are printed only for a failed test.
    if (HasFailure() && peers_ != nullptr) {
      std::cerr << "unbound log:\n"
                << peers_->UnboundLog() << "\nnamed log:\n"
                << peers_->NamedLog();
    }
  }

  // Owned by the suite, not by a test: set in SetUpTestSuite and freed in TearDownTestSuite.
  static inline Peers* peers_ = nullptr;
  static inline std::string* skip_reason_ = nullptr;
  Result<resolver::FetchResult> FetchZoneKeys(const std::string& zone) {
    return client_->Run(client_->client().FetchZoneKeys(ctx_, zone));
  }
  Result<std::vector<dns::DSRecord>> QueryDS(const std::string& zone) {
    return client_->Run(client_->client().QueryDS(ctx_, zone));
  }
  Result<std::vector<dns::DSRecord>> QueryCDS(const std::string& zone) {
    // CDS has the same record data layout as DS, so the DS type can hold it. This path skips
    // FetchZoneKeys, so its errors lack the "querying CDNSKEY: " prefix.
    return client_->Run(client_->client().queryTypedAD<dns::DSRecord>(ctx_, zone, dns::kTypeCDS));
  }

  std::optional<testing::LoopResolver> client_;
  const Context ctx_ = Context::Background();
};

TEST_F(DNSThroughValidatingResolver, FetchZoneKeysReturnsTheValidatedKeySet) {
  const auto& key = peers_->Key("signed.parent.example.");
  auto got = FetchZoneKeys("signed.parent.example");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->sentinel);
  ASSERT_EQ(got->keys.size(), 1u);
  const auto& k = got->keys[0];
  EXPECT_EQ(k.Tag, key.tag);  // as dnssec-keygen numbered the key
  EXPECT_EQ(k.Algorithm, 13);
  EXPECT_EQ(k.DigestType, 2);
  EXPECT_EQ(k.Digest, key.ds_digest);
  // 256 marks a zone key and 1 a secure entry point, which together give the 257 of a key-signing
  // key.
  EXPECT_EQ(k.Flags, 257);
  EXPECT_EQ(k.Protocol, 3);
  EXPECT_EQ(k.PublicKey, key.public_key);
}

TEST_F(DNSThroughValidatingResolver, QueryDSReturnsTheParentsDSSetAlignedWithTheKeys) {
  const auto& key = peers_->Key("signed.parent.example.");
  auto ds = QueryDS("signed.parent.example.");
  ASSERT_TRUE(ds) << ds.error().message();
  ASSERT_EQ(ds->size(), 1u);
  EXPECT_EQ((*ds)[0].KeyTag, key.tag);
  EXPECT_EQ((*ds)[0].Algorithm, 13);
  EXPECT_EQ((*ds)[0].DigestType, 2);
  EXPECT_EQ((*ds)[0].Digest, key.ds_digest);

  auto keys = FetchZoneKeys("signed.parent.example.");
  ASSERT_TRUE(keys) << keys.error().message();
  // Both differences empty means that the DS set computed from the child's keys is exactly what
  // the parent holds.
  const auto delta = dns::CompareDS(*ds, keys->keys);
  EXPECT_TRUE(delta.ToAdd.empty());
  EXPECT_TRUE(delta.ToRemove.empty());
}

TEST_F(DNSThroughValidatingResolver, BrokenSignaturesNeverGiveAnAnswer) {
  const std::string server = peers_->unbound_address();
  auto keys = FetchZoneKeys("broken.parent.example");
  ASSERT_FALSE(keys) << "bogus zone gave " << keys->keys.size() << " keys";
  const std::string& msg = keys.error().message();
  // Either refusal will do: the resolver may report the failure itself, or answer without the AD
  // flag and have the client turn the answer down.
  EXPECT_TRUE(msg == "querying CDNSKEY: " + server + ": rcode SERVFAIL" ||
              msg == "querying CDNSKEY: " + server + ": AD flag not set")
      << msg;
  auto cds = QueryCDS("broken.parent.example");
  ASSERT_FALSE(cds);
  EXPECT_TRUE(cds.error().message() == server + ": rcode SERVFAIL" ||
              cds.error().message() == server + ": AD flag not set")
      << cds.error().message();
  // The parent's side is intact: its DS for the child validates.
  auto ds = QueryDS("broken.parent.example");
  ASSERT_TRUE(ds) << ds.error().message();
  EXPECT_EQ(ds->size(), 1u);
}

TEST_F(DNSThroughValidatingResolver, InsecureZoneAnswersWithoutAD) {
  const std::string server = peers_->unbound_address();
  auto keys = FetchZoneKeys("insecure.parent.example");
  ASSERT_FALSE(keys);
  // Unlike the broken zone, just one message fits here: an unsigned zone without a DS is a
  // legitimate state, so unbound answers normally but can't set AD.
  EXPECT_EQ(keys.error().message(), "querying CDNSKEY: " + server + ": AD flag not set");
  // The records are there, only unvalidated.
  auto raw = client_->Run(
      client_->client().queryInternal(ctx_, "insecure.parent.example", dns::kTypeCDS, false));
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->size(), 1u);
  // The parent proves, signed, that it holds no DS: an empty current set.
  auto ds = QueryDS("insecure.parent.example");
  ASSERT_TRUE(ds) << ds.error().message();
  EXPECT_TRUE(ds->empty());
}

// Both zones give an empty key list, and only the sentinel flag tells "nothing published" from
// "remove the DS set". A caller must look at the flag before it reads an empty list as nothing to
// do.
TEST_F(DNSThroughValidatingResolver, ValidatedAbsenceAndSentinel) {
  auto quiet = FetchZoneKeys("quiet.parent.example");
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_FALSE(quiet->sentinel);
  EXPECT_TRUE(quiet->keys.empty());

  auto leaving = FetchZoneKeys("leaving.parent.example");
  ASSERT_TRUE(leaving) << leaving.error().message();
  EXPECT_TRUE(leaving->sentinel);
  EXPECT_TRUE(leaving->keys.empty());
}

TEST_F(DNSThroughValidatingResolver, NonexistentNameIsAnRcodeError) {
  // A name that doesn't exist is an error, whereas an existing delegation without DS, such as
  // "insecure", gives a successful empty set.
  auto got = QueryDS("nothing.signed.parent.example");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), peers_->unbound_address() + ": rcode NXDOMAIN");
}

// The zone's DNSKEY answer straight from named, signatures and all.
std::vector<uint8_t> DNSKEYAnswer(const Peers& peers, const std::string& zone) {
  auto query = dns::BuildQuery(4242, zone, dns::kTypeDNSKEY, {.recursion_desired = false});
  EXPECT_TRUE(query);
  auto answer =
      dns::BlockingExchangeTCP(Context::Background(), peers.named_address(), {*query}, 5s);
  // The ASSERT macros need a function returning void, so a failed exchange is recorded with EXPECT
  // and the caller gets an empty vector.
  EXPECT_TRUE(answer) << answer.error().message();
  return answer ? answer->front() : std::vector<uint8_t>{};
}

// RRSIG inception and expiration are 32-bit counts of seconds, hence the narrowing.
uint32_t Now() { return static_cast<uint32_t>(::time(nullptr)); }

TEST_F(DNSThroughValidatingResolver, SigningKeysAreThoseWhoseSignatureOverTheKeySetVerifies) {
  const std::string zone = "signed." + peers_->parent();
  const auto& key = peers_->Key(zone);
  const auto answer = DNSKEYAnswer(*peers_, zone);
  auto keys = dns::ZoneSigningKeys(answer, zone, Now());
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(keys->at(0).Tag, key.tag);
  EXPECT_EQ(keys->at(0).Algorithm, key.algorithm);
  // Digests is keyed by DS digest type, with values in hex: type 1 (SHA-1) has 20 bytes and so 40
  // characters, type 4 (SHA-384) 48 bytes and 96 characters.
  EXPECT_EQ(keys->at(0).Digests.at(2), key.ds_digest);
  EXPECT_EQ(keys->at(0).Digests.at(1).size(), 40u);
  EXPECT_EQ(keys->at(0).Digests.at(4).size(), 96u);
  // The owner's name in another letter case is the same zone.
  auto upper = dns::ZoneSigningKeys(answer, keyferry::ToUpper(zone), Now());
  ASSERT_TRUE(upper);
  // A DS digest covers the owner name as well as the key, so equality here shows that the name is
  // brought to one letter case before hashing.
  EXPECT_EQ(*upper, *keys);
}

TEST_F(DNSThroughValidatingResolver, NoSigningKeyWithoutAValidSignature) {
  const std::string zone = "signed." + peers_->parent();
  const auto answer = DNSKEYAnswer(*peers_, zone);
  // The key's bytes altered in the answer: its signature no longer verifies.
  auto tampered = answer;
  auto public_key = dns::Base64Decode(peers_->Key(zone).public_key);
  ASSERT_TRUE(public_key);
  // The key is searched for as raw bytes, which works because DNSKEY data stands uncompressed in
  // the message.
  auto at = std::search(tampered.begin(), tampered.end(), public_key->begin(), public_key->end());
  ASSERT_NE(at, tampered.end());
  // One flipped bit inside the key leaves all lengths intact, so the message still parses and the
  // case tests verification, not parsing.
  at[10] ^= 0x01;
  // A signature altered: the answer ends with the RRSIG, then the OPT record
  // (11 bytes).
  auto bad_signature = answer;
  // Keeps the unsigned subtraction below from wrapping if the answer came back empty.
  ASSERT_GT(bad_signature.size(), 40u);
  // In a 300-byte answer the OPT record starts at index 289 and the signature ends at 288, so this
  // changes index 284, well inside the signature.
  bad_signature[bad_signature.size() - 11 - 5] ^= 0x01;
  struct Case {
    const char* name;
    std::vector<uint8_t> answer;
    std::string zone;
    // The time is passed in, so one answer can be judged 400 days before or after the present
    // without being signed again.
    uint32_t now;
  } cases[] = {
      {"expired signatures", DNSKEYAnswer(*peers_, "broken." + peers_->parent()),
       "broken." + peers_->parent(), Now()},
      {"a key altered on the way", tampered, zone, Now()},
      {"a signature altered on the way", bad_signature, zone, Now()},
      {"the answer of another zone", answer, "broken." + peers_->parent(), Now()},
      {"before the signatures' inception", answer, zone, Now() - 400 * 86400},
      {"after their expiration", answer, zone, Now() + 400 * 86400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = dns::ZoneSigningKeys(c.answer, c.zone, c.now);
    ASSERT_TRUE(keys) << keys.error().message();
    // A readable answer with no verifying key is a success with an empty list; only an unreadable
    // message is an error.
    EXPECT_TRUE(keys->empty());
  }
  // Five bytes are fewer than the 12 of a DNS header, so this can't be parsed at all.
  auto garbage = dns::ZoneSigningKeys(std::vector<uint8_t>(5, 0xff), zone, Now());
  EXPECT_FALSE(garbage);
}

// The strict checks' view of a child: its nameservers found through unbound,
// then asked directly over TCP (named, at its test port) and validated from
// the parent's DS set.
TEST_F(DNSThroughValidatingResolver, NameserversAskedDirectlyGiveWhatTheResolverGives) {
  testing::LoopResolver direct_to_named({peers_->unbound_address()}, 5s);
  resolver::DNSClient& async = direct_to_named.client();
  // Must precede ZoneNameservers, whose expected addresses below carry named's test port.
  async.set_nameserver_port(peers_->named_port());
  // Takes an awaitable of any result type, so the calls below can share one way of blocking on the
  // loop.
  const auto run = [&direct_to_named]<class T>(asio::awaitable<T> call) {
    return direct_to_named.Run(std::move(call));
  };
  const std::string zone = "signed." + peers_->parent();
  auto servers = run(async.ZoneNameservers(ctx_, zone, 16));
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_EQ(
      *servers,
      (std::vector<resolver::Nameserver>{{"ns." + peers_->parent(), peers_->named_address()}}));
  auto current = QueryDS(zone);
  ASSERT_TRUE(current) << current.error().message();
  auto answers = run(async.AskNameservers(ctx_, zone, *servers, *current));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0]) << answers[0].error().message();
  // Builds the key set from the directly fetched records, to be compared with the one
  // FetchZoneKeys gets through unbound.
  auto direct = resolver::desiredKeySet(zone, answers[0]->CDNSKEY, answers[0]->CDS);
  auto resolved = FetchZoneKeys(zone);
  ASSERT_TRUE(direct && resolved);
  EXPECT_EQ(direct->keys, resolved->keys);

  // A zone without CDS: empty sets, nothing to sign.
  const std::string quiet = "quiet." + peers_->parent();
  auto quiet_ds = QueryDS(quiet);
  ASSERT_TRUE(quiet_ds) << quiet_ds.error().message();
  auto none = run(async.AskNameservers(ctx_, quiet, *servers, *quiet_ds));
  // The DNSKEY set still has to chain to quiet's DS; only then does the absence of CDS count as a
  // valid empty result.
  ASSERT_TRUE(none[0]) << none[0].error().message();
  EXPECT_TRUE(none[0]->CDS.empty() && none[0]->CDNSKEY.empty());

  // Another zone's DS names no key of this one; expired signatures do not
  // chain, whatever the DS; an unsigned zone has no key to chain to.
  const struct {
    std::string zone;
    std::string ds_of;
  } refused[] = {
      {zone, "quiet." + peers_->parent()},
      {"broken." + peers_->parent(), "broken." + peers_->parent()},
      {"insecure." + peers_->parent(), zone},
  };
  for (const auto& c : refused) {
    auto ds = QueryDS(c.ds_of);
    // An empty DS set would name no key whatever the zone, so each case needs a real one. That is
    // why "insecure", which has none, borrows the signed zone's.
    ASSERT_TRUE(ds && !ds->empty()) << c.ds_of;
    auto got = run(async.AskNameservers(ctx_, c.zone, *servers, *ds));
    ASSERT_FALSE(got[0]) << c.zone;
    EXPECT_EQ(got[0].error().message(),
              "no key that a current DS record names signs the DNSKEY set")
        << c.zone;
  }
  // A zone named has no data for: not authoritative, REFUSED.
  auto foreign = run(async.AskNameservers(ctx_, "elsewhere.example", *servers, *current));
  ASSERT_FALSE(foreign[0]);
  // The DS set passed in belongs to another zone, but the refusal of the DNSKEY query is what gets
  // reported, not a failed chain.
  EXPECT_EQ(foreign[0].error().message(), "DNSKEY: rcode REFUSED");
}

}  // namespace
}  // namespace keyferry
