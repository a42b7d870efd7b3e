/*
 * Feeds canned server answers, or failures in their place, to the checks that decide whether a
 * zone's first DS set may be set up, and compares the refusal each verdict carries. The
 * delegation, DS-absence and signal tests use plain values, while the apex, self-signature and
 * fingerprint tests build really signed sets through the Zone fixture. A check gets a server list
 * as long as its list of answers. The delay test is the one that carries state: the wait returned
 * by one call goes into the next, so its rows have to run in order.
 */
#include "core/zone/lifecycle.h"

#include <gtest/gtest.h>

#include <functional>

#include "dns/compare.h"
#include "support/zone_signer.h"

using namespace std::chrono_literals;

namespace keyferry::zone {
namespace {

using resolver::Nameserver;
using resolver::Signal;
using testing::SignWindow;
using testing::TestKey;
using testing::ZoneSigner;
using Rdatas = std::vector<std::vector<uint8_t>>;

// A fixed time, so that signature windows, replay times and delay steps do not depend on when the
// test runs.
constexpr uint32_t kNow = 1'800'000'000;
// From one hour before kNow to one day after it, so a signature made with this window is in force
// at kNow.
constexpr SignWindow kValid{kNow - 3600, kNow + 86400};
const std::string kZone = "child.example.test.";

// Turns a pass into nullopt, so that one comparison with a table's optional reason covers both
// outcomes. The refusal is dereferenced only after a pass has been ruled out.
std::optional<std::string> reasonOf(const Verdict& v) {
  if (v.passed()) return std::nullopt;
  return std::string(RefusalId(*v.refusal));
}

// A newly signed zone: a KSK that signs its DNSKEY, CDS and CDNSKEY sets, a
// ZSK, and what one of its servers answers.
struct Zone {
  // Has to stay the first member: members are initialised in declaration order, and the keys and
  // the CDS data below are made by calling it.
  ZoneSigner signer{kZone};
  TestKey ksk = signer.NewKey(true);
  TestKey zsk = signer.NewKey(false);
  Rdatas dnskey{ksk.rdata, zsk.rdata};
  Rdatas cds{signer.CDSData(ksk)};
  Rdatas cdnskey{ksk.rdata};
  // Points into this very object, so a copied Zone would go on signing with the key of its source;
  // the tests build each Zone in place.
  const TestKey* signs = &ksk;

