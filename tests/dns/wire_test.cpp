/*
 * Checks how DNS names, mnemonics, key tags, text encodings and whole messages go to and from
 * their wire form. Queries from BuildQuery are read back by the test support's decoder, and its
 * Response turns such a query into an answer for ParseMessage. UPDATE messages are compared byte
 * for byte and then read back as ordinary messages. Where random input is used, the generator has
 * a fixed seed, so a failure repeats on the next run.
 */
#include "dns/wire.h"

#include <gtest/gtest.h>

#include <random>

#include "dns/knot.h"
#include "dns/mnemonics.h"
#include "dns/name.h"
#include "support/dns_server.h"

namespace keyferry::dns {
namespace {

using testing::ReceivedQuery;
using testing::Response;

TEST(RcodeName, EveryMnemonicAndEmptyTextOtherwise) {
  // Code 16 also stands for BADVERS in EDNS; the name expected here is the TSIG one, BADSIG.
  const std::pair<int, std::string> known[] = {
      {0, "NOERROR"},  {1, "FORMERR"},  {2, "SERVFAIL"},  {3, "NXDOMAIN"},  {4, "NOTIMP"},
      {5, "REFUSED"},  {6, "YXDOMAIN"}, {7, "YXRRSET"},   {8, "NXRRSET"},   {9, "NOTAUTH"},
      {10, "NOTZONE"}, {16, "BADSIG"},  {17, "BADKEY"},   {18, "BADTIME"},  {19, "BADMODE"},
      {20, "BADNAME"}, {21, "BADALG"},  {22, "BADTRUNC"}, {23, "BADCOOKIE"}};
  for (const auto& [code, name] : known) EXPECT_EQ(RcodeName(code), name) << code;
  // These fall in the gap between 10 and 16, above 23 and below zero. A caller can tell an unknown
  // code by the empty text.
  for (int code : {11, 12, 15, 24, 100, 4095, -1}) EXPECT_EQ(RcodeName(code), "") << code;
}

TEST(Mnemonics, AlgorithmAndDigestTypeTables) {
  // Runs through 0 to 17 without a gap, then the top of the range, so the unassigned numbers
  // between the named ones are checked too.
  const std::pair<int, std::string_view> algos[] = {{0, "UNKNOWN"},
                                                    {1, "RSAMD5"},
                                                    {2, "DH"},
                                                    {3, "DSA"},
                                                    {4, "UNKNOWN"},
                                                    {5, "RSASHA1"},
                                                    {6, "DSA-NSEC3-SHA1"},
                                                    {7, "RSASHA1-NSEC3-SHA1"},
                                                    {8, "RSASHA256"},
                                                    {9, "UNKNOWN"},
                                                    {10, "RSASHA512"},
                                                    {11, "UNKNOWN"},
                                                    {12, "ECC-GOST"},
                                                    {13, "ECDSAP256SHA256"},
                                                    {14, "ECDSAP384SHA384"},
                                                    {15, "ED25519"},
                                                    {16, "ED448"},
                                                    {17, "UNKNOWN"},
                                                    {251, "UNKNOWN"},
                                                    {252, "INDIRECT"},
                                                    {253, "PRIVATEDNS"},
                                                    {254, "PRIVATEOID"},
                                                    {255, "UNKNOWN"}};
  // The tables hold int, not uint8_t, so that a failure prints the number; a uint8_t would be
  // streamed as a character.
  for (const auto& [n, name] : algos) EXPECT_EQ(algoString(static_cast<uint8_t>(n)), name) << n;
  const std::pair<int, std::string_view> digests[] = {
      {0, "UNKNOWN"}, {1, "SHA1"},   {2, "SHA256"},  {3, "GOST94"},
      {4, "SHA384"},  {5, "SHA512"}, {6, "UNKNOWN"}, {255, "UNKNOWN"}};
  for (const auto& [n, name] : digests) {
    EXPECT_EQ(digestTypeString(static_cast<uint8_t>(n)), name) << n;
  }
}

TEST(Qualify, AppendsTheRootDotOnlyWhenNoUnescapedOneEndsTheName) {
  EXPECT_EQ(Qualify("example.com"), "example.com.");
  EXPECT_EQ(Qualify("example.com."), "example.com.");
  EXPECT_EQ(Qualify(""), ".");
  EXPECT_EQ(Qualify("."), ".");
  EXPECT_EQ(Qualify("a\\."), "a\\..");     // an escaped dot belongs to the label
  EXPECT_EQ(Qualify("a\\\\."), "a\\\\.");  // an escaped backslash, then the root dot
}

TEST(ParentName, IsTheNameOneLabelUpUntilTheRoot) {
  // The parent comes back with its root dot even when the name had none. The root, written "." or
  // as empty text, has no parent, which is nullopt and not an empty string.
  const struct {
    const char* name;
    std::optional<std::string> parent;
  } cases[] = {
      {"a.b.example", "b.example."},
      {"a.b.example.", "b.example."},
      {"example.", "."},
      {"example", "."},
      {".", std::nullopt},
      {"", std::nullopt},
      {"a\\.b.example.", "example."},      // an escaped dot stays in the label
      {"a\\\\.b.example.", "b.example."},  // an escaped backslash, then the dot
      {"a\\046b.example.", "example."},    // a decimal escape is one character
  };
  for (const auto& c : cases) EXPECT_EQ(ParentName(c.name), c.parent) << c.name;
}

TEST(BootstrapSignalName, PutsTheChildUnderTheNameserversSignalZoneWithinTheNameLimit) {
  // 63 characters is the longest label DNS allows. In wire form each label takes one more octet
  // for its length: three of 64 make 192, the 40 b's make 41, and the root adds 1, which gives
  // 234. The prefix labels add 8 + 2 + 8 + 8 = 26.
  const std::string label63(63, 'a');
  // A name of 234 octets in wire form: under it, _dsboot.a.example._signal
  // adds 26 more, 260 of the 255 allowed.
  const std::string too_long = label63 + "." + label63 + "." + label63 + "." + std::string(40, 'b');
  // Letter case is kept in the result. The last nameserver begins with a label of 64 characters,
  // one over the limit. Errors about a malformed name quote it as given, while the length error
  // shows both names with their root dot.
  const struct {
    const char* child;
    std::string nameserver;
    std::string want;  // or the error
    bool ok;
  } cases[] = {
      {"example.co.uk", "ns1.provider.net", "_dsboot.example.co.uk._signal.ns1.provider.net.",
       true},
      {"Example.CO.uk.", "NS1.provider.net.", "_dsboot.Example.CO.uk._signal.NS1.provider.net.",
       true},
      {"a.example", too_long,
       "the bootstrap signal name of a.example. under " + too_long + ". is longer than 255 octets",
       false},
      {"a..example", "ns1.provider.net", "\"a..example\" is not a domain name", false},
      {"a.example", label63 + "a.net", "\"" + label63 + "a.net\" is not a domain name", false},
  };
  for (const auto& c : cases) {
    auto got = BootstrapSignalName(c.child, c.nameserver);
    // This has to stop the test on a mismatch: the next line reads the value or the error
    // according to c.ok, and reading the one that is not there would be undefined.
    ASSERT_EQ(got.has_value(), c.ok) << c.child;
    EXPECT_EQ(c.ok ? *got : got.error().message(), c.want);
  }
}

TEST(IsAtOrBelow, ComparesWholeLabelsInAnyLetterCase) {
  // A plain comparison of text endings would wrongly put xchild.example under child.example.
  // Either name may lack its root dot, and a malformed name gives false, since the result has no
  // room for an error.
  const struct {
    const char* name;
    const char* zone;
    bool below;
  } cases[] = {
      {"ns1.child.example", "child.example", true},
      {"NS1.Child.Example.", "child.example", true},
      {"child.example", "child.example.", true},   // the zone itself
      {"ns1.example", "child.example", false},     // a sibling under the parent
      {"xchild.example", "child.example", false},  // not a whole label
      {"example", "child.example", false},
      {"anything.net", ".", true},
      {"a..example", "example", false},  // not a domain name
  };
  for (const auto& c : cases) EXPECT_EQ(IsAtOrBelow(c.name, c.zone), c.below) << c.name;
}

// libdnssec's key tag of RDATA laid out here: KeyTag must hand it the same
// bytes.
uint16_t LibTag(uint16_t flags, uint8_t proto, uint8_t alg, const std::vector<uint8_t>& key) {
  // DNSKEY RDATA is the flags in two bytes, high byte first, then protocol, algorithm and key.
  // Flags of 257 become 01 01.
  std::vector<uint8_t> rdata = {static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags),
                                proto, alg};
  rdata.insert(rdata.end(), key.begin(), key.end());
  // Only points into rdata, so it is made after the insert, which may move the vector's storage.
  dnssec_binary_t bin{rdata.size(), rdata.data()};
  uint16_t tag = 0;
  EXPECT_EQ(dnssec_keytag(&bin, &tag), 0);
  return tag;
}

TEST(KeyTag, MatchesKnownKeysAndLibdnssecOverTheSameRDATA) {
  // RFC 4034 section 5.4: the DNSKEY of dskey.example.com has tag 60485.
  const auto key = Base64Decode(
      "AQOeiiR0GOMYkDshWoSKz9XzfwJr1AYtsmx3TGkJaNXVbfi/2pHm822aJ5iI9BMzNXxeYCmZDRD99WYwYqUSdjMmmA"
      "phXdvxegXd/M5+X7OrzKBaMbCVdFLUUh6DhweJBjEVv5f2wwjM9XzcnOf+EPbtG9DMBmADjFDc2w/rljwvFw==");
  ASSERT_TRUE(key);
  EXPECT_EQ(KeyTag(256, 3, 5, *key), 60485);
  // The root zone's key signing key of 2017.
  const auto root = Base64Decode(
      "AwEAAaz/tAm8yTn4Mfeh5eyI96WSVexTBAvkMgJzkKTOiW1vkIbzxeF3+/4RgWOq7HrxRixHlFlExOLAJr5emLvN7SWX"
      "gnLh4+B5xQlNVz8Og8kvArMtNROxVQuCaSnIDdD5LKyWbRd2n9WGe2R8PzgCmr3EgVLrjyBxWezF0jLHwVN8efS3rCj/"
      "EWgvIWgb9tarpVUDK/b58Da+sqqls3eNbuv7pr+eoZG+SrDK6nWeL3c6H5Apxz7LjVc1uTIdsIXxuOLYA4/"
      "ilBmSVIzuDWfdRUfhHdY6+cn8HFRm+2hM8AnXGXws9555KrUB5qihylGa8subX2Nn6UwNR1AkUTV74bU=");
  ASSERT_TRUE(root);
  EXPECT_EQ(KeyTag(257, 3, 8, *root), 20326);

  std::mt19937 rng(7);
  // The tag is a sum over 16-bit words, with a last odd byte taken as the high half of a word. The
  // four bytes before the key keep its parity, so odd and even key lengths cover both endings, and
  // the long keys make large sums whose carry has to be folded in.
  for (size_t len : {0u, 1u, 2u, 3u, 31u, 32u, 64u, 65u, 255u, 1024u, 4093u}) {
    std::vector<uint8_t> k(len);
    for (auto& b : k) b = static_cast<uint8_t>(rng());
    // Algorithm 1 is left out because its tag is not this sum; the next test covers it.
    for (uint8_t alg : {8, 13, 15}) {
      for (uint16_t flags : {256, 257, 0xffff}) {
        EXPECT_EQ(KeyTag(flags, 3, alg, k), LibTag(flags, 3, alg, k)) << len << " " << int(alg);
      }
    }
  }
}

TEST(KeyTag, AlgorithmOneTakesTheThirdAndSecondLastKeyBytes) {
  // The tag is made of 0x12 and 0x34, and the last byte, 0x56, is skipped. The bytes in front do
  // not matter, so the shorter keys below give the same tag down to three bytes. With fewer than
  // three the tag is 0, and nothing before the key may be read.
  const std::vector<uint8_t> key = {0xaa, 0xbb, 0x12, 0x34, 0x56};
  EXPECT_EQ(KeyTag(256, 3, 1, key), 0x1234);
  EXPECT_EQ(KeyTag(257, 0, 1, key), 0x1234);  // flags and protocol play no part
  EXPECT_EQ(KeyTag(256, 3, 1, std::vector<uint8_t>{0xaa, 0x12, 0x34, 0x56}), 0x1234);
  EXPECT_EQ(KeyTag(256, 3, 1, std::vector<uint8_t>{0x12, 0x34, 0x56}), 0x1234);
  EXPECT_EQ(KeyTag(256, 3, 1, std::vector<uint8_t>{0x12, 0x34}), 0);
  EXPECT_EQ(KeyTag(256, 3, 1, std::vector<uint8_t>{}), 0);
}

TEST(Encoding, Base64AndHexRoundTripAndRefuseBadText) {
  // One byte leaves two padding characters and two bytes leave one. 0xaa is 10101010: its first
  // six bits are 42, q, and the other two, filled up with zeros, are 32, g, hence "qg==".
  const std::pair<std::vector<uint8_t>, std::string> b64[] = {{{}, ""},
                                                              {{0xaa}, "qg=="},
                                                              {{0x00, 0x01}, "AAE="},
                                                              {{0xff, 0xfe, 0xfd}, "//79"},
                                                              {{'f', 'o', 'o', 'b'}, "Zm9vYg=="}};
  for (const auto& [bytes, text] : b64) {
    EXPECT_EQ(Base64Encode(bytes), text);
    EXPECT_EQ(Base64Decode(text), bytes) << text;
  }
  // Some of these have a length that is no multiple of four; the others have too much padding,
  // padding in the wrong place or a character outside the alphabet.
  for (const char* bad : {"A", "AAA", "A===", "AA=A", "AA==AAAA", "AA A", "AA*=", "=AAA"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  EXPECT_EQ(HexEncode(std::vector<uint8_t>{0x00, 0xab, 0xff}), "00abff");
  // Decoding takes both letter cases, while encoding writes lower case, so text in capitals does
  // not come back as it was.
  EXPECT_EQ(HexDecode("00ABff"), (std::vector<uint8_t>{0x00, 0xab, 0xff}));
  // "0" and "abc" have an odd number of digits. "0g" and " 0" have an even length, so only the
  // character check can refuse them.
  for (const char* bad : {"0", "0g", "abc", " 0"}) EXPECT_FALSE(HexDecode(bad)) << bad;
}

TEST(Encoding, Base64OfAnyLengthWithPaddingOnlyAtTheEnd) {
  std::mt19937 rng(11);
  for (size_t len = 0; len <= 64; ++len) {
    std::vector<uint8_t> bytes(len);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    const std::string text = Base64Encode(bytes);
    // Every started group of three bytes takes four characters. Four bytes give (4 + 2) / 3 = 2
    // groups, so 8 characters.
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4) << len;
    EXPECT_EQ(Base64Decode(text), bytes) << text;
  }
  // Nothing, with no buffer behind it.
  EXPECT_EQ(Base64Encode(std::span<const uint8_t>{}), "");
  // Empty text decodes to no bytes, which is a success and must stay distinct from the failure
  // that bad text gives.
  EXPECT_EQ(Base64Decode(std::string_view{}), std::vector<uint8_t>{});
  // Groups after a padded one; a secret pasted with its line break.
  for (const char* bad : {"AAA=AAAA", "Zg==Zm9v", "Zm9v\n", "Zm9v Zm9v"}) {
    // The first two are eight characters long, so a check of the length alone would let them
    // through.
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(BuildQuery, OneQuestionRecursionDesiredAndEDNSWithDO) {
  // The mixed case is there to show that the name is sent as written, not lowered.
  auto wire = BuildQuery(0xbeef, "Example.COM.", kTypeCDNSKEY);
  ASSERT_TRUE(wire) << wire.error().message();
  ReceivedQuery q;
  ASSERT_TRUE(testing::DecodeQuery(*wire, false, &q));
  EXPECT_EQ(q.id, 0xbeef);
  EXPECT_EQ(q.opcode, 0);
  EXPECT_TRUE(q.rd);
  EXPECT_FALSE(q.qr || q.aa || q.tc || q.ra || q.z || q.ad || q.cd);
  EXPECT_EQ(q.rcode, 0);
  EXPECT_EQ(q.qdcount, 1);
  EXPECT_EQ(q.ancount, 0);
  EXPECT_EQ(q.nscount, 0);
  // The one additional record is the OPT record that carries the EDNS fields checked below.
  EXPECT_EQ(q.arcount, 1);
  EXPECT_EQ(q.qname, "Example.COM.");
  // Written as a number, so that a wrong value in kTypeCDNSKEY would show; the same goes for the 6
  // of SOA below.
  EXPECT_EQ(q.qtype, 60);
  EXPECT_EQ(q.qclass, 1);
  EXPECT_TRUE(q.has_edns);
  EXPECT_EQ(q.udp_size, 4096);
  EXPECT_EQ(q.edns_version, 0);
  EXPECT_EQ(q.edns_ext_rcode, 0);
  EXPECT_TRUE(q.do_bit);
  EXPECT_EQ(q.edns_flags_other, 0);
  EXPECT_EQ(q.edns_rdata_length, 0u);

  auto plain = BuildQuery(1, "example.org.", kTypeSOA,
                          {.recursion_desired = false, .edns = false, .dnssec_ok = false});
  ASSERT_TRUE(plain);
  // q still holds the first query, so the decoder has to clear has_edns for the checks below to
  // hold.
  ASSERT_TRUE(testing::DecodeQuery(*plain, true, &q));
  EXPECT_FALSE(q.rd);
  EXPECT_FALSE(q.has_edns);
  EXPECT_EQ(q.arcount, 0);
  EXPECT_EQ(q.qtype, 6);
}

TEST(BuildQuery, RefusesNamesThatAreNotDomainNames) {
  // One character over the 63 that a label may have.
  const std::string long_label(64, 'a');
  auto bad = BuildQuery(1, long_label + ".example.", kTypeDS);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid domain name \"" + long_label + ".example.\"");
  std::string long_name;
  // Each label is fine by itself. Sixty of them at 5 octets, plus the root, make 301 octets, over
  // the limit of 255 for a whole name.
  for (int i = 0; i < 60; ++i) long_name += "abcd.";
  EXPECT_FALSE(BuildQuery(1, long_name, kTypeDS));
}

// The decoded form of a query, from which a Response is built. Passing false for edns gives a
// query without an OPT record, and so an answer without one.
ReceivedQuery QueryFor(std::string_view name, uint16_t type, bool edns = true) {
  auto wire = BuildQuery(0x1234, name, type, {.edns = edns});
  ReceivedQuery q;
  // EXPECT and not ASSERT, which can only be used in a function returning void. The test of wire
  // comes first, so a failed build is not dereferenced.
  EXPECT_TRUE(wire && testing::DecodeQuery(*wire, false, &q));
  return q;
}

// 64 hex digits, the 32 bytes of a SHA-256 digest. They are in capitals so that the lower case
// ParseMessage gives back can be seen.
constexpr const char* kDigest = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";

TEST(ParseMessage, DecodesHeaderSectionsAndTypedRecords) {
  Response r(QueryFor("Example.COM.", kTypeDS));
  r.AD()
      .TC()
      .AA()
      .Answer(std::string("Example.COM. 300 IN DS 12345 13 2 ") + kDigest)
      .Answer("Example.COM. 300 IN RRSIG DS 13 2 300 20300101000000 20200101000000 1 COM. AAAA")
      .Answer(std::string("example.com. 60 IN CDS 0 0 0 00"))
      .Answer("example.com. 60 IN CDNSKEY 257 3 13 qg==")
      .Authority(
          "Example.com. 900 IN SOA NS1.example.com. Host.example.com. 7 3600 600 86400 "
          "1800")
      .Additional("ns1.example.com. 60 IN A 192.0.2.1");
  auto m = ParseMessage(r.Wire());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Id, 0x1234);
  EXPECT_TRUE(m->QR && m->AD && m->TC && m->AA && m->RD);
  EXPECT_FALSE(m->CD);
  EXPECT_EQ(m->Rcode, 0);
  ASSERT_EQ(m->Question.size(), 1u);
  EXPECT_EQ(m->Question[0].Name, "Example.COM.");
  EXPECT_EQ(m->Question[0].Type, kTypeDS);
  EXPECT_TRUE(m->HasEDNS);
  EXPECT_TRUE(m->DO);

  ASSERT_EQ(m->Answer.size(), 4u);
  // get_if gives null when the record is held as another type, and the ASSERT after it stops the
  // test before the pointer is used.
  const auto* ds = std::get_if<DSRecord>(&m->Answer[0]);
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->Hdr, (RRHeader{"Example.COM.", kTypeDS, kClassIN, 300}));
  EXPECT_EQ(ds->KeyTag, 12345);
  EXPECT_EQ(ds->Algorithm, 13);
  EXPECT_EQ(ds->DigestType, 2);
  EXPECT_EQ(ds->Digest, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
  // RRSIG has no struct of its own here, so it must arrive as a GenericRecord and not be dropped
  // or fail the message.
  const auto* sig = std::get_if<GenericRecord>(&m->Answer[1]);
  ASSERT_NE(sig, nullptr);
  EXPECT_EQ(sig->Hdr.Type, kTypeRRSIG);
  const auto* cds = std::get_if<DSRecord>(&m->Answer[2]);
  ASSERT_NE(cds, nullptr);
  // DS and CDS share DSRecord, so only the type in the header tells them apart.
  EXPECT_EQ(cds->Hdr.Type, kTypeCDS);
  // All zeros with a single zero byte as digest is the CDS form that asks the parent to remove the
  // DS records. It has to decode like any other record.
  EXPECT_EQ(cds->KeyTag, 0);
  EXPECT_EQ(cds->Algorithm, 0);
  EXPECT_EQ(cds->DigestType, 0);
  EXPECT_EQ(cds->Digest, "00");
  const auto* key = std::get_if<CDNSKEYRecord>(&m->Answer[3]);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->Flags, 257);
  EXPECT_EQ(key->Protocol, 3);
  EXPECT_EQ(key->Algorithm, 13);
  // The key goes over the wire as the one byte 0xaa and is given back as base64 text.
  EXPECT_EQ(key->PublicKey, "qg==");

  ASSERT_EQ(m->Authority.size(), 1u);
  const auto* soa = std::get_if<SOARecord>(&m->Authority[0]);
  ASSERT_NE(soa, nullptr);
  EXPECT_EQ(soa->Hdr.Name, "Example.com.");
  EXPECT_EQ(soa->Hdr.TTL, 900u);
  EXPECT_EQ(soa->Ns, "NS1.example.com.");
  EXPECT_EQ(soa->Mbox, "Host.example.com.");
  EXPECT_EQ(soa->Serial, 7u);
  EXPECT_EQ(soa->Refresh, 3600u);
  EXPECT_EQ(soa->Retry, 600u);
  EXPECT_EQ(soa->Expire, 86400u);
  EXPECT_EQ(soa->Minimum, 1800u);
  ASSERT_EQ(m->Additional.size(), 1u);  // the OPT record is not among them
  EXPECT_EQ(Header(m->Additional[0]).Type, 1);
}

TEST(ParseMessage, ResponseCodeIsExtendedByTheOPTRecord) {
  // The header holds the low 4 bits of the code and the OPT record the 8 bits above them. 23 is
  // 0x17, so the header has 7 and OPT has 1, and 1 * 16 + 7 is 23 again. For 16 the header alone
  // reads 0, which would pass for NOERROR.
  struct Case {
    uint16_t rcode;
    bool edns;
    uint16_t want;
  } cases[] = {
      {2, true, 2},
      {3, false, 3},
      {11, true, 11},
      {23, true, 23},
      {16, true, 16},
      // Without OPT only the header's 4 bits exist: 23 reads as 7.
      {23, false, 7},
  };
  for (const auto& c : cases) {
    Response r(QueryFor("example.com.", kTypeDS, c.edns));
    r.Rcode(c.rcode);
    auto m = ParseMessage(r.Wire());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Rcode, c.want) << c.rcode << " edns=" << c.edns;
  }
}

