/*
 * Sends the same questions through the blocking DNSClient and through AsyncDNSClient and requires
 * equal results, with the blocking client as the yardstick. A Script turns a received query into a
 * reply, ScriptedServers runs one local server per script, and BothClients puts both clients over
 * those addresses. Await() drives the asynchronous call on its loop until the result is there, and
 * ExpectSame() compares values or errors. The last two tests use the asynchronous client alone:
 * one inspects the queries it sends, the other covers a reply that the two clients treat
 * differently.
 */
#include "core/dns/async_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

#include "core/dns/client.h"
#include "core/dns/scripted_resolvers.h"
#include "dns/knot.h"
#include "dns/wire.h"
#include "support/dns_server.h"
#include "support/ports.h"

using namespace std::chrono_literals;

namespace keyferry::dns {
namespace {

using testing::ClosedPort;

// Runs the call on the loop until it completes. The Outbound's receives
// keep the loop busy for good, so run() would not return.
template <class T>
T Await(asio::io_context& io, asio::awaitable<T> call) {
  // Doubles as the completion flag: handlers run one at a time until it is filled. The handler
  // below refers to it, so it must stay alive until the call is done.
  std::optional<T> out;
  asio::co_spawn(io, std::move(call), [&](const std::exception_ptr& e, T v) {
    // An exception thrown in a handler comes out of run_one(), so a failed coroutine ends Await()
    // and does not leave it looping for a value that will not come.
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  while (!out) io.run_one();
  return std::move(*out);
}

using Script = std::function<Reply(const ReceivedQuery&)>;

// The behaviour is captured by value because the script is used long after this call has returned.
Script B(Behaviour b) {
  return [b](const ReceivedQuery& q) { return Serve(b, q); };
}

// A validated answer whose answer count promises a record that is not there:
// the question is whole, the message is not.
Reply Malformed(const ReceivedQuery& q) {
  // Without EDNS there is no OPT record behind the question that a reader could take for the
  // promised answer.
  auto w = Response(q).AD().WithoutEDNS().Wire();
  // Low byte of the answer count, which takes up bytes 6 and 7 of the DNS header. It goes from 0
  // to 1 while nothing is appended.
  w[7] = 1;
  return Reply::Bytes(std::move(w));
}

// KeySet() sends this key and also computes the CDS tag from it, so replacing the key keeps the
// two in step.
const char* const kKey =
    "mdsswUyr3DPW132mOi8V9xESWE8jTo0dxCjjnopKl+GqJxpVXckHAeF+KkxLbxILfDLUT0rAK9iUzy1L53eKGQ==";

// Answers CDNSKEY with one key and CDS with its DS record (or with
// cds_tag_offset added to the tag, so that they do not pair).
Script KeySet(uint16_t cds_tag_offset = 0) {
  return [cds_tag_offset](const ReceivedQuery& q) {
    // Flags 257, protocol 3 and algorithm 13 have to match the CDNSKEY text below, since the tag
    // is computed over them as well as over the key.
    const uint16_t tag = KeyTag(257, 3, 13, *Base64Decode(kKey));
    Response r(q);
    r.AD();
    if (q.qtype == kTypeCDNSKEY) {
      r.Answer(q.qname + " 300 IN CDNSKEY 257 3 13 " + kKey);
    } else {
      // Any type other than CDNSKEY gets this record. With an offset of 1, a key with tag t is
      // announced as t + 1, so no key fits it.
      r.Answer(q.qname + " 300 IN CDS " + std::to_string(tag + cds_tag_offset) + " 13 2 " +
               kDigest1);
    }
    return Reply::Send(r);
  };
}

// All-zero CDS fields are the standard's request to delete the DS set. A CDNSKEY query gets the
// same CDS record, which is not of the type it asked for.
Script Sentinel() {
  return [](const ReceivedQuery& q) {
    return Reply::Send(Response(q).AD().Answer(q.qname + " 300 IN CDS 0 0 0 00"));
  };
}

// Scripts by query type: one for CDNSKEY, one for everything else.
Script ByType(Script cdnskey, Script other) {
  return [cdnskey, other](const ReceivedQuery& q) {
    return q.qtype == kTypeCDNSKEY ? cdnskey(q) : other(q);
  };
}

// Servers live as long as this object, so tests declare it before the clients that talk to them.
struct ScriptedServers {
  std::vector<std::unique_ptr<DNSServer>> list;
  explicit ScriptedServers(const std::vector<Script>& scripts) {
    for (const Script& s : scripts) list.push_back(std::make_unique<DNSServer>(s));
  }
  std::vector<std::string> Addresses() const {
    // Same order as the scripts, which is the order in which the clients try the servers.
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s->address());
    return out;
  }
};

// The blocking and the asynchronous client over the same resolvers, the
// second on a loop of its own.
struct BothClients {
  BothClients(const std::vector<std::string>& servers, Duration timeout)
      : sync(timeout, servers), out(io, servers), async(out, timeout) {}
  const DNSClient sync;
  // Members are built in the order of declaration: the loop, then the Outbound on it, then the
  // client on the Outbound. Destruction runs the other way, so these three must not be reordered.
  asio::io_context io;
  Outbound out;
  const AsyncDNSClient async;
};

// Both results the same: equal values, or errors of the same text and kind.
template <class T>
void ExpectSame(const Result<T>& sync, const Result<T>& async, const std::string& name) {
  // On failure exactly one side holds an error, and the message prints that one. ASSERT leaves
  // only this helper, which protects the dereferences below while the caller goes on with its next
  // case.
  ASSERT_EQ(sync.has_value(), async.has_value())
      << name << ": " << (sync ? async.error().message() : sync.error().message());
  if (sync) {
    EXPECT_EQ(*sync, *async) << name;
  } else {
    EXPECT_EQ(sync.error().message(), async.error().message()) << name;
    EXPECT_EQ(sync.error().kind(), async.error().kind()) << name;
  }
}

// Chosen over the template for FetchResult. It compares the parts one by one, and the call on the
// key lists goes to the template.
void ExpectSame(const Result<FetchResult>& sync, const Result<FetchResult>& async,
                const std::string& name) {
  // Keeps the error or just the keys, so that failures are compared by text and kind in one place.
  const auto keys = [](const Result<FetchResult>& r) -> Result<std::vector<model::KeyRecord>> {
    if (!r) return std::unexpected(r.error());
    return r->keys;
  };
  ExpectSame(keys(sync), keys(async), name);
  if (sync && async) {
    EXPECT_EQ(sync->sentinel, async->sentinel) << name;
  }
}

TEST(AsyncDNSClient, QueryDSGivesWhatDNSClientGives) {
  const struct {
    const char* name;
    std::vector<Script> servers;
  } cases[] = {
      {"timeout then no AD", {B(Behaviour::kSilence), B(Behaviour::kNoAD)}},
      {"servfail then good", {B(Behaviour::kServfail), B(Behaviour::kGoodDS)}},
      {"nxdomain", {B(Behaviour::kNxdomain)}},
      {"unknown code", {B(Behaviour::kRcode11)}},
      {"extended code", {B(Behaviour::kBadCookie)}},
      {"last error wins", {B(Behaviour::kNxdomain), B(Behaviour::kServfail)}},
      {"last error wins over timeout", {B(Behaviour::kRefused), B(Behaviour::kSilence)}},
      {"validated empty answer", {B(Behaviour::kGoodEmpty)}},
      {"garbage then good", {B(Behaviour::kGarbage), B(Behaviour::kGoodDS)}},
      {"wrong ID first", {B(Behaviour::kWrongIDFirst)}},
      {"only another ID", {B(Behaviour::kOnlyWrongID)}},
      {"another ID then no AD", {B(Behaviour::kOnlyWrongID), B(Behaviour::kNoAD)}},
      {"garbage then another ID", {B(Behaviour::kGarbage), B(Behaviour::kOnlyWrongID)}},
      {"truncated answer", {B(Behaviour::kTruncated)}},
      {"malformed answer", {Malformed}},
      {"malformed then good", {Malformed, B(Behaviour::kGoodDS)}},
      {"no servers", {}},
  };
  for (const auto& c : cases) {
    ScriptedServers servers(c.servers);
    // A silent server costs each client this whole wait. Both need the same timeout, or cases with
    // two servers would not be comparable.
    BothClients both(servers.Addresses(), 500ms);
    const Context ctx = Context::Background();
    const std::string zone = "example.com";
    // The two calls may be evaluated in either order, so scripts should answer from the query
    // alone and not from what came before.
    ExpectSame(both.sync.QueryDS(ctx, zone), Await(both.io, both.async.QueryDS(ctx, zone)), c.name);
  }
}

TEST(AsyncDNSClient, UnusableServersAndTokensGiveWhatDNSClientGives) {
  ScriptedServers good({B(Behaviour::kGoodDS)});
  const std::string closed = ClosedPort();
  const Context cancelled = Context::WithCancel(Context::Background());
  // Cancelled before it is copied into the table, so both clients start with a token that is
  // already cancelled.
  cancelled.Cancel();
  const struct {
    const char* name;
    std::vector<std::string> servers;
    Context ctx;
  } cases[] = {
      {"invalid address", {"ns.example:53"}, Context::Background()},
      {"invalid address then good", {"ns.example:53", good.Addresses()[0]}, Context::Background()},
      {"closed port", {closed}, Context::Background()},
      {"cancelled token", {good.Addresses()[0]}, cancelled},
  };
  for (const auto& c : cases) {
    BothClients both(c.servers, 1s);
    const std::string zone = "example.com";
    ExpectSame(both.sync.QueryDS(c.ctx, zone), Await(both.io, both.async.QueryDS(c.ctx, zone)),
               c.name);
  }
}

// A fetch makes two queries, CDNSKEY and CDS. With ByType(silence, no_ad) the CDS query is refused
// at once and CDNSKEY only after the timeout, yet the CDNSKEY error must be reported. In the last
// case the first server fails CDNSKEY but answers CDS, so only one of the queries needs the second
// server.
TEST(AsyncDNSClient, FetchZoneKeysGivesWhatDNSClientGives) {
  const Script servfail = B(Behaviour::kServfail);
  const Script no_ad = B(Behaviour::kNoAD);
  const Script silence = B(Behaviour::kSilence);
  const struct {
    const char* name;
    std::vector<Script> servers;
  } cases[] = {
      {"one key paired", {KeySet()}},
      {"tags that do not pair", {KeySet(1)}},
      {"both empty", {B(Behaviour::kGoodEmpty)}},
      {"sentinel", {Sentinel()}},
      {"CDNSKEY fails", {ByType(servfail, KeySet())}},
      {"CDS fails", {ByType(KeySet(), servfail)}},
      {"CDNSKEY's error comes first although CDS fails sooner", {ByType(silence, no_ad)}},
      {"sentinel does not hide a failed query", {ByType(Sentinel(), servfail)}},
      {"second resolver answers", {servfail, KeySet()}},
      {"each query fails over on its own", {ByType(servfail, KeySet()), KeySet()}},
  };
  for (const auto& c : cases) {
    ScriptedServers servers(c.servers);
    BothClients both(servers.Addresses(), 500ms);
    const Context ctx = Context::Background();
    const std::string zone = "example.com";
    ExpectSame(both.sync.FetchZoneKeys(ctx, zone),
               Await(both.io, both.async.FetchZoneKeys(ctx, zone)), c.name);
  }
}

TEST(AsyncDNSClient, AsksCDNSKEYAndCDSForTheQualifiedNameWithRDAndDO) {
  ScriptedServers servers({KeySet()});
  asio::io_context io;
  Outbound out(io, servers.Addresses());
  const AsyncDNSClient async(out, 1s);
  auto got = Await(io, async.FetchZoneKeys(Context::Background(), "Example.Com"));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->keys.size(), 1u);
  const auto q = servers.list[0]->Queries();
  // One query per type and no repeats.
  ASSERT_EQ(q.size(), 2u);
  std::vector<uint16_t> types;
  for (const auto& one : q) {
    types.push_back(one.qtype);
    // The final dot is added, but the letter case stays as the caller wrote it.
    EXPECT_EQ(one.qname, "Example.Com.");
    EXPECT_TRUE(one.rd);
    EXPECT_TRUE(one.do_bit);
    EXPECT_EQ(one.udp_size, 4096);
  }
  // The arrival order of the two queries is not part of the contract. Sorted by number, CDS (59)
  // comes before CDNSKEY (60).
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<uint16_t>{kTypeCDS, kTypeCDNSKEY}));
}

// DNSClient takes an unreadable datagram under the query's ID as the
// server's malformed answer; the Outbound cannot tell it belongs to the
// query and drops it, so the query waits for the real answer.
TEST(AsyncDNSClient, DatagramWithoutAReadableQuestionIsNotTheAnswer) {
  ScriptedServers servers({B(Behaviour::kGarbage)});
  asio::io_context io;
  Outbound out(io, servers.Addresses());
  const AsyncDNSClient async(out, 500ms);
  auto got = Await(io, async.QueryDS(Context::Background(), "example.com"));
  ASSERT_FALSE(got);
  // A timeout and not "malformed message", which is what DNSClient reports for the same server.
  EXPECT_EQ(got.error().message(), "read udp " + servers.Addresses()[0] + ": i/o timeout");
}

}  // namespace
}  // namespace keyferry::dns