  // Signs the set once with the given key and packs set and signature into one message, so a test
  // can pair a set with a key that should not have signed it.
  std::vector<uint8_t> answer(uint16_t type, const Rdatas& set, const TestKey& by) const {
    return signer.Answer(type, set, {signer.Sign(by, type, set, kValid)});
  }
  // The three messages are positional: DNSKEY, CDS, CDNSKEY. They are built from the members at
  // each call, so a change to a member shows in later calls only.
  dns::ServerResponses responses() const {
    return {answer(dns::kTypeDNSKEY, dnskey, *signs), answer(dns::kTypeCDS, cds, *signs),
            answer(dns::kTypeCDNSKEY, cdnskey, *signs)};
  }
  // Dereferences the result unchecked, which holds as long as the fixture's own answers can be
  // read.
  dns::ApexSets apex() const { return *dns::ReadApex(responses(), kZone); }
  // The desired DS set: the KSK's DS.
  std::vector<model::KeyRecord> ds() const { return {dns::KeyRecordFromDS(signer.DS(ksk))}; }
};

std::vector<Nameserver> servers(size_t n) {
  std::vector<Nameserver> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back({"ns.example.net.", fmt::format("192.0.2.{}:53", i + 1)});
  return out;
}

TEST(CheckDelegation, Cases) {
  using Answers = std::vector<Result<std::vector<std::string>>>;
  // One host inside the child zone and one outside it. An accepted delegation must leave out the
  // first and keep the second as its only signal host.
  const std::vector<std::string> mixed = {"ns1.child.example.test.", "ns1.example.net."};
  const struct {
    const char* name;
    Answers answers;
    std::optional<std::string> reason;
    std::vector<std::string> signal_hosts;
  } cases[] = {
      {"every server the same, one host outside",
       {mixed, mixed},
       std::nullopt,
       {"ns1.example.net."}},
      {"a sibling under the parent counts as outside",
       {std::vector<std::string>{"ns.example.test."}, std::vector<std::string>{"ns.example.test."}},
       std::nullopt,
       {"ns.example.test."}},
      {"every host inside the zone",
       {std::vector<std::string>{"a.child.example.test.", "b.child.example.test."},
        std::vector<std::string>{"a.child.example.test.", "b.child.example.test."}},
       "in-domain-only",
       {}},
      {"one server fails", {mixed, Fail("i/o timeout")}, "server-failed", {}},
      {"servers serve different delegations",
       {mixed, std::vector<std::string>{"ns1.example.net."}},
       "servers-disagree",
       {}},
  };
  for (const auto& c : cases) {
    const Delegation d = CheckDelegation(kZone, servers(2), c.answers);
    EXPECT_EQ(reasonOf(d.verdict), c.reason) << c.name << ": " << d.verdict.detail;
    // The hosts are compared on a pass only, so the empty host lists in the refused rows assert
    // nothing.
    if (c.reason) continue;
    EXPECT_EQ(d.signal_hosts, c.signal_hosts) << c.name;
  }
  // With no server there is no disagreement and no failed answer either, yet this must not count
  // as a pass.
  EXPECT_EQ(reasonOf(CheckDelegation(kZone, {}, {}).verdict), "server-failed");
}

// One server with a DS record is enough to refuse, even when another has none, and a server that
// fails counts against the zone too. An empty server list is refused because nobody has confirmed
// the absence.
TEST(CheckNoDS, EveryParentServerMustAnswerWithoutDS) {
  using Answers = std::vector<Result<std::vector<dns::DSRecord>>>;
  dns::DSRecord ds;
  ds.KeyTag = 1;
  ds.Algorithm = 13;
  ds.DigestType = 2;
  ds.Digest = "aa";
  const std::vector<dns::DSRecord> none;
  EXPECT_TRUE(CheckNoDS(servers(2), Answers{none, none}).passed());
  EXPECT_EQ(reasonOf(CheckNoDS(servers(2), Answers{none, std::vector{ds}})), "parent-has-ds");
  EXPECT_EQ(reasonOf(CheckNoDS(servers(2), Answers{none, Fail("rcode REFUSED")})), "server-failed");
  EXPECT_EQ(reasonOf(CheckNoDS({}, {})), "server-failed");
}

TEST(CheckApex, Cases) {
  Zone z;
  const dns::ServerResponses good = z.responses();
  // The same sets, written another way: other TTLs, order, letter case.
  dns::ServerResponses reordered = good;
  reordered.DNSKEY = z.signer.Answer(dns::kTypeDNSKEY, {z.zsk.rdata, z.ksk.rdata, z.zsk.rdata},
                                     {z.signer.Sign(z.ksk, dns::kTypeDNSKEY, z.dnskey, kValid)});
  dns::ServerResponses lame = good;
  // Authoritative and signed by the KSK like the good answer, but naming the ZSK. Only the content
  // differs, so the reason must be a disagreement and not a failure.
  lame.CDS = z.answer(dns::kTypeCDS, {z.signer.CDSData(z.zsk)}, z.ksk);
  dns::ServerResponses refused = good;
  // The last argument is the rcode, 5 being REFUSED, and the one before it sets AA. The other two
  // messages of this server stay good, so one bad message fails the whole server.
  refused.CDS = z.signer.Answer(dns::kTypeCDS, {}, {}, true, 5);
  dns::ServerResponses not_aa = good;
  // The record data is the right one; the cleared AA flag alone must make the server count as
  // failed.
  not_aa.CDNSKEY = z.signer.Answer(dns::kTypeCDNSKEY, z.cdnskey, {}, false);
  const struct {
    const char* name;
    std::vector<Result<dns::ServerResponses>> answers;
    std::optional<std::string> reason;
  } cases[] = {
      {"every address serves the same", {good, good, good}, std::nullopt},
      {"order and repeats do not count", {good, reordered}, std::nullopt},
      {"one address times out", {good, Fail("i/o timeout")}, "server-failed"},
      {"one address refuses", {good, refused}, "server-failed"},
      {"one answer is not authoritative", {good, not_aa}, "server-failed"},
      {"a lame server serves other CDS", {good, lame}, "servers-disagree"},
  };
  for (const auto& c : cases) {
    const Apex a = CheckApex(kZone, servers(c.answers.size()), c.answers);
    EXPECT_EQ(reasonOf(a.verdict), c.reason) << c.name << ": " << a.verdict.detail;
    if (!c.reason) {
      EXPECT_EQ(a.sets, z.apex()) << c.name;
    }
  }
}

TEST(CheckSignals, Cases) {
  Zone z;
  const dns::ApexSets apex = z.apex();
  const std::string name = "_dsboot.child.example.test._signal.ns1.example.net.";
  // Yields a signal that agrees with the apex and is secure unless told otherwise, so that each
  // row below departs from agreement in one respect.
  const auto signal = [&](Signal::Trust trust = Signal::kSecure) {
    Signal s{trust, apex.CDS, apex.CDNSKEY};
    // Another server's writing of the same records: owner case and TTL.
    for (auto& r : s.CDS)
      r.Hdr = {.Name = "_DSBOOT.Child.example.test._signal.NS1.example.net.",
               .Type = dns::kTypeCDS,
               .TTL = 300};
    return s;
  };
  Signal other_key = signal();
  // The CDS records still match, so the difference has to be found in the CDNSKEY set. Calling
  // front() relies on the fixture publishing a CDNSKEY record.
  other_key.CDNSKEY.front().PublicKey = "AwEAAQ==";
  Signal no_cdnskey = signal();
  // A type that the apex has and the signal lacks counts as a difference, even though the CDS sets
  // agree.
  no_cdnskey.CDNSKEY.clear();
  const Signal none{};
  const std::vector<std::string> two = {"ns1.example.net.", "ns2.example.org."};
  const struct {
    const char* name;
    // Result i belongs to host i of the two above. A lookup that failed counts as missing, while a
    // bogus signal counts as insecure although its record sets are empty.
    std::vector<Result<Signal>> signals;
    std::optional<std::string> reason;
    // True only if no host has a signal, which tells a zone without signaling from one where it is
    // incomplete; both are refused as signal-missing.
    bool none;
  } cases[] = {
      {"both signal the apex's records", {signal(), signal()}, std::nullopt, false},
      {"one host has no signal", {signal(), none}, "signal-missing", false},
      {"no host has a signal", {none, none}, "signal-missing", true},
      {"an unsigned signaling zone",
       {signal(), signal(Signal::kInsecure)},
       "signal-insecure",
       false},
      {"a bogus signal", {Signal{Signal::kBogus, {}, {}}, signal()}, "signal-insecure", false},
      {"a signal with another CDNSKEY", {signal(), other_key}, "signal-differs", false},
      {"CDNSKEY at the apex, not in the signal", {no_cdnskey, signal()}, "signal-differs", false},
      {"a signal that could not be asked",
       {signal(), Fail("name too long")},
       "signal-missing",
       false},
  };
  for (const auto& c : cases) {
    const Signals s = CheckSignals(apex, two, c.signals);
    EXPECT_EQ(reasonOf(s.verdict), c.reason) << c.name << ": " << s.verdict.detail;
    EXPECT_EQ(s.none, c.none) << c.name;
  }
  (void)name;
}

TEST(CheckSelfSigned, TheZoneMustValidateWithTheNewDSSetOnEveryServer) {
  Zone z;
  // These signatures are valid and the ZSK is in the DNSKEY set, so a refusal can only come from
  // the DS set not naming the key that signed.
  const auto by_zsk = [&](uint16_t type, const Rdatas& set) {
    return z.signer.Answer(type, set, {z.signer.Sign(z.zsk, type, set, kValid)});
  };
  dns::ServerResponses cds_by_zsk = z.responses();
  cds_by_zsk.CDS = by_zsk(dns::kTypeCDS, z.cds);
  dns::ServerResponses dnskey_by_zsk = z.responses();
  dnskey_by_zsk.DNSKEY = by_zsk(dns::kTypeDNSKEY, z.dnskey);
  // This algorithm 14 key never enters z.dnskey. Its DS below therefore calls for an algorithm
  // that has neither a key nor a signature in the answers.
  TestKey other_alg = z.signer.NewKey(true, 14);
  auto two_algorithms = z.ds();
  two_algorithms.push_back(dns::KeyRecordFromDS(z.signer.DS(other_alg)));
  const struct {
    const char* name;
    std::vector<model::KeyRecord> ds;
    std::vector<dns::ServerResponses> responses;
    bool passes;
  } cases[] = {
      {"the DS names the key that signs everything", z.ds(), {z.responses(), z.responses()}, true},
      {"one server's CDS is signed by a key no DS names",
       z.ds(),
       {z.responses(), cds_by_zsk},
       false},
      {"the DNSKEY set is not signed by the named key", z.ds(), {dnskey_by_zsk}, false},
      {"an algorithm of the set signs nothing", two_algorithms, {z.responses()}, false},
      {"an empty DS set", {}, {z.responses()}, false},
  };
  for (const auto& c : cases) {
    // A good first server does not make up for a bad second one, as the row with cds_by_zsk shows.
    const Verdict v = CheckSelfSigned(kZone, c.ds, servers(c.responses.size()), c.responses, kNow);
    EXPECT_EQ(v.passed(), c.passes) << c.name << ": " << v.detail;
    if (!c.passes) {
      EXPECT_EQ(reasonOf(v), "not-self-signed") << c.name;
    }
  }
}

TEST(CheckReplay, RecordsSignedBeforeTheLastChangeAreRefused) {
  const Timestamp last{.unix_seconds = kNow, .nanos = 0, .offset_seconds = 0};
  // The bound is inclusive: one second before the last change is refused, the very second of the
  // change passes.
  EXPECT_EQ(reasonOf(CheckReplay(kNow - 1, last)), "replayed");
  EXPECT_TRUE(CheckReplay(kNow, last).passed());
  EXPECT_TRUE(CheckReplay(kNow + 60, last).passed());
  // If either time is unknown there is nothing to compare, and this check alone does not refuse.
  EXPECT_TRUE(CheckReplay(std::nullopt, last).passed());
  EXPECT_TRUE(CheckReplay(kNow - 1, std::nullopt).passed());
}

TEST(ObserveDelay, TheSameViewMustBeSeenOftenEnoughOverTheDelay) {
  const auto at = [](int64_t hours) {
    return Timestamp{.unix_seconds = kNow + hours * 3600, .nanos = 0, .offset_seconds = 0};
  };
  const Duration delay = 72h;
  // Empty at first, as when a view has never been seen, then replaced by each call's result.
  std::optional<status::BootstrapWait> kept;
  // Hour 71 has three checks but lacks an hour, and hour 72 meets the delay exactly and is ready.
  // The new view at hour 73 restarts both count and clock, so "b" becomes ready at 73 + 72 = 145.
  const struct {
    int64_t hour;
    std::string view;
    int64_t checks;
    bool ready;
    bool restarted;
  } checks[] = {
      {0, "a", 1, false, false},  {36, "a", 2, false, false}, {71, "a", 3, false, false},
      {72, "a", 4, true, false},  {73, "b", 1, false, true},  {100, "b", 2, false, false},
      {145, "b", 3, true, false},
  };
  for (const auto& c : checks) {
    const DelayProgress p = ObserveDelay(kept, c.view, at(c.hour), delay);
    EXPECT_EQ(p.wait.Checks, c.checks) << "hour " << c.hour;
    EXPECT_EQ(p.ready, c.ready) << "hour " << c.hour;
    EXPECT_EQ(p.restarted, c.restarted) << "hour " << c.hour;
    EXPECT_EQ(p.wait.LastSeen, at(c.hour));
    kept = p.wait;
  }
  // Long enough but too few checks.
  const DelayProgress two =
      ObserveDelay(status::BootstrapWait{"a", 1, at(0), at(0)}, "a", at(80), delay);
  // The kept wait holds one check and this call makes two, one short of three. Of the 72 hours 80
  // have gone by, and the time left stops at zero instead of turning negative.
  EXPECT_FALSE(two.ready);
  EXPECT_EQ(two.checks_left, 1);
  EXPECT_EQ(two.time_left, Duration::zero());
  // The first sight already counts as a check, so two of three remain, but it uses up none of the
  // delay.
  const DelayProgress early = ObserveDelay(std::nullopt, "a", at(0), delay);
  EXPECT_EQ(early.time_left, delay);
  EXPECT_EQ(early.checks_left, 2);
}

TEST(BootstrapFingerprint, ChangesWithTheDelegationOrTheApex) {
  Zone z;
  const dns::ApexSets apex = z.apex();
  dns::ApexSets other = apex;
  // Leaves one of the two DNSKEY records and the CDS and CDNSKEY sets untouched, so the
  // fingerprint has to cover the DNSKEY set as well.
  other.DNSKEY.pop_back();
  const std::string base = BootstrapFingerprint({"ns1.example.net."}, apex);
  EXPECT_EQ(base.size(), 64u);
  // Host names differing in letter case are the same host, so a server's spelling must not change
  // the fingerprint and restart a wait.
  EXPECT_EQ(base, BootstrapFingerprint({"NS1.example.net."}, apex));
  EXPECT_NE(base, BootstrapFingerprint({"ns2.example.net."}, apex));
  EXPECT_NE(base, BootstrapFingerprint({"ns1.example.net."}, other));
}

}  // namespace
}  // namespace keyferry::zone