TEST(ParseMessage, MalformedInputIsAnErrorNeverACrash) {
  Response r(QueryFor("example.com.", kTypeDS));
  r.AD()
      .Answer(std::string("example.com. 300 IN DS 12345 13 2 ") + kDigest)
      .Authority("example.com. 900 IN SOA ns1.example.com. host.example.com. 7 1 2 3 4");
  const auto good = r.Wire();
  // The whole message must parse, or the failures expected below would prove nothing about the
  // truncation.
  ASSERT_TRUE(ParseMessage(good));

  // Every truncation is an error (the counts promise more than is there).
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(ParseMessage(std::span(good.data(), n))) << n;
  }
  // Five bytes do not even fill the 12-byte header.
  EXPECT_FALSE(ParseMessage(std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef, 0x00}));

  // Random corruption: any outcome but a crash or a read outside the buffer.
  std::mt19937 rng(42);
  for (int i = 0; i < 20000; ++i) {
    auto bad = good;
    // One to four bytes are overwritten. A position can be picked twice and a byte can get its old
    // value, so a round may leave the message unchanged, and success is as good an outcome as an
    // error.
    const int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
    auto m = ParseMessage(bad);
    if (m) {
      for (const auto& rr : m->Answer) (void)Header(rr);
    }
  }
}

