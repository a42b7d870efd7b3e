/*
 * Checks that a zone's CDS and CDNSKEY sets are accepted only through an unbroken chain: a current
 * DS names a key, that key signs the DNSKEY set, and such a key signs the other two sets. A
 * Fixture holds the plan of keys, sets, signers and windows; a case alters the plan, responses()
 * turns it into signed messages, and ValidateFromDS judges them at a fixed time. Further tests
 * damage finished messages instead of the plan. The last test covers NewestInception, which reads
 * the signing time out of RRSIG records.
 */
#include "dns/dnssec.h"

#include <gtest/gtest.h>

#include <functional>

#include "dns/records.h"
#include "support/zone_signer.h"

namespace keyferry::dns {
namespace {

using testing::SignWindow;
using testing::TestKey;
using testing::ZoneSigner;
using Rdatas = std::vector<std::vector<uint8_t>>;

constexpr uint32_t kNow = 1'800'000'000;
// Wide enough on both sides of kNow that a signature fails on time only where a case sets another
// window.
constexpr SignWindow kValid{kNow - 3600, kNow + 86400};

// A zone with a KSK its parent's DS names, a ZSK, and a second KSK that is
// published but no DS names; each server answer is built from this plan.
struct Fixture {
  // Declared first because the initialisers of the keys, the DS and the CDS data below call it in
  // declaration order.
  ZoneSigner signer{"example.test."};
  TestKey ksk = signer.NewKey(true);
  TestKey zsk = signer.NewKey(false);
  TestKey other = signer.NewKey(true);
  std::vector<DSRecord> current{signer.DS(ksk)};

  Rdatas dnskey{ksk.rdata, zsk.rdata, other.rdata};
  // These pointers refer to keys inside this object, so a Fixture is changed in place through a
  // reference; the signers in a copy would still point at the source's keys.
  std::vector<const TestKey*> dnskey_signers{&ksk, &zsk};
  SignWindow dnskey_window = kValid;
  // Finished signatures that are served along with those made for dnskey_signers. They let a case
  // serve a signature over a set other than the one in the answer.
  Rdatas dnskey_extra_sigs;
  Rdatas cds{signer.CDSData(ksk), signer.CDSData(other)};
  std::vector<const TestKey*> cds_signers{&ksk};
  SignWindow cds_window = kValid;
  Rdatas cdnskey{ksk.rdata, other.rdata};
  std::vector<const TestKey*> cdnskey_signers{&ksk};

