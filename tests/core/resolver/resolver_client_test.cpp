
/*
 * Drives DNSClient against scripted DNS servers on local ports and checks the records, the error
 * texts and the queries sent. A Script turns a received query into a reply; ScriptedServers starts
 * one server per script, and their addresses go to the client in that order. Client calls are
 * coroutines, run to their end by LoopResolver or by Await on an io_context. Afterwards the tests
 * read the servers' query logs to see who was asked, how often, over which transport and with
 * which flags. Ports are known only at run time, so expected errors carry placeholders that are
 * filled in before the comparison.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <atomic>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

#include "base/text.h"
#include "base/timestamp.h"
#include "core/resolver/client.h"
#include "core/resolver/scripted_resolvers.h"
#include "dns/knot.h"
#include "dns/wire.h"
#include "support/dns_server.h"
#include "support/loop_resolver.h"
#include "support/ports.h"
#include "support/zone_signer.h"

using namespace std::chrono_literals;

namespace keyferry::resolver {
namespace {

using namespace dns;  // NOLINT(google-build-using-namespace)

using testing::ClosedPort;

using testing::Await;

using Script = std::function<Reply(const ReceivedQuery&)>;

// Turns one of the ready-made behaviours into a Script, so that tables can mix them freely with
// scripts written here.
Script B(Behaviour b) {
  return [b](const ReceivedQuery& q) { return Serve(b, q); };
}

// A validated answer whose answer count promises a record that is not there:
// the question is whole, the message is not.
Reply Malformed(const ReceivedQuery& q) {
  // Without EDNS the message ends after the question. An OPT record behind it could otherwise be
  // read as the promised answer.
  auto w = Response(q).AD().WithoutEDNS().Wire();
  // Bytes 6 and 7 of a DNS header hold the answer count, high byte first, so this claims one
  // answer. The question still decodes, which lets the client match the reply to its query and
  // report it instead of dropping it.
  w[7] = 1;
  return Reply::Bytes(std::move(w));
}

// Served in the CDNSKEY answers and also fed to KeyTag, so that the tag put into the CDS record
// belongs to the key served.
const char* const kKey =
    "mdsswUyr3DPW132mOi8V9xESWE8jTo0dxCjjnopKl+GqJxpVXckHAeF+KkxLbxILfDLUT0rAK9iUzy1L53eKGQ==";

// Answers CDNSKEY with one key and CDS with its DS record (or with
// cds_tag_offset added to the tag, so that they do not pair).
Script KeySet(uint16_t cds_tag_offset = 0) {
  return [cds_tag_offset](const ReceivedQuery& q) {
    // 257, 3 and 13 are the flags, protocol and algorithm of the CDNSKEY record below; the tag is
    // computed over them too, so they must stay the same in both places.
    const uint16_t tag = KeyTag(257, 3, 13, *Base64Decode(kKey));
    Response r(q);
    r.AD();
    if (q.qtype == kTypeCDNSKEY) {
      r.Answer(q.qname + " 300 IN CDNSKEY 257 3 13 " + kKey);
    } else {
      // With the default offset of 0 the CDS names the key's own tag; KeySet(1) names tag + 1, so
      // the two sets contradict each other.
      r.Answer(q.qname + " 300 IN CDS " + std::to_string(tag + cds_tag_offset) + " 13 2 " +
               kDigest1);
    }
    return Reply::Send(r);
  };
}

Script Sentinel() {
  return [](const ReceivedQuery& q) {
    // CDS 0 0 0 00 is the form defined in RFC 8078 for asking the parent to remove the DS set. A
    // CDNSKEY query gets this CDS record as well, which leaves no record of the type asked.
    return Reply::Send(Response(q).AD().Answer(q.qname + " 300 IN CDS 0 0 0 00"));
  };
}

// Scripts by query type: one for CDNSKEY, one for everything else.
Script ByType(Script cdnskey, Script other) {
  return [cdnskey, other](const ReceivedQuery& q) {
    return q.qtype == kTypeCDNSKEY ? cdnskey(q) : other(q);
  };
}

// Index N means the same server in list, in Addresses() and in the "{N}" of an expected text. The
// servers and their query logs live as long as this object, so it has to outlast the client that
// uses them.
struct ScriptedServers {
  std::vector<std::unique_ptr<DNSServer>> list;
  explicit ScriptedServers(const std::vector<Script>& scripts) {
    for (const Script& s : scripts) list.push_back(std::make_unique<DNSServer>(s));
  }
  std::vector<std::string> Addresses() const {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s->address());
    return out;
  }
};

// "{N}" in an expected text stands for the address of server N.
std::string Fill(std::string text, const std::vector<std::string>& servers) {
  for (size_t i = 0; i < servers.size(); ++i) {
    const std::string tag = "{" + std::to_string(i) + "}";
    // Replaces every occurrence: "{1}: AD flag not set" becomes the second server's address
    // followed by the same words. The search restarts from the beginning and ends because an
    // address contains no such tag.
    for (size_t p = text.find(tag); p != std::string::npos; p = text.find(tag)) {
      text.replace(p, tag.size(), servers[i]);
    }
  }
  return text;
}

// The error's text is want, or, when want ends in ": ", begins with it (a
// decoder's own words follow).
void ExpectErrorText(const Error& got, const std::string& want, const char* name) {
  // The rule looks for a colon and a space at the end. "{0}: rcode " ends in a space without a
  // colon before it, so it is still compared in full and proves that the mnemonic is empty.
  if (want.ends_with(": ")) {
    EXPECT_TRUE(got.message().starts_with(want)) << name << ": " << got.message();
  } else {
    EXPECT_EQ(got.message(), want) << name;
  }
}

TEST(DNSClient, FailoverAcceptsOnlyNoerrorWithADAndReportsTheLastServersError) {
  // Servers are tried in the order listed, and when all fail the text of the last one is expected.
  // A timeout names the socket operation before the address, while a reply that was read and
  // rejected has the address first.
  const struct {
    const char* name;
    std::vector<Script> servers;
    std::string want_error;  // empty: the two DS records are expected
    // Rows that leave this out expect two records; only the validated empty answer sets it to 0,
    // which is a success and not an error.
    size_t want_ds = 2;
  } cases[] = {
      {"timeout then no AD", {B(Behaviour::kSilence), B(Behaviour::kNoAD)}, "{1}: AD flag not set"},
      {"servfail then good", {B(Behaviour::kServfail), B(Behaviour::kGoodDS)}, ""},
      {"nxdomain is an error, never an empty set",
       {B(Behaviour::kNxdomain)},
       "{0}: rcode NXDOMAIN"},
      {"unknown code gives empty mnemonic", {B(Behaviour::kRcode11)}, "{0}: rcode "},
      {"extended code from the OPT record", {B(Behaviour::kBadCookie)}, "{0}: rcode BADCOOKIE"},
      {"last error wins",
       {B(Behaviour::kNxdomain), B(Behaviour::kServfail)},
       "{1}: rcode SERVFAIL"},
      {"last error wins over timeout",
       {B(Behaviour::kRefused), B(Behaviour::kSilence)},
       "read udp {1}: i/o timeout"},
      {"validated empty answer", {B(Behaviour::kGoodEmpty)}, "", 0},
      // A datagram without a readable question cannot be matched to the
      // query: it is dropped and the wait goes on.
      {"garbage only", {B(Behaviour::kGarbage)}, "read udp {0}: i/o timeout"},
      {"garbage then good", {B(Behaviour::kGarbage), B(Behaviour::kGoodDS)}, ""},
      {"wrong ID first", {B(Behaviour::kWrongIDFirst)}, ""},
      // A good answer under another ID is never taken: the wait runs out.
      {"only another ID", {B(Behaviour::kOnlyWrongID)}, "read udp {0}: i/o timeout"},
      {"another ID then no AD",
       {B(Behaviour::kOnlyWrongID), B(Behaviour::kNoAD)},
       "{1}: AD flag not set"},
      {"garbage then another ID",
       {B(Behaviour::kGarbage), B(Behaviour::kOnlyWrongID)},
       "read udp {1}: i/o timeout"},
      {"truncated answer is used as it is", {B(Behaviour::kTruncated)}, ""},
      {"malformed answer", {Malformed}, "{0}: malformed message: "},
      {"malformed then good", {Malformed, B(Behaviour::kGoodDS)}, ""},
      {"no servers", {}, "no DNS servers configured for example.com. DS"},
  };
  for (const auto& c : cases) {
    ScriptedServers servers(c.servers);
    // 300 ms is how long one server is waited for, so a row with a silent server costs about that
    // much before the next is tried.
    testing::LoopResolver r(servers.Addresses(), 300ms);
    auto got = r.Run(r.client().QueryDS(Context::Background(), "example.com"));
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      ASSERT_EQ(got->size(), c.want_ds) << c.name;
      if (c.want_ds == 2) {
        EXPECT_EQ((*got)[0].KeyTag, 11111) << c.name;
        // The digest is expected in lower case, whatever case the record had on the wire or in the
        // script.
        EXPECT_EQ((*got)[0].Digest, ToLower(kDigest1)) << c.name;
        EXPECT_EQ((*got)[1].KeyTag, 22222) << c.name;
        EXPECT_EQ((*got)[1].Algorithm, 8) << c.name;
        EXPECT_EQ((*got)[1].DigestType, 4) << c.name;
      }
    } else {
      ASSERT_FALSE(got) << c.name;
      ExpectErrorText(got.error(), Fill(c.want_error, servers.Addresses()), c.name);
    }
    // One query per server tried, never a TCP retry.
    for (const auto& s : servers.list) {
      // At most one, not exactly one: a server listed after the one whose answer was accepted is
      // not asked at all. The truncated row must stay on UDP too.
      EXPECT_LE(s->QueryCount(), 1u) << c.name;
      for (const auto& q : s->Queries()) EXPECT_FALSE(q.tcp) << c.name;
    }
  }
}

TEST(DNSClient, UnusableServersAndTokensFailWithTheirOwnErrors) {
  ScriptedServers good({B(Behaviour::kGoodDS)});
  // A port on which nothing listens, so that the refusal arrives at once instead of a timeout.
  const std::string closed = ClosedPort();
  const Context cancelled = Context::WithCancel(Context::Background());
  // Cancelled before the table copies it, so the call in that row starts with a token that is
  // already cancelled.
  cancelled.Cancel();
  const struct {
    const char* name;
    std::vector<std::string> servers;
    Context ctx;
    // The default initializers let the row with a good second server leave out both the text and
    // the kind.
    std::string want_error = {};  // empty: the answer of the good server
    ErrorKind want_kind = ErrorKind::kUnknown;
  } cases[] = {
      {"invalid address",
       {"ns.example:53"},
       Context::Background(),
       "dial udp ns.example:53: invalid address ns.example: name or service not known",
       ErrorKind::kInvalidArgument},
      {"invalid address then good", {"ns.example:53", good.Addresses()[0]}, Context::Background()},
      {"closed port",
       {closed},
       Context::Background(),
       "read udp " + closed + ": connection refused",
       ErrorKind::kUnavailable},
      {"cancelled token skips every server",
       {good.Addresses()[0], good.Addresses()[0]},
       cancelled,
       "context canceled",
       ErrorKind::kCancelled},
  };
  for (const auto& c : cases) {
    testing::LoopResolver r(c.servers, 1s);
    auto got = r.Run(r.client().QueryDS(c.ctx, "example.com"));
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->size(), 2u) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error) << c.name;
      // The kind is checked apart from the text, because callers can branch on it: a bad address,
      // an unreachable server and a cancelled call must stay distinguishable.
      EXPECT_TRUE(got.error().Is(c.want_kind)) << c.name;
    }
  }
  // Stopping the server first makes its count final. The single query comes from the row where an
  // invalid address precedes the good server.
  good.list[0]->Stop();
  EXPECT_EQ(good.list[0]->QueryCount(), 1u);  // the cancelled token sent nothing
}

TEST(DNSClient, FetchZoneKeysPairsTheRecordsOrGivesTheFirstQuerysError) {
  const Script servfail = B(Behaviour::kServfail);
  const Script no_ad = B(Behaviour::kNoAD);
  const Script silence = B(Behaviour::kSilence);
  // Both queries run side by side, yet the CDNSKEY error is reported first: with CDNSKEY silent
  // and CDS refused at once, the expected text is still the CDNSKEY timeout. A sentinel in one
  // answer must not cover up the failure of the other query.
  const struct {
    const char* name;
    std::vector<Script> servers;
    std::string want_error;  // empty: the outcome below
    size_t want_keys = 0;
    bool want_sentinel = false;
  } cases[] = {
      {"one key paired", {KeySet()}, "", 1},
      {"tags that do not pair",
       {KeySet(1)},
       "incoherent CDNSKEY/CDS records for zone example.com: "},
      {"both empty", {B(Behaviour::kGoodEmpty)}, "", 0},
      {"sentinel", {Sentinel()}, "", 0, true},
      {"CDNSKEY fails", {ByType(servfail, KeySet())}, "querying CDNSKEY: {0}: rcode SERVFAIL"},
      {"CDS fails", {ByType(KeySet(), servfail)}, "querying CDS: {0}: rcode SERVFAIL"},
      {"CDNSKEY's error comes first although CDS fails sooner",
       {ByType(silence, no_ad)},
       "querying CDNSKEY: read udp {0}: i/o timeout"},
      {"sentinel does not hide a failed query",
       {ByType(Sentinel(), servfail)},
       "querying CDS: {0}: rcode SERVFAIL"},
      {"second resolver answers", {servfail, KeySet()}, "", 1},
      {"each query fails over on its own", {ByType(servfail, KeySet()), KeySet()}, "", 1},
  };
  for (const auto& c : cases) {
    ScriptedServers servers(c.servers);
    // The short limit matters for the row in which CDNSKEY never answers; the whole 300 ms pass
    // there although CDS has long failed.
    testing::LoopResolver r(servers.Addresses(), 300ms);
    auto got = r.Run(r.client().FetchZoneKeys(Context::Background(), "example.com"));
    // This row is checked further. Server 0 fails CDNSKEY but answers CDS, so server 1 may see one
    // query, for CDNSKEY. Both servers use the same key, so the sets still pair although they come
    // from different servers.
    if (std::string_view(c.name) == "each query fails over on its own") {
      // The CDS accepted from the first server is not asked again.
      const auto asked = servers.list[1]->Queries();
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].qtype, kTypeCDNSKEY);
    }
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->keys.size(), c.want_keys) << c.name;
      // A sentinel is reported by the flag and leaves the key list empty, which tells it apart
      // from a zone that publishes nothing.
      EXPECT_EQ(got->sentinel, c.want_sentinel) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      ExpectErrorText(got.error(), Fill(c.want_error, servers.Addresses()), c.name);
    }
  }
}

TEST(DNSClient, KeepsOnlyRecordsOfTheAskedTypeWhateverTheirOwner) {
  // The answer has five records: a CNAME, two CDS with different owners, a signature and a DS. The
  // typed query must pick the two CDS out of it, and the untyped one must return all five.
  DNSServer server([](const ReceivedQuery& q) {
    return Reply::Send(Response(q)
                           .AD()
                           .Answer("alias.example.com. 300 IN CNAME example.net.")
                           .Answer("example.net. 300 IN CDS 1 13 2 ABCD")
                           .Answer("example.net. 300 IN RRSIG CDS 13 2 300 20300101000000 "
                                   "20200101000000 1 example.net. AAAA")
                           .Answer("example.net. 300 IN DS 2 13 2 ABCD")
                           .Answer("other.example. 300 IN CDS 3 8 1 EF01"));
  });
  testing::LoopResolver r({server.address()}, 1s);
  const Context ctx = Context::Background();
  auto cds = r.Run(r.client().queryTypedAD<DSRecord>(ctx, "alias.example.com", kTypeCDS));
  ASSERT_TRUE(cds) << cds.error().message();
  ASSERT_EQ(cds->size(), 2u);
  EXPECT_EQ((*cds)[0].KeyTag, 1);
  EXPECT_EQ((*cds)[0].Digest, "abcd");
  // The owner is the CNAME's target, not the name asked for. Records are chosen by type alone, so
  // an answer reached through an alias is kept.
  EXPECT_EQ((*cds)[0].Hdr.Name, "example.net.");
  EXPECT_EQ((*cds)[1].KeyTag, 3);
  // The last argument asks for the AD flag, which this answer carries; it does not filter by type.
  auto all = r.Run(r.client().queryInternal(ctx, "alias.example.com", kTypeCDS, true));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);  // the whole answer section, in order
  // Without the AD requirement an unvalidated answer is taken.
  ScriptedServers no_ad({B(Behaviour::kNoAD)});
  testing::LoopResolver plain(no_ad.Addresses(), 1s);
  auto unvalidated = plain.Run(plain.client().queryInternal(ctx, "example.com", kTypeDS, false));
  ASSERT_TRUE(unvalidated) << unvalidated.error().message();
  EXPECT_EQ(unvalidated->size(), 4u);
}

TEST(DNSClient, EveryCallStartsAgainWithTheFirstServer) {
  ScriptedServers servers({B(Behaviour::kServfail), B(Behaviour::kGoodDS)});
  testing::LoopResolver r(servers.Addresses(), 1s);
  ASSERT_TRUE(r.Run(r.client().QueryDS(Context::Background(), "example.com")));
  ASSERT_TRUE(r.Run(r.client().QueryDS(Context::Background(), "example.com")));
  // Two calls give two queries to each server: a failure is not remembered, and the failing first
  // server is tried again on the next call.
  EXPECT_EQ(servers.list[0]->QueryCount(), 2u);
  EXPECT_EQ(servers.list[1]->QueryCount(), 2u);
}

TEST(DNSClient, AsksCDNSKEYAndCDSForTheQualifiedNameWithRDAndDO) {
  ScriptedServers servers({KeySet()});
  // The client refers to Outbound, which uses the io_context, so they are declared in this order
  // and destroyed in reverse.
  asio::io_context io;
  Outbound out(io, servers.Addresses());
  const DNSClient async(out, 1s);
  auto got = Await(io, async.FetchZoneKeys(Context::Background(), "Example.Com"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->keys.size(), 1u);
  const auto q = servers.list[0]->Queries();
  ASSERT_EQ(q.size(), 2u);
  std::vector<uint16_t> types;
  for (const auto& one : q) {
    types.push_back(one.qtype);
    // The name was given as "Example.Com": the final dot is added and the spelling is sent
    // unchanged.
    EXPECT_EQ(one.qname, "Example.Com.");
    EXPECT_TRUE(one.rd);
    // DO asks for DNSSEC records such as signatures, and RD asks the resolver to recurse on the
    // client's behalf.
    EXPECT_TRUE(one.do_bit);
    // The answer size the client offers through EDNS; a smaller value would make larger answers
    // come back truncated.
    EXPECT_EQ(one.udp_size, 4096);
  }
  // The two queries may arrive in either order, so the types are sorted first: CDS is 59 and
  // CDNSKEY 60.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<uint16_t>{kTypeCDS, kTypeCDNSKEY}));
}

// A resolver that knows the NS set of example.com (validated) and the
// addresses of its names, as records by name and type.
Script NameserverResolver(std::map<std::pair<std::string, uint16_t>, std::vector<std::string>> rrs,
                          bool ns_ad = true) {
  return [rrs, ns_ad](const ReceivedQuery& q) {
    Response r(q);
    // Type 2 is NS. Clearing ns_ad takes the AD flag from NS answers only, so a test can show that
    // the failure comes from that set and not from the address answers.
    r.AD(q.qtype != 2 || ns_ad);
    // Keys are lower case and end in a dot. The query's name is lowered first, so a name written
    // as NS1.Example.Com finds its records.
    const auto it = rrs.find({ToLower(q.qname), q.qtype});
    if (it != rrs.end()) {
      // A first entry with this word is a marker and not a record: it makes the server answer with
      // rcode 2.
      if (!it->second.empty() && it->second[0] == "SERVFAIL") return Reply::Send(r.Rcode(2));
      for (const auto& rec : it->second) r.Answer(rec);
    }
    // A name or type missing from the map gets an empty answer without an error code, as for a
    // name that exists without that type.
    return Reply::Send(r);
  };
}

TEST(DNSClient, ZoneNameserversResolvesEveryNameToEveryAddress) {
  // Types are 2 for NS, 1 for A and 28 for AAAA. ns1 is listed twice in different case, and its
  // IPv4 address also belongs to ns2, so both duplicates have to be recognised.
  const std::map<std::pair<std::string, uint16_t>, std::vector<std::string>> world = {
      {{"example.com.", 2},
       {"example.com. 60 IN NS ns2.example.net.", "example.com. 60 IN NS ns1.example.com.",
        "example.com. 60 IN NS NS1.Example.Com."}},
      {{"ns1.example.com.", 1}, {"ns1.example.com. 60 IN A 192.0.2.1"}},
      {{"ns1.example.com.", 28}, {"ns1.example.com. 60 IN AAAA 2001:db8::1"}},
      {{"ns2.example.net.", 1},
       {"ns2.example.net. 60 IN A 192.0.2.2", "ns2.example.net. 60 IN A 192.0.2.1"}},
  };
  // The first row expects three entries: ns1 once with both addresses, and ns2 without the address
  // already listed under ns1. IPv6 addresses stand in brackets before the port.
  const struct {
    const char* name;
    std::function<void(std::map<std::pair<std::string, uint16_t>, std::vector<std::string>>&)>
        change;
    // With limit 1 two entries come back: the result may go one past the limit, which shows the
    // caller that there are more, and ns2 no longer appears.
    size_t limit;
    std::vector<Nameserver> want;
    std::string error;
  } cases[] = {
      {"each address once, by name then address",
       [](auto&) {},
       16,
       {{"ns1.example.com.", "192.0.2.1:5353"},
        {"ns1.example.com.", "[2001:db8::1]:5353"},
        {"ns2.example.net.", "192.0.2.2:5353"}},
       ""},
      {"stops past the limit",
       [](auto&) {},
       1,
       {{"ns1.example.com.", "192.0.2.1:5353"}, {"ns1.example.com.", "[2001:db8::1]:5353"}},
       ""},
      {"a name without address",
       [](auto& w) {
         // ns2 has no AAAA entry to begin with, so taking its A records away leaves a name without
         // any address. That fails the whole call instead of skipping the name.
         w.erase({"ns2.example.net.", 1});
       },
       16,
       {},
       "ns2.example.net.: no address"},
      {"an address query that fails",
       [](auto& w) {
         // An address query that fails is an error even though the same name has an A record; the
         // result would otherwise be incomplete without a sign of it.
         w[{"ns1.example.com.", 28}] = {"SERVFAIL"};
       },
       16,
       {},
       "ns1.example.com.: querying AAAA: SERVER: rcode SERVFAIL"},
      {"no NS set",
       [](auto& w) {
         w.erase({"example.com.", 2});
       },
       16,
       {},
       "no NS records"},
  };
  for (const auto& c : cases) {
    auto rrs = world;
    c.change(rrs);
    ScriptedServers servers({NameserverResolver(rrs)});
    asio::io_context io;
    Outbound out(io, servers.Addresses());
    DNSClient async(out, 1s);
    // The port is put into every address returned, which is why the expected entries end in 5353.
    async.set_nameserver_port(5353);
    auto got = Await(io, async.ZoneNameservers(Context::Background(), "example.com", c.limit));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      std::string want = c.error;
      // SERVER has six letters, hence the length given to replace. Texts without it are compared
      // as they are.
      if (auto at = want.find("SERVER"); at != std::string::npos)
        want.replace(at, 6, servers.Addresses()[0]);
      EXPECT_EQ(got.error().message(), want) << c.name;
    }
  }
  // The NS set must be validated.
  ScriptedServers servers({NameserverResolver(world, false)});
  asio::io_context io;
  Outbound out(io, servers.Addresses());
  const DNSClient async(out, 1s);
  auto got = Await(io, async.ZoneNameservers(Context::Background(), "example.com", 16));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "querying NS: " + servers.Addresses()[0] + ": AD flag not set");
}

TEST(DNSClient, ParentNameserversWalksUpToTheFirstAncestorWithAnNSSet) {
  // The root's server has only an IPv6 address, so the root row also shows that a name with AAAA
  // alone is enough.
  const std::map<std::pair<std::string, uint16_t>, std::vector<std::string>> world = {
      {{"example.com.", 2}, {"example.com. 60 IN NS ns1.example.com."}},
      {{"ns1.example.com.", 1}, {"ns1.example.com. 60 IN A 192.0.2.1"}},
      {{".", 2}, {". 60 IN NS a.root-servers.net."}},
      {{"a.root-servers.net.", 28}, {"a.root-servers.net. 60 IN AAAA 2001:db8::53"}},
  };
  // Port 53 is the client's default, as these cases do not call set_nameserver_port.
  const std::vector<Nameserver> example = {{"ns1.example.com.", "192.0.2.1:53"}};
  // For a.b.example.com the walk asks b.example.com, which has no NS records, and goes on to
  // example.com, whose set is the result. The zone itself is never its own parent, so "com" leads
  // to the root and "." is an error.
  const struct {
    const char* name;
    std::string zone;
    std::function<void(std::map<std::pair<std::string, uint16_t>, std::vector<std::string>>&)>
        change;
    ParentServers want;
    std::string error;
  } cases[] = {
      {"one level up", "child.example.com", [](auto&) {}, {"example.com.", example}, ""},
      {"two levels up, past a name without NS",
       "a.b.example.com.",
       [](auto&) {},
       {"example.com.", example},
       ""},
      {"the root", "com", [](auto&) {}, {".", {{"a.root-servers.net.", "[2001:db8::53]:53"}}}, ""},
      {"an ancestor's NS query fails",
       "a.b.example.com",
       [](auto& w) {
         // A failed query is not the same as an empty answer: going on upwards could give the
         // wrong parent, so the walk ends with an error that names the ancestor.
         w[{"b.example.com.", 2}] = {"SERVFAIL"};
       },
       {},
       "b.example.com.: querying NS: SERVER: rcode SERVFAIL"},
      {"a server of the parent without address",
       "child.example.com",
       [](auto& w) {
         // Once an ancestor with NS records is found the walk is over. A server of it without an
         // address is an error and does not send the search further up.
         w.erase({"ns1.example.com.", 1});
       },
       {},
       "example.com.: ns1.example.com.: no address"},
      {"the root itself", ".", [](auto&) {}, {}, "the root has no parent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rrs = world;
    c.change(rrs);
    ScriptedServers servers({NameserverResolver(rrs)});
    asio::io_context io;
    Outbound out(io, servers.Addresses());
    const DNSClient async(out, 1s);
    auto got = Await(io, async.ParentNameservers(Context::Background(), c.zone, 16));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      std::string want = c.error;
      if (auto at = want.find("SERVER"); at != std::string::npos)
        want.replace(at, 6, servers.Addresses()[0]);
      EXPECT_EQ(got.error().message(), want);
    }
  }
  // The parent's NS set must be validated.
  ScriptedServers servers({NameserverResolver(world, false)});
  asio::io_context io;
  Outbound out(io, servers.Addresses());
  const DNSClient async(out, 1s);
  auto got = Await(io, async.ParentNameservers(Context::Background(), "child.example.com", 16));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "example.com.: querying NS: " + servers.Addresses()[0] + ": AD flag not set");
}

// A parent's server answering DS queries with these records (zone-file
// text) in an authoritative answer.
Script ParentServer(std::vector<std::string> records) {
  return [records](const ReceivedQuery& q) {
    Response r(q);
    // Sets AA and not AD: these servers are asked as authorities, and they do not validate what
    // they answer.
    r.AA();
    for (const auto& rec : records) r.Answer(rec);
    return Reply::Send(r);
  };
}

// Keeps the order of the set, so a comparison with this result also checks the order.
std::vector<uint16_t> Tags(const std::vector<DSRecord>& set) {
  std::vector<uint16_t> out;
  for (const auto& ds : set) out.push_back(ds.KeyTag);
  return out;
}

TEST(DNSClient, AskDSGivesEachServersSetOrItsError) {
  const std::string old_ds = std::string("child.example.com. 300 IN DS 11111 13 2 ") + kDigest1;
  const std::string new_ds = std::string("child.example.com. 300 IN DS 22222 13 2 ") + kDigest2;
  // Serves the old set to its first query, the new one after.
  std::atomic<int> asked{0};
  // The counter lives outside the script and is captured by reference, so it must outlive the
  // servers. The first query sees asked at 0 and gets the old set; all later ones get the new.
  const Script catching_up = [&](const ReceivedQuery& q) {
    return ParentServer(asked++ == 0 ? std::vector{old_ds} : std::vector{new_ds})(q);
  };
  // In order: two matching records and one of another owner, the server that catches up, an empty
  // set, an answer without AA, and a refusal. The sixth server of the test is a closed port.
  ScriptedServers parent({
      ParentServer(
          {new_ds, old_ds, "other.example.com. 300 IN DS 33333 13 2 " + std::string(kDigest1)}),
      catching_up,
      ParentServer({}),  // NODATA
      [](const ReceivedQuery& q) {
        return Reply::Send(Response(q).Answer(q.qname + " 300 IN DS 1 13 2 00"));
      },
      [](const ReceivedQuery& q) { return Reply::Send(Response(q).AA().Rcode(5)); },
  });
  // AskDS uses TCP, so the closed port is picked for a stream socket; the error accordingly says
  // "dial tcp".
  const std::string down = ClosedPort(SOCK_STREAM);
  const auto a = parent.Addresses();
  const std::vector<Nameserver> servers = {{"a.example.com.", a[0]}, {"b.example.com.", a[1]},
                                           {"c.example.com.", a[2]}, {"d.example.com.", a[3]},
                                           {"e.example.com.", a[4]}, {"f.example.com.", down}};
  // Its query count at the end proves that the servers are asked directly and not through the
  // configured resolver.
  ScriptedServers resolver({B(Behaviour::kGarbage)});  // never asked
  asio::io_context io;
  Outbound out(io, resolver.Addresses());
  const DNSClient async(out, 2s);
  // The catching-up server's set at each round.
  const std::vector<std::vector<uint16_t>> seconds = {{11111}, {22222}};
  for (const auto& second : seconds) {
    SCOPED_TRACE(second[0]);
    auto got = Await(io, async.AskDS(Context::Background(), "Child.Example.Com", servers));
    // One result per server, in the order given. The failures of the last three do not affect the
    // others.
    ASSERT_EQ(got.size(), 6u);
    ASSERT_TRUE(got[0]) << got[0].error().message();
    // The record for other.example.com is dropped, and the remaining two keep the order of the
    // answer. The owner is matched without regard to case, since the question was spelled
    // "Child.Example.Com".
    EXPECT_EQ(Tags(*got[0]), (std::vector<uint16_t>{22222, 11111}));
    ASSERT_TRUE(got[1]) << got[1].error().message();
    EXPECT_EQ(Tags(*got[1]), second);
    ASSERT_TRUE(got[2]) << got[2].error().message();
    // An authoritative empty answer is a success with no records: the parent has no DS for the
    // child.
    EXPECT_TRUE(got[2]->empty());
    ASSERT_FALSE(got[3]);
    EXPECT_EQ(got[3].error().message(), "answer is not authoritative");
    ASSERT_FALSE(got[4]);
    EXPECT_EQ(got[4].error().message(), "rcode REFUSED");
    ASSERT_FALSE(got[5]);
    EXPECT_EQ(got[5].error().message(), "dial tcp " + down + ": connection refused");
  }
  EXPECT_EQ(resolver.list[0]->QueryCount(), 0u);
  // Each server was asked over TCP, without recursion, with DO, for DS.
  const auto q = parent.list[0]->Queries();
  // One query for each of the two rounds: nothing is kept from the first.
  ASSERT_EQ(q.size(), 2u);
  for (const auto& one : q) {
    EXPECT_TRUE(one.tcp);
    EXPECT_FALSE(one.rd);
    EXPECT_TRUE(one.do_bit);
    EXPECT_EQ(one.qname, "Child.Example.Com.");
    EXPECT_EQ(one.qtype, kTypeDS);
  }
}

// An authoritative server of example.com. over TCP: its DNSKEY set signed by
// the KSK, its CDS and CDNSKEY sets signed by the given key.
Script Authoritative(const testing::ZoneSigner& signer, const testing::TestKey& ksk,
                     const testing::TestKey& zsk, const testing::TestKey& cds_signer) {
  const uint32_t now = static_cast<uint32_t>(::time(nullptr));
  // The window reaches an hour to either side of the current time, so the signatures are valid
  // whenever the test runs and small clock differences do not matter.
  const testing::SignWindow valid{now - 3600, now + 3600};
  const std::vector<std::vector<uint8_t>> dnskey{ksk.rdata, zsk.rdata};
  const std::vector<std::vector<uint8_t>> cds{signer.CDSData(ksk)};
  const std::vector<std::vector<uint8_t>> cdnskey{ksk.rdata};
  // The messages are signed and encoded once, when the script is made, and then served to every
  // query. Only the key that signs CDS and CDNSKEY varies; DNSKEY is signed by ksk in all cases.
  std::map<uint16_t, std::vector<uint8_t>> answers = {
      {kTypeDNSKEY,
       signer.Answer(kTypeDNSKEY, dnskey, {signer.Sign(ksk, kTypeDNSKEY, dnskey, valid)})},
      {kTypeCDS, signer.Answer(kTypeCDS, cds, {signer.Sign(cds_signer, kTypeCDS, cds, valid)})},
      {kTypeCDNSKEY, signer.Answer(kTypeCDNSKEY, cdnskey,
                                   {signer.Sign(cds_signer, kTypeCDNSKEY, cdnskey, valid)})},
  };
  return [answers](const ReceivedQuery& q) {
    auto it = answers.find(q.qtype);
    if (it == answers.end()) return Reply::Send(Response(q).Rcode(5));
    auto wire = it->second;
    // The first two bytes of a DNS message are its ID, high byte first. The stored message has to
    // take over the ID of the query, or the client could not match it: 0x1234 is written as 0x12,
    // 0x34.
    wire[0] = static_cast<uint8_t>(q.id >> 8);
    wire[1] = static_cast<uint8_t>(q.id);
    return Reply::Bytes(std::move(wire));
  };
}

TEST(DNSClient, AskNameserversValidatesEachServerFromTheCurrentDS) {
  testing::ZoneSigner signer("example.com.");
  const auto ksk = signer.NewKey(true);
  const auto zsk = signer.NewKey(false);
  // The second server signs its CDS and CDNSKEY with zsk. Those signatures are valid, but the DS
  // names ksk, so the set must be refused.
  ScriptedServers auth(
      {Authoritative(signer, ksk, zsk, ksk), Authoritative(signer, ksk, zsk, zsk)});
  const std::string closed = ClosedPort(SOCK_STREAM);
  // The first server is listed twice, as ns1 and ns4, so its log holds two rounds of queries and
  // both results have to be equal.
  const std::vector<Nameserver> servers = {{"ns1.example.com.", auth.Addresses()[0]},
                                           {"ns2.example.com.", closed},
                                           {"ns3.example.com.", auth.Addresses()[1]},
                                           {"ns4.example.com.", auth.Addresses()[0]}};
  ScriptedServers resolver({B(Behaviour::kGarbage)});  // never asked
  asio::io_context io;
  Outbound out(io, resolver.Addresses());
  const DNSClient async(out, 2s);
  auto got = Await(
      io, async.AskNameservers(Context::Background(), "example.com", servers, {signer.DS(ksk)}));
  ASSERT_EQ(got.size(), 4u);
  ASSERT_TRUE(got[0]) << got[0].error().message();
  ASSERT_EQ(got[0]->CDS.size(), 1u);
  EXPECT_EQ(got[0]->CDS[0].KeyTag, ksk.tag);
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().message(), "dial tcp " + closed + ": connection refused");
  // The signing key is in the zone's own DNSKEY set, and that is not enough: a change of the DS
  // set needs a signature by a key that the parent already names.
  ASSERT_FALSE(got[2]);
  EXPECT_EQ(got[2].error().message(),
            "CDS set is not signed by a key that a current DS record names");
  ASSERT_TRUE(got[3]);
  EXPECT_EQ(*got[3], *got[0]);
  EXPECT_EQ(resolver.list[0]->QueryCount(), 0u);
  // Each server was asked over TCP, without recursion, with DO, for the three types.
  const auto q = auth.list[0]->Queries();
  // Three types for each of the two names that lead to this server.
  ASSERT_EQ(q.size(), 6u);
  std::vector<uint16_t> types;
  for (const auto& one : q) {
    EXPECT_TRUE(one.tcp);
    EXPECT_FALSE(one.rd);
    EXPECT_TRUE(one.do_bit);
    EXPECT_EQ(one.qname, "example.com.");
    types.push_back(one.qtype);
  }
  std::sort(types.begin(), types.end());
  // Sorted by type number: DNSKEY is 48, CDS 59 and CDNSKEY 60.
  EXPECT_EQ(types, (std::vector<uint16_t>{kTypeDNSKEY, kTypeDNSKEY, kTypeCDS, kTypeCDS,
                                          kTypeCDNSKEY, kTypeCDNSKEY}));
  // A DS set that names no key of the zone.
  auto none = Await(io, async.AskNameservers(Context::Background(), "example.com", {servers[0]},
                                             {signer.DS(zsk)}));
  // zsk is in the DNSKEY set, but that set is signed by ksk alone. With a DS that names zsk there
  // is no signature to start the chain from.
  ASSERT_EQ(none.size(), 1u);
  ASSERT_FALSE(none[0]);
  EXPECT_EQ(none[0].error().message(),
            "no key that a current DS record names signs the DNSKEY set");
}

TEST(DNSClient, AskDelegationGivesTheNSSetEachParentServerServes) {
  // Puts the NS records into the authority section and leaves AA unset, which is how a parent's
  // server points to a child zone.
  const auto referral = [](std::vector<std::string> authority) {
    return [authority](const ReceivedQuery& q) {
      Response r(q);
      for (const auto& rec : authority) r.Authority(rec);
      return Reply::Send(r);
    };
  };
  // The set may stand in the authority section of a referral or in the answer of a server that
  // also serves the child. The third server names another zone only, which counts as having no NS
  // records.
  ScriptedServers parent({
      referral({"Child.example.com. 300 IN NS NS2.Example.NET.",
                "child.example.com. 300 IN NS ns1.child.example.com.",
                "child.example.com. 300 IN NS ns1.child.example.com."}),
      // A server of both zones answers from the child's apex.
      [](const ReceivedQuery& q) {
        return Reply::Send(
            Response(q).AA().Answer("child.example.com. 300 IN NS ns9.example.org."));
      },
      referral({"other.example.com. 300 IN NS ns1.example.net."}),
      [](const ReceivedQuery& q) { return Reply::Send(Response(q).Rcode(5)); },
  });
  const auto a = parent.Addresses();
  const std::vector<Nameserver> servers = {{"a.example.com.", a[0]},
                                           {"b.example.com.", a[1]},
                                           {"c.example.com.", a[2]},
                                           {"d.example.com.", a[3]}};
  ScriptedServers resolver({B(Behaviour::kGarbage)});  // never asked
  asio::io_context io;
  Outbound out(io, resolver.Addresses());
  const DNSClient async(out, 2s);
  auto got = Await(io, async.AskDelegation(Context::Background(), "child.example.com", servers));
  ASSERT_EQ(got.size(), 4u);
  ASSERT_TRUE(got[0]) << got[0].error().message();
  // Three records become two names: lower-cased, sorted and without the duplicate.
  EXPECT_EQ(*got[0], (std::vector<std::string>{"ns1.child.example.com.", "ns2.example.net."}));
  ASSERT_TRUE(got[1]) << got[1].error().message();
  EXPECT_EQ(*got[1], std::vector<std::string>{"ns9.example.org."});
  ASSERT_FALSE(got[2]);
  EXPECT_EQ(got[2].error().message(), "no NS records for the zone");
  ASSERT_FALSE(got[3]);
  EXPECT_EQ(got[3].error().message(), "rcode REFUSED");
  for (const auto& q : parent.list[0]->Queries()) {
    EXPECT_TRUE(q.tcp);
    EXPECT_FALSE(q.rd);
    // Type 2 is NS.
    EXPECT_EQ(q.qtype, 2);
  }
  EXPECT_EQ(resolver.list[0]->QueryCount(), 0u);
}

TEST(DNSClient, QuerySignalTellsSecureInsecureAndBogusSignalsApart) {
  // The form defined for DNSSEC bootstrapping: the child zone between _dsboot and _signal, then
  // the name of one of its nameservers.
  const std::string name = "_dsboot.child.example.com._signal.ns1.example.net.";
  const auto signal = [](bool ad) {
    return [ad](const ReceivedQuery& q) {
      Response r(q);
      r.AD(ad);
      if (q.qtype == kTypeCDNSKEY) {
        r.Answer(q.qname + " 300 IN CDNSKEY 257 3 13 " + kKey);
      } else {
        r.Answer(q.qname + " 300 IN CDS 1234 13 2 " + std::string(kDigest1));
        // Has the right type but another owner and must be left out, so the count of 2 stands for
        // one CDS and one CDNSKEY at the name itself.
        r.Answer("elsewhere.example.net. 300 IN CDS 1 13 2 " + std::string(kDigest1));
      }
      return Reply::Send(r);
    };
  };
  const Script servfail = [](const ReceivedQuery& q) { return Reply::Send(Response(q).Rcode(2)); };
  // Sets AD with rcode 3, so the absence of the name is itself validated. That is why the row
  // expects a secure signal with no records and not an error.
  const Script nxdomain = [](const ReceivedQuery& q) {
    return Reply::Send(Response(q).AD().Rcode(3));
  };
  const Script refused = [](const ReceivedQuery& q) { return Reply::Send(Response(q).Rcode(5)); };
  // SERVFAIL is how a validating resolver reports data that fails validation, so when every
  // resolver gives it the signal counts as bogus. A single good answer from the next resolver
  // outweighs it, and a refusal says nothing about the signal and stays an error.
  const struct {
    const char* name;
    std::vector<Script> resolvers;
    std::optional<Signal::Trust> trust;  // none: an error
    size_t records;                      // CDS and CDNSKEY at the name
  } cases[] = {
      {"validated", {signal(true)}, Signal::kSecure, 2},
      {"not validated", {signal(false)}, Signal::kInsecure, 2},
      {"no such name, proven", {nxdomain}, Signal::kSecure, 0},
      {"every resolver says SERVFAIL", {servfail, servfail}, Signal::kBogus, 0},
      {"the next resolver answers", {servfail, signal(true)}, Signal::kSecure, 2},
      {"refused everywhere", {refused}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServers resolvers(c.resolvers);
    asio::io_context io;
    Outbound out(io, resolvers.Addresses());
    const DNSClient async(out, 2s);
    auto got = Await(io, async.QuerySignal(Context::Background(), name));
    if (!c.trust) {
      ASSERT_FALSE(got);
      // Only the beginning is compared, because the resolver's address and the code follow it.
      EXPECT_TRUE(got.error().message().starts_with("querying CDS: ")) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->trust, *c.trust);
    EXPECT_EQ(got->CDS.size() + got->CDNSKEY.size(), c.records);
    for (const auto& r : got->CDS) EXPECT_EQ(r.Hdr.Name, name);
  }
}

TEST(DNSClient, FetchZoneKeysKeepsTheNewestInceptionOverCDSAndCDNSKEY) {
  const Script signed_keys = [](const ReceivedQuery& q) {
    Response resp(q);
    resp.AD();
    const uint16_t tag = KeyTag(257, 3, 13, *Base64Decode(kKey));
    if (q.qtype == kTypeCDNSKEY) {
      resp.Answer(q.qname + " 300 IN CDNSKEY 257 3 13 " + kKey);
      // In the text form of an RRSIG the expiration comes before the inception. Expirations are
      // the same in all three signatures, so only the second time tells them apart.
      resp.Answer(q.qname + " 300 IN RRSIG CDNSKEY 13 2 300 20300101000000 20261201000000 " +
                  std::to_string(tag) + " example.com. AAAA");
    } else {
      resp.Answer(q.qname + " 300 IN CDS " + std::to_string(tag) + " 13 2 " + kDigest1);
      // The three inceptions fall on days 1, 10 and 5 of one month. The newest is neither in the
      // CDNSKEY answer nor in the last record, so taking the first or last one seen would fail.
      resp.Answer(q.qname + " 300 IN RRSIG CDS 13 2 300 20300101000000 20261210000000 " +
                  std::to_string(tag) + " example.com. AAAA");
      resp.Answer(q.qname + " 300 IN RRSIG CDS 13 2 300 20300101000000 20261205000000 " +
                  std::to_string(tag) + " example.com. AAAA");
    }
    return Reply::Send(resp);
  };
  ScriptedServers servers({signed_keys});
  asio::io_context io;
  Outbound out(io, servers.Addresses());
  const DNSClient async(out, 2s);
  auto got = Await(io, async.FetchZoneKeys(Context::Background(), "example.com"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->inception.has_value());
  // Compared as text, so that a failure shows a readable time instead of a number of seconds.
  EXPECT_EQ(
      FormatRFC3339(Timestamp{.unix_seconds = *got->inception, .nanos = 0, .offset_seconds = 0}),
      "2026-12-10T00:00:00Z");
  ScriptedServers unsigned_keys({KeySet()});
  // A second client on the same io_context, with its own Outbound and server.
  Outbound out2(io, unsigned_keys.Addresses());
  const DNSClient plain(out2, 2s);
  auto none = Await(io, plain.FetchZoneKeys(Context::Background(), "example.com"));
  ASSERT_TRUE(none) << none.error().message();
  // Without any signature in the answers the inception stays unset, so a caller can tell "unknown"
  // from a time of zero.
  EXPECT_FALSE(none->inception.has_value());
}

}  // namespace
}  // namespace keyferry::resolver