TEST(ParseMessage, RecordDataTooShortForItsTypeIsAnError) {
  // DS, CDS and CDNSKEY need four fixed bytes before the digest or key, and get three or one. The
  // SOA has two root names of one byte each and then only one of its five 32-bit numbers.
  struct Case {
    const char* name;
    // Given as raw bytes because record text could not express such data. The fields are owner,
    // here the root, then type, class, TTL and data.
    testing::WireRecord rec;
  } cases[] = {
      {"DS", {{0}, kTypeDS, 1, 60, {0x01, 0x02, 0x03}}},
      {"CDS", {{0}, kTypeCDS, 1, 60, {0x01}}},
      {"CDNSKEY", {{0}, kTypeCDNSKEY, 1, 60, {0x01, 0x00, 0x03}}},
      {"SOA", {{0}, kTypeSOA, 1, 60, {0, 0, 0, 0, 0, 1}}},
  };
  for (const auto& c : cases) {
    Response r(QueryFor(".", c.rec.type));
    r.Answer(c.rec);
    auto m = ParseMessage(r.Wire());
    EXPECT_FALSE(m) << c.name;
  }
}

TEST(ExtractRR, KeepsOnlyRecordsOfTheRequestedTypeInOrder) {
  DSRecord cds;
  cds.Hdr.Type = kTypeCDS;
  cds.KeyTag = 10;
  GenericRecord rrsig;
  rrsig.Hdr.Type = kTypeRRSIG;
  // No type is set on these two, so the test relies on a new DSRecord being a kTypeDS record.
  DSRecord ds1, ds2;
  ds1.KeyTag = 1;
  ds2.KeyTag = 2;
  const std::vector<RR> answer = {ds1, cds, rrsig, ds2};

  // The CDS record is a DSRecord as well, so choosing by struct alone would return three records.
  // The type asked for must decide too.
  const auto ds = ExtractRR<DSRecord>(answer, kTypeDS);
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].KeyTag, 1);
  EXPECT_EQ(ds[1].KeyTag, 2);
  const auto only_cds = ExtractRR<DSRecord>(answer, kTypeCDS);
  ASSERT_EQ(only_cds.size(), 1u);
  EXPECT_EQ(only_cds[0].KeyTag, 10);
  EXPECT_TRUE(ExtractRR<CDNSKEYRecord>(answer, kTypeCDNSKEY).empty());
  EXPECT_TRUE(ExtractRR<DSRecord>({}, kTypeDS).empty());
}