  // Takes the ready signatures by value and appends one for each signer, so an empty signer list
  // with no ready ones gives an answer without any RRSIG.
  std::vector<uint8_t> answer(uint16_t type, const Rdatas& set,
                              const std::vector<const TestKey*>& by, const SignWindow& window,
                              Rdatas sigs = {}) const {
    for (const TestKey* k : by) sigs.push_back(signer.Sign(*k, type, set, window));
    return signer.Answer(type, set, sigs);
  }
  // Reads the plan at the time of the call, so a change has to be made before it. The CDNSKEY
  // window is fixed; only the DNSKEY and CDS windows can be altered.
  ServerResponses responses() const {
    return {answer(kTypeDNSKEY, dnskey, dnskey_signers, dnskey_window, dnskey_extra_sigs),
            answer(kTypeCDS, cds, cds_signers, cds_window),
            answer(kTypeCDNSKEY, cdnskey, cdnskey_signers, kValid)};
  }
};

TEST(ValidateFromDS, AcceptsTheSetsOfAServerChainedToTheCurrentDS) {
  Fixture f;
  auto got = ValidateFromDS(f.responses(), "Example.Test", f.current, kNow);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->CDS.size(), 2u);
  ASSERT_EQ(got->CDNSKEY.size(), 2u);
  for (const auto& r : got->CDS) {
    EXPECT_EQ(r.Hdr.Type, kTypeCDS);
    // The name was passed without its final dot and comes back with it, in the caller's letter
    // case and not in the server's.
    EXPECT_EQ(r.Hdr.Name, "Example.Test.");
    // The TTL is cleared, so that sets from servers with different TTLs can be compared with plain
    // equality.
    EXPECT_EQ(r.Hdr.TTL, 0u);
  }
  const DSRecord want = f.signer.DS(f.ksk);
  // Searches the whole set instead of looking at a position, since the order of the returned
  // records is not tied to that of the answer.
  EXPECT_TRUE(std::any_of(got->CDS.begin(), got->CDS.end(), [&](const DSRecord& r) {
    return r.KeyTag == want.KeyTag && r.Digest == want.Digest && r.DigestType == 2;
  }));
}

TEST(ValidateFromDS, SameSetsCompareEqualWhateverTheOrderAndRepetition) {
  Fixture a;
  auto first = ValidateFromDS(a.responses(), "example.test", a.current, kNow);
  // The braces copy the elements before the assignment replaces the vector, so reading a.cds on
  // the right is well defined. The second record now comes first and again last.
  a.cds = {a.cds[1], a.cds[0], a.cds[1]};
  a.cdnskey = {a.cdnskey[1], a.cdnskey[0]};
  auto second = ValidateFromDS(a.responses(), "example.test", a.current, kNow);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  // Taking two of the three entries away leaves just the record for the other KSK, so the set
  // really loses a member and not merely a repeat.
  a.cds.pop_back();
  a.cds.pop_back();
  auto fewer = ValidateFromDS(a.responses(), "example.test", a.current, kNow);
  ASSERT_TRUE(fewer.has_value());
  EXPECT_NE(*first, *fewer);
}

TEST(ValidateFromDS, Cases) {
  const std::string no_chain = "no key that a current DS record names signs the DNSKEY set";
  // The accepted rows matter as much as the refused ones: one DS that matches is enough even
  // beside a DS for an unpublished key, a SHA-384 DS is as good as a SHA-256 one, and having
  // neither CDS nor CDNSKEY is no error.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string error;  // empty: accepted
  } cases[] = {
      {"DNSKEY set signed only by a key no DS names",
       [](Fixture& f) {
         // Both signatures are valid and both keys are published, yet being in the DNSKEY set
         // gives a key no standing without a DS.
         f.dnskey_signers = {&f.zsk, &f.other};
       },
       no_chain},
      {"DS naming the KSK with a wrong digest",
       [](Fixture& f) { f.current[0].Digest[0] = f.current[0].Digest[0] == 'a' ? 'b' : 'a'; },
       no_chain},
      {"DS naming the KSK with SHA-384", [](Fixture& f) { f.current = {f.signer.DS(f.ksk, 4)}; },
       ""},
      {"DS naming a key that is not published, and the KSK",
       [](Fixture& f) { f.current.push_back(f.signer.DS(f.signer.NewKey(true))); }, ""},
      {"DNSKEY signature expired",
       [](Fixture& f) {
         // Ends one second before kNow, so the refusal is down to the expiry bound alone.
         f.dnskey_window = {kNow - 7200, kNow - 1};
       },
       no_chain},
      {"DNSKEY signature not valid yet",
       [](Fixture& f) {
         // Begins one second after kNow, the mirror image of the expired case.
         f.dnskey_window = {kNow + 1, kNow + 7200};
       },
       no_chain},
      {"DNSKEY signature over another set",
       [](Fixture& f) {
         // The KSK signed the set without the other KSK; it is served with it.
         f.dnskey_signers = {};
         // This replaces the signatures usually made by dnskey_signers, which is emptied above;
         // otherwise the KSK's good signature would still carry the chain.
         f.dnskey_extra_sigs = {
             f.signer.Sign(f.ksk, kTypeDNSKEY, {f.ksk.rdata, f.zsk.rdata}, kValid)};
       },
       no_chain},
      {"CDS signed only by the ZSK", [](Fixture& f) { f.cds_signers = {&f.zsk}; },
       "CDS set is not signed by a key that a current DS record names"},
      {"CDS signed only by a published KSK no DS names",
       [](Fixture& f) { f.cds_signers = {&f.other}; },
       "CDS set is not signed by a key that a current DS record names"},
      {"CDS signature expired",
       [](Fixture& f) {
         f.cds_window = {kNow - 7200, kNow - 1};
       },
       "CDS set is not signed by a key that a current DS record names"},
      {"CDNSKEY not signed", [](Fixture& f) { f.cdnskey_signers = {}; },
       "CDNSKEY set is not signed by a key that a current DS record names"},
      {"no CDS and no CDNSKEY",
       [](Fixture& f) {
         f.cds = {};
         f.cdnskey = {};
       },
       ""},
      {"malformed CDS data, validly signed",
       [](Fixture& f) {
         // Two bytes cannot hold the four that come before a CDS digest: key tag, algorithm and
         // digest type. The KSK signs them all the same, so the signature holds and the error must
         // come from reading the record.
         f.cds = {{0x01, 0x02}};
       },
       "malformed CDS record"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new fixture with new keys, so changes do not add up.
    Fixture f;
    c.change(f);
    auto got = ValidateFromDS(f.responses(), "example.test", f.current, kNow);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      // ASSERT leaves the test here, because error() below may be read only when there is no
      // value.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(ValidateFromDS, ResponsesThatAreNotAuthoritativeAnswers) {
  Fixture f;
  const ServerResponses good = f.responses();
  struct Case {
    const char* name;
    std::function<void(ServerResponses&)> change;
    std::string error;
  } cases[] = {
      {"CDS refused",
       [&](ServerResponses& r) { r.CDS = f.signer.Answer(kTypeCDS, {}, {}, true, 5); },
       "CDS: rcode REFUSED"},
      {"DNSKEY without AA",
       [&](ServerResponses& r) {
         // The final argument clears AA. Set and signature are good, so the missing flag is all
         // that can be refused.
         r.DNSKEY = f.signer.Answer(kTypeDNSKEY, f.dnskey,
                                    {f.signer.Sign(f.ksk, kTypeDNSKEY, f.dnskey, kValid)}, false);
       },
       "DNSKEY: answer is not authoritative"},
      {"CDNSKEY garbage",
       [](ServerResponses& r) {
         // Shorter than the 12-byte DNS header, so there is not even a message to parse.
         r.CDNSKEY = {1, 2, 3};
       },
       "CDNSKEY: message of 3 bytes"},
      {"CDS truncated", [](ServerResponses& r) { r.CDS.resize(r.CDS.size() - 10); },
       "CDS: malformed message: malformed data"},
      {"CDS answer for another zone",
       [](ServerResponses& r) {
         // A well-formed answer signed by its own zone's key. It is not an error of the message,
         // so it passes the checks that the rows above fail.
         ZoneSigner other("other.test.");
         const TestKey k = other.NewKey(true);
         const Rdatas set{other.CDSData(k)};
         r.CDS = other.Answer(kTypeCDS, set, {other.Sign(k, kTypeCDS, set, kValid)});
       },
       ""},
  };
  for (const auto& c : cases) {
    // Each change is made to a copy, which keeps the good responses intact for the next row.
    ServerResponses r = good;
    c.change(r);
    auto got = ValidateFromDS(r, "example.test", f.current, kNow);
    if (c.error.empty()) {
      // Records at another name are not the zone's: an empty CDS set, which
      // then disagrees with the server's CDNSKEY set when paired.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_TRUE(got->CDS.empty()) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

// An RRSIG at the owner over the covered type with only the fields
// NewestInception reads filled in.
RR rrsig(std::string owner, uint16_t covered, uint32_t inception) {
  // The fixed part of an RRSIG, before the signer's name, is 18 bytes long. The covered type is in
  // bytes 0 and 1 and the inception time in bytes 12 to 15.
  std::vector<uint8_t> rdata(18, 0);
  rdata[0] = static_cast<uint8_t>(covered >> 8);
  rdata[1] = static_cast<uint8_t>(covered);
  // Writes the time in network order: i = 0 takes the top byte with a shift of 24, i = 3 the
  // lowest with a shift of 0.
  for (int i = 0; i < 4; ++i) rdata[12 + i] = static_cast<uint8_t>(inception >> (24 - 8 * i));
  return GenericRecord{.Hdr = {.Name = std::move(owner), .Type = kTypeRRSIG}, .Rdata = rdata};
}

TEST(NewestInception, TheNewestSignatureOverTheTypeAtTheName) {
  const int64_t now = kNow;
  const std::vector<RR> records = {
      rrsig("example.test.", kTypeCDS, kNow - 7200), rrsig("Example.Test.", kTypeCDS, kNow - 60),
      rrsig("example.test.", kTypeCDNSKEY, kNow),         // another type
      rrsig("other.example.test.", kTypeCDS, kNow + 10),  // another name
  };
  // Of the two signatures that qualify, the one 60 seconds old wins over the one two hours old.
  // Its owner is written in another letter case, so names have to match regardless of case.
  EXPECT_EQ(NewestInception(records, "example.test", kTypeCDS, now), now - 60);
  EXPECT_EQ(NewestInception(records, "example.test", kTypeDNSKEY, now), std::nullopt);
  // The 32-bit field wraps: a time just past 2^32 seconds reads as such.
  const int64_t later = (int64_t{1} << 32) + 100;
  // The field holds 50 and could mean second 50 or second 2^32 + 50. With the present at 2^32 +
  // 100 the second reading is only 50 seconds away, so it is the one chosen.
  EXPECT_EQ(
      NewestInception({rrsig("example.test.", kTypeCDS, 50)}, "example.test", kTypeCDS, later),
      (int64_t{1} << 32) + 50);
}

}  // namespace
}  // namespace keyferry::dns
