/*
 * Checks the exact debug text that the key-set logging functions write for a zone's desired keys,
 * its current DS records and the planned changes. Each test builds records with small helpers,
 * passes them to a logging function through a capturing logger, and compares the captured lines as
 * a whole vector, so order, spacing and trailing newlines all count. Lines accumulate in the
 * capture across calls until a test clears them.
 */
#include "core/zone/keyset_log.h"

#include <gtest/gtest.h>

namespace keyferry::zone {
namespace {

using model::KeyRecord;

// Longer than the 16 characters the log keeps, so expected lines show only 2bb183af5f225881
// followed by three dots.
const std::string kDigest64 = "2bb183af5f22588179a53b0a98631fad1a292118df3f9c2a1e2d6d6f3ae5c5e1";

// Passing flags also fills in the protocol and public key, giving a record with DNSKEY data;
// without them it carries DS data only. Protocol 3 is the one value DNSSEC allows.
KeyRecord Key(uint16_t tag, uint8_t alg, uint8_t dt, std::string digest,
              std::optional<uint16_t> flags = std::nullopt) {
  KeyRecord r;
  r.Tag = tag;
  r.Algorithm = alg;
  r.DigestType = dt;
  r.Digest = std::move(digest);
  r.Flags = flags;
  if (flags) {
    r.Protocol = 3;
    r.PublicKey = "qg==";
  }
  return r;
}

dns::DSRecord DS(uint16_t tag, uint8_t alg, uint8_t dt, std::string digest) {
  dns::DSRecord d;
  d.Hdr.Name = "example.org.";
  d.KeyTag = tag;
  d.Algorithm = alg;
  d.DigestType = dt;
  d.Digest = std::move(digest);
  return d;
}

// The per-zone logger at debug level, its lines captured.
struct Capture {
  std::vector<std::string> lines;
  logging::Logger log;
  explicit Capture(logging::Level level = logging::Level::kDebug)
      : log(logging::Logger(level, [this](std::string_view l) {
              lines.emplace_back(l);
            }).With({{"group", "main"}, {"zone", "example.org"}})) {}
};

// These attributes come from the logger, so they sit between the message and the record's own
// fields. The leading space separates them from the message.
constexpr const char* kZone = " group=main zone=example.org";

TEST(LogDesiredKeys, SummaryThenOneRecordPerKey) {
  Capture c;
  // The second key covers the fallbacks: unassigned numbers print as UNKNOWN, absent flags print
  // as an empty quoted value, and a 10-character digest is printed whole yet still gets the dots.
  logDesiredKeys(c.log, {Key(12345, 13, 2, kDigest64, 257), Key(7, 4, 6, "0123456789")});
  EXPECT_EQ(c.lines,
            (std::vector<std::string>{
                std::string("level=DEBUG msg=\"desired keys fetched\"") + kZone + " count=2\n",
                std::string("level=DEBUG msg=desired_key[0]") + kZone +
                    " tag=12345 algorithm=ECDSAP256SHA256 digest_type=SHA256 "
                    "digest=2bb183af5f225881... flags=257\n",
                std::string("level=DEBUG msg=desired_key[1]") + kZone +
                    " tag=7 algorithm=UNKNOWN digest_type=UNKNOWN digest=0123456789... "
                    "flags=\"\"\n",
            }));
}

TEST(LogDesiredKeys, EmptySetGivesOneRecord) {
  Capture c;
  logDesiredKeys(c.log, {});
  EXPECT_EQ(c.lines, (std::vector<std::string>{std::string("level=DEBUG msg=\"desired keys: "
                                                           "empty\"") +
                                               kZone + "\n"}));
}

TEST(LogCurrentDS, SummaryThenOneRecordPerDSOrOneRecordWhenEmpty) {
  Capture c;
  // The first digest has 17 characters, one over the limit, so its final A is dropped. The empty
  // digest leaves just the dots.
  logCurrentDS(c.log, {DS(65535, 0, 2, "ABCDEF0123456789A"), DS(1, 15, 4, "")});
  logCurrentDS(c.log, {});
  EXPECT_EQ(
      c.lines,
      (std::vector<std::string>{
          std::string("level=DEBUG msg=\"current DS records queried\"") + kZone + " count=2\n",
          std::string("level=DEBUG msg=current_ds[0]") + kZone +
              " tag=65535 algorithm=UNKNOWN digest_type=SHA256 "
              "digest=ABCDEF0123456789...\n",
          std::string("level=DEBUG msg=current_ds[1]") + kZone +
              " tag=1 algorithm=ED25519 digest_type=SHA384 digest=...\n",
          std::string("level=DEBUG msg=\"current DS records: empty\"") + kZone + "\n",
      }));
}

TEST(LogModifications, AdditionsThenRemovalsAndNothingForAnEmptyList) {
  Capture c;
  // The first key has flags 257, yet the expected line has no flags field, unlike the desired-key
  // output. The empty removal list must not produce even a summary line.
  logModifications(c.log, {Key(1, 13, 2, kDigest64, 257), Key(2, 8, 1, "abc")}, {});
  EXPECT_EQ(c.lines,
            (std::vector<std::string>{
                std::string("level=DEBUG msg=\"DS records to add\"") + kZone + " count=2\n",
                std::string("level=DEBUG msg=to_add[0]") + kZone +
                    " tag=1 algorithm=ECDSAP256SHA256 digest_type=SHA256 "
                    "digest=2bb183af5f225881...\n",
                std::string("level=DEBUG msg=to_add[1]") + kZone +
                    " tag=2 algorithm=RSASHA256 digest_type=SHA1 digest=abc...\n",
            }));

  // Without this, the lines from the previous call would still precede the new ones and the
  // comparison would fail.
  c.lines.clear();
  logModifications(c.log, {Key(3, 13, 2, "aa")}, {Key(4, 13, 2, "BB")});
  EXPECT_EQ(c.lines,
            (std::vector<std::string>{
                std::string("level=DEBUG msg=\"DS records to add\"") + kZone + " count=1\n",
                std::string("level=DEBUG msg=to_add[0]") + kZone +
                    " tag=3 algorithm=ECDSAP256SHA256 digest_type=SHA256 digest=aa...\n",
                std::string("level=DEBUG msg=\"DS records to remove\"") + kZone + " count=1\n",
                std::string("level=DEBUG msg=to_remove[0]") + kZone +
                    " tag=4 algorithm=ECDSAP256SHA256 digest_type=SHA256 digest=BB...\n",
            }));

  c.lines.clear();
  logModifications(c.log, {}, {});
  EXPECT_TRUE(c.lines.empty());
}

TEST(KeySetLogging, WritesNothingAboveDebugLevel) {
  // At info level the same sink stays attached, so an empty vector shows that the level suppressed
  // the summary, per-record and empty-set lines alike.
  Capture c(logging::Level::kInfo);
  logDesiredKeys(c.log, {Key(1, 13, 2, "aa", 257)});
  logDesiredKeys(c.log, {});
  logCurrentDS(c.log, {DS(1, 13, 2, "aa")});
  logModifications(c.log, {Key(1, 13, 2, "aa")}, {Key(1, 13, 2, "AA")});
  EXPECT_TRUE(c.lines.empty());
}

}  // namespace
}  // namespace keyferry::zone