// What BuildUpdate writes must read back through an independent decoder:
// libknot's parser sees the zone section as the question and the update
// section as the authority section.
TEST(BuildUpdate, ZoneSectionThenTheRecordsInOrderUncompressed) {
  DSRecord add;
  add.Hdr = {"Child.Example.", kTypeDS, kClassIN, 3600};
  add.KeyTag = 4242;
  add.Algorithm = 13;
  add.DigestType = 2;
  add.Digest = "ABCD";
  // Class NONE with TTL 0 is how an UPDATE deletes one given record; class IN adds it.
  DSRecord del = add;
  del.Hdr.Class = kClassNone;
  del.Hdr.TTL = 0;
  del.KeyTag = 7;
  del.Digest = "00ff";
  auto wire = BuildUpdate(0x1234, "Example.", {}, {add, del});
  ASSERT_TRUE(wire) << wire.error().message();
  // Header, zone section, then both records; the owner appears whole twice
  // (no compression pointer anywhere).
  const std::vector<uint8_t> owner = {5,   'C', 'h', 'i', 'l', 'd', 7, 'E',
                                      'x', 'a', 'm', 'p', 'l', 'e', 0};
  // Skips the length byte and the five letters of Child, which leaves Example and the root.
  const std::vector<uint8_t> zone(owner.begin() + 6, owner.end());
  // After the ID comes 0x2800, opcode 5 shifted left by 11 bits. The four counts are one zone, no
  // prerequisites, two updates and no additional records.
  std::vector<uint8_t> want = {0x12, 0x34, 0x28, 0x00, 0, 1, 0, 0, 0, 2, 0, 0};
  want.insert(want.end(), zone.begin(), zone.end());
  // The zone is named by type SOA, 6, and class IN, 1.
  want.insert(want.end(), {0, 6, 0, 1});
  want.insert(want.end(), owner.begin(), owner.end());
  // Type 43 is DS. The TTL 0x0e10 is 3600, the data is 6 bytes long, and 0x1092 is the key tag
  // 4242.
  want.insert(want.end(), {0, 43, 0, 1, 0, 0, 0x0e, 0x10, 0, 6, 0x10, 0x92, 13, 2, 0xab, 0xcd});
  want.insert(want.end(), owner.begin(), owner.end());
  // Class 254 is NONE.
  want.insert(want.end(), {0, 43, 0, 254, 0, 0, 0, 0, 0, 6, 0, 7, 13, 2, 0x00, 0xff});
  EXPECT_EQ(*wire, want);

  auto m = ParseMessage(*wire);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Opcode, 5);
  ASSERT_EQ(m->Question.size(), 1u);
  EXPECT_EQ(m->Question[0].Name, "Example.");
  EXPECT_EQ(m->Question[0].Type, kTypeSOA);
}

