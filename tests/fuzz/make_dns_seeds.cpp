// Writes the seed corpus of fuzz_dns_response: real answers built with the
// tests' DNS responder (libknot's zone-file scanner for the records), each
// behind the selector byte of the path it seeds. Not part of any build; from
// the repository root:
//   g++ -std=c++23 -I tests -I src -o /tmp/make_dns_seeds tests/fuzz/make_dns_seeds.cpp \
//       tests/support/dns_server.cpp tests/support/zone_signer.cpp src/dns/wire.cpp \
//       src/dns/mnemonics.cpp src/base/error.cpp src/base/text.cpp \
//       -lknot -lzscanner -ldnssec -lfmt -lpthread
// (the signed seed gets fresh keys on every run).
//   /tmp/make_dns_seeds tests/fuzz/corpus/fuzz_dns_response
extern "C" {
#include <libknot/libknot.h>
}

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/dns_server.h"
#include "support/zone_signer.h"

using keyferry::testing::ReceivedQuery;
using keyferry::testing::Response;
using Bytes = std::vector<uint8_t>;

namespace {

// Goes into the CDNSKEY record with flags 257, while kZSK goes into the one with flags 256. In the
// flags field 257 is 256 (zone key) plus 1 (secure entry point).
const char* kKey =
    "mdsswUyr3DPW132mOi8V9xESWE8jTo0dxCjjnopKl+GqJxpVXckHAeF+KkxLbxILfDLUT0rAK9iUzy1L53eKGQ==";
const char* kZSK =
    "oJMRESz5E4gYzS/q6XDrvU1qMPYIjCWzJaOau8XNEZeqCYKD5ar0IRd8KqXXFJkqmVfRvMGPmM1x8fGAa2XhSA==";
// 64 hex digits, so 32 bytes, the length of a SHA-256 digest (digest type 2).
const char* kDigest = "3490a6806d47f17a34c29e2ce80e8a999ffbe4be3490a6806d47f17a34c29e2c";
// Both RRSIG records below carry this one text over different record sets; nothing computes it
// from the records, unlike the signatures in SignedKeys.
const char* kSig =
    "HLWqd8FxIRkOdvIQMvF9p+n2Hh8nUtNw9AeUuX34A5Uyj8ooHOxQyGh5MGK1Z9tH6l3Y9MFNtO0HCp7M6zFGsg==";

// Fills in by hand the query a Response is built to answer, so no packet is sent. The name must be
// a valid one, as the result of its conversion is not checked; "com." becomes the five bytes 03 63
// 6f 6d 00. The edns argument sets the DO bit too.
ReceivedQuery Query(const char* name, uint16_t type, bool edns) {
  ReceivedQuery q;
  q.id = 0x4d2;
  q.rd = true;
  q.qdcount = 1;
  uint8_t buf[KNOT_DNAME_MAXLEN];
  knot_dname_from_str(buf, name, sizeof(buf));
  q.qname_wire.assign(buf, buf + knot_dname_size(buf));
  q.qname = name;
  q.qtype = type;
  q.qclass = 1;
  q.has_edns = edns;
  q.do_bit = edns;
  q.udp_size = 4096;
  return q;
}

// Owner and TTL are fixed, so this serves only answers for example.com.; the com. answer spells
// out its records in full.
std::string Rec(const std::string& type, const std::string& data) {
  return "example.com. 3600 IN " + type + " " + data;
}

Bytes CDNSKEYAnswer() {
  return Response(Query("example.com.", 60, true))
      .AD()
      .RA()
      .Answer(Rec("CDNSKEY", std::string("257 3 13 ") + kKey))
      .Answer(Rec("CDNSKEY", std::string("256 3 13 ") + kZSK))
      .Answer(Rec("RRSIG", std::string("CDNSKEY 13 2 3600 20300101000000 20200101000000 2371 "
                                       "example.com. ") +
                               kSig))
      .Wire();
}

// Digest type 4 (SHA-384) needs 48 bytes, so the second CDS record repeats the first 32 hex digits
// of kDigest after the whole: 64 + 32 = 96 digits.
Bytes CDSAnswer() {
  return Response(Query("example.com.", 59, true))
      .AD()
      .RA()
      .Answer(Rec("CDS", std::string("2371 13 2 ") + kDigest))
      .Answer(Rec("CDS", std::string("2371 13 4 ") + kDigest + std::string(kDigest).substr(0, 32)))
      .Answer(Rec("RRSIG", std::string("CDS 13 2 3600 20300101000000 20200101000000 2371 "
                                       "example.com. ") +
                               kSig))
      .Wire();
}

// The directory must already exist, since opening the stream does not create it. An existing seed
// of the same name is overwritten.
void Write(const std::string& dir, const std::string& name, uint8_t mode, const Bytes& b) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.put(static_cast<char>(mode));
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Only the first message gets a length, high byte first; the second runs to the end of the input.
// A first message of 300 bytes starts with 01 2c. Its size must stay below 65536 to fit.
Bytes Pair(const Bytes& a, const Bytes& b) {
  Bytes out{static_cast<uint8_t>(a.size() >> 8), static_cast<uint8_t>(a.size())};
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The two-byte length prefix DNS uses over TCP, high byte first.
Bytes Framed(const Bytes& m) {
  Bytes out{static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

}  // namespace

// One zone's DNSKEY, CDS and CDNSKEY sets in one answer, each signed by the
// KSK, valid around the fuzzer's fixed time.
Bytes SignedKeys() {
  using keyferry::testing::WireRecord;
  keyferry::testing::ZoneSigner s("example.");
  const auto ksk = s.NewKey(true);
  const auto zsk = s.NewKey(false);
  // From one hour before to one day after 1800000000, in Unix seconds.
  const keyferry::testing::SignWindow valid{1'800'000'000u - 3600, 1'800'000'000u + 86400};
  ReceivedQuery q = Query("example.", 48, true);
  Response r(q);
  r.AA().RA(false);
  // Adds a record set and then the RRSIG (type 46) made over the same rdata. Owner, class and TTL
  // are the same for all the records.
  const auto add = [&](uint16_t type, const std::vector<Bytes>& set) {
    for (const auto& rd : set) r.Answer(WireRecord{q.qname_wire, type, 1, 3600, rd});
    r.Answer(WireRecord{q.qname_wire, 46, 1, 3600, s.Sign(ksk, type, set, valid)});
  };
  // The ZSK is listed in the DNSKEY set but signs nothing here.
  add(48, {ksk.rdata, zsk.rdata});
  // The CDS data is derived from the KSK and the CDNSKEY record reuses its rdata, so both sets
  // name the same key.
  add(59, {s.CDSData(ksk)});
  add(60, {ksk.rdata});
  return r.Wire();
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const Bytes cdnskey = CDNSKEYAnswer();
  const Bytes cds = CDSAnswer();
  const Bytes ds = Response(Query("example.com.", 43, true))
                       .AD()
                       .Answer(Rec("DS", std::string("2371 13 2 ") + kDigest))
                       .Wire();
  // Algorithm 0 in a CDNSKEY or CDS record is the standard request to delete the DS set at the
  // parent.
  const Bytes sentinel_cdnskey =
      Response(Query("example.com.", 60, true)).AD().Answer(Rec("CDNSKEY", "0 3 0 AA==")).Wire();
  const Bytes sentinel_cds =
      Response(Query("example.com.", 59, true)).AD().Answer(Rec("CDS", "0 0 0 00")).Wire();
  const Bytes servfail = Response(Query("example.com.", 59, true)).Rcode(2).Wire();
  // An RCODE above 15 does not fit the header's four bits: 23 is 1 * 16 + 7, with the 1 carried in
  // the OPT record, so the query needs EDNS.
  const Bytes nxdomain_ext = Response(Query("example.com.", 59, true)).Rcode(23).Wire();
  const Bytes soa =
      Response(Query("com.", 6, false))
          .AA()
          .Answer(
              "com. 300 IN SOA ns1.example.com. hostmaster.example.com. 2024050101 7200 "
              "3600 1209600 300")
          .Authority("com. 300 IN NS ns1.example.com.")
          .Additional("ns1.example.com. 300 IN A 192.0.2.53")
          .Additional("ns1.example.com. 300 IN AAAA 2001:db8::53")
          .Wire();
  // Neither question nor records are added, which leaves the smallest answer of the set.
  const Bytes update_ok = Response(Query("com.", 6, false)).WithoutQuestion().Wire();
  const Bytes refused = Response(Query("com.", 43, false)).Rcode(5).Wire();

  // The number is the selector byte and must stay in step with the paths of fuzz_dns_response.
  Write(dir, "direct-cdnskey", 0, cdnskey);
  Write(dir, "direct-cds", 0, cds);
  Write(dir, "direct-ds", 0, ds);
  Write(dir, "direct-sentinel", 0, sentinel_cds);
  Write(dir, "direct-servfail", 0, servfail);
  Write(dir, "direct-extended-rcode", 0, nxdomain_ext);
  Write(dir, "direct-soa", 0, soa);
  Write(dir, "direct-signed-keys", 0, SignedKeys());
  // The CDNSKEY answer comes first in each pair; in udp-servfail a failure takes its place before
  // a good CDS answer.
  Write(dir, "udp-keys", 1, Pair(cdnskey, cds));
  Write(dir, "udp-sentinel", 1, Pair(sentinel_cdnskey, sentinel_cds));
  Write(dir, "udp-servfail", 1, Pair(servfail, cds));
  Write(dir, "tcp-ds", 2, ds);
  Write(dir, "tcp-soa", 2, soa);
  Write(dir, "tcp-refused", 2, refused);
  Write(dir, "tsig-unsigned", 3, ds);
  Write(dir, "tsig-signed-soa", 4, soa);
  Write(dir, "tsig-signed-update", 4, update_ok);
  Write(dir, "raw-framed-ds", 5, Framed(ds));
  // The prefix announces 0x40 = 64 bytes but only three follow, so the message ends early. 04 d2
  // is the ID that Query uses.
  Write(dir, "raw-short-frame", 5, Bytes{0x00, 0x40, 0x04, 0xd2, 0x81});
  return 0;
}