TEST(BuildUpdate, RefusesWhatDoesNotEncode) {
  DSRecord bad_digest;
  bad_digest.Hdr.Name = "a.example.";
  bad_digest.Digest = "xyz";
  DSRecord bad_owner;
  // The label is too long by itself, whatever the length of the whole name.
  bad_owner.Hdr.Name = std::string(300, 'a') + ".";
  CDNSKEYRecord bad_key;
  bad_key.Hdr.Name = "a.example.";
  bad_key.PublicKey = "*";
  const struct {
    const char* name;
    std::string zone;
    std::vector<RR> updates;
    std::string error;
    ErrorKind kind;
  } cases[] = {
      {"digest",
       "example.",
       {bad_digest},
       "DS digest \"xyz\" is not hexadecimal",
       ErrorKind::kInvalidArgument},
      {"owner", "example.", {bad_owner}, "invalid domain name", ErrorKind::kInvalidArgument},
      {"zone", "a..b", {}, "invalid domain name \"a..b\"", ErrorKind::kInvalidArgument},
      {"key", "example.", {bad_key}, "public key \"*\" is not base64", ErrorKind::kInvalidArgument},
  };
  for (const auto& c : cases) {
    // The same records refused in either section.
    for (const bool as_prerequisites : {false, true}) {
      auto got = as_prerequisites ? BuildUpdate(1, c.zone, c.updates, {})
                                  : BuildUpdate(1, c.zone, {}, c.updates);
      ASSERT_FALSE(got) << c.name;
      // rfind from position 0 gives 0 only when the message starts with the text. The owner case
      // gives just the beginning of its message.
      EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u)
          << c.name << ": " << got.error().message();
      EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    }
  }
  DSRecord big;
  big.Hdr.Name = "a.example.";
  // 500 bytes of digest. With 11 bytes of owner, 10 of fixed record fields and 4 of DS fields, a
  // record takes 525. A DNS message over TCP holds at most 65535 bytes: 130 records need 68250,
  // while 120 need 63000.
  big.Digest = std::string(1000, 'a');
  // 130 records of 525 bytes leave no room for a TSIG record; 120 do.
  auto too_large = BuildUpdate(1, "example.", {}, std::vector<RR>(130, big));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "UPDATE message too large");
  EXPECT_EQ(too_large.error().kind(), ErrorKind::kResourceExhausted);
  EXPECT_TRUE(BuildUpdate(1, "example.", {}, std::vector<RR>(120, big)));
  // The prerequisites count towards the size as much as the updates.
  too_large = BuildUpdate(1, "example.", std::vector<RR>(65, big), std::vector<RR>(65, big));
  // Either half alone, 65 * 525 = 34125 bytes, would fit, so the limit has to apply to the sum.
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "UPDATE message too large");
  EXPECT_TRUE(BuildUpdate(1, "example.", std::vector<RR>(60, big), std::vector<RR>(60, big)));
}

// A prerequisite section that states a DS RRset exactly (class IN, TTL 0),
// or its absence (class NONE, no data), before the update section; libknot
// reads it back as the answer section.
TEST(BuildUpdate, PrerequisitesComeBeforeTheUpdatesAndAreCounted) {
  DSRecord held;
  held.Hdr = {"c.example.", kTypeDS, kClassIN, 0};
  // 258 is 0x0102, whose two bytes differ, so a swapped byte order would show in the comparison.
  held.KeyTag = 258;
  held.Algorithm = 8;
  held.DigestType = 1;
  held.Digest = "A0";
  const GenericRecord absent{{"c.example.", kTypeDS, kClassNone, 0}, {}};
  // Takes over owner, type, class and key tag. The TTL and digest changed below tell the added
  // record from the prerequisite in the bytes.
  DSRecord add = held;
  add.Hdr.TTL = 60;
  add.Digest = "b1";
  auto wire = BuildUpdate(0xbeef, "example.", {held, absent}, {add});
  ASSERT_TRUE(wire) << wire.error().message();
  const std::vector<uint8_t> owner = {1, 'c', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0};
  const std::vector<uint8_t> zone(owner.begin() + 2, owner.end());
  // ID, opcode UPDATE, one zone, two prerequisites, one update, no additional.
  std::vector<uint8_t> want = {0xbe, 0xef, 0x28, 0x00, 0, 1, 0, 2, 0, 1, 0, 0};
  want.insert(want.end(), zone.begin(), zone.end());
  want.insert(want.end(), {0, 6, 0, 1});
  want.insert(want.end(), owner.begin(), owner.end());
  // The data length 5 is four fixed bytes and the single digest byte.
  want.insert(want.end(), {0, 43, 0, 1, 0, 0, 0, 0, 0, 5, 1, 2, 8, 1, 0xa0});
  want.insert(want.end(), owner.begin(), owner.end());
  // The record without data ends with its length of 0.
  want.insert(want.end(), {0, 43, 0, 254, 0, 0, 0, 0, 0, 0});
  want.insert(want.end(), owner.begin(), owner.end());
  want.insert(want.end(), {0, 43, 0, 1, 0, 0, 0, 60, 0, 5, 1, 2, 8, 1, 0xb1});
  EXPECT_EQ(*wire, want);

  // libknot wants a buffer it may write to and works on it in place, so buf must stay until the
  // packet is freed.
  std::vector<uint8_t> buf = *wire;
  knot_pkt_t* pkt = knot_pkt_new(buf.data(), static_cast<uint16_t>(buf.size()), nullptr);
  ASSERT_NE(pkt, nullptr);
  // From here on the checks are EXPECT, so that a failure still reaches knot_pkt_free.
  EXPECT_EQ(knot_pkt_parse(pkt, 0), KNOT_EOK);
  EXPECT_EQ(knot_pkt_section(pkt, KNOT_ANSWER)->count, 2);
  EXPECT_EQ(knot_pkt_section(pkt, KNOT_AUTHORITY)->count, 1);
  EXPECT_EQ(knot_pkt_section(pkt, KNOT_ADDITIONAL)->count, 0);
  knot_pkt_free(pkt);
}

}  // namespace
}  // namespace keyferry::dns
