/*
 * Tests the blocking DNSClient from reading the resolver file to parallel use. The first tests
 * write small files and check which addresses ReadResolvConf() and NewDNSClient() take from them.
 * The others start local servers with fixed behaviour, hand their addresses to a client and check
 * both the result and the queries that the servers recorded. Between them they fix the failover
 * rules: servers are tried in order, an answer counts only with NOERROR and the AD flag, and the
 * last server's error is the one returned.
 */
#include "core/dns/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "core/dns/scripted_resolvers.h"
#include "dns/wire.h"
#include "support/dns_server.h"

using namespace std::chrono_literals;

namespace keyferry::dns {
namespace {

using testing::DNSServer;
using testing::ReceivedQuery;
using testing::Reply;
using testing::Response;

// Owns a file on disk for the length of a scope. The destructor deletes it, so the object must
// outlive any reading of path().
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // A writable array, because mkstemp() replaces the X characters in place with the name it has
    // chosen.
    char name[] = "/tmp/kf-resolv-XXXXXX";
    const int fd = ::mkstemp(name);
    // EXPECT and not ASSERT, which contains a return statement and cannot be used in a
    // constructor.
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before anyone reads it. Binary mode keeps line ends such as "\r\n" as given.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(ReadResolvConf, TakesTheSecondFieldOfNameserverLinesInOrder) {
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> want;
  } cases[] = {
      {"ipv4", "nameserver 192.0.2.1\n", {"192.0.2.1:53"}},
      {"ipv6", "nameserver 2001:db8::53\n", {"[2001:db8::53]:53"}},
      {"zone index", "nameserver fe80::1%eth0\n", {"[fe80::1%eth0]:53"}},
      {"everything else ignored",
       "# comment\n; other comment\ndomain example.com\nsearch a b\noptions edns0 trust-ad\n"
       "nameserver 192.0.2.1 extra fields\n\tnameserver\t192.0.2.2  \r\nnameserver\n"
       "Nameserver 192.0.2.3\n nameserver 192.0.2.4\n#nameserver 192.0.2.5\n",
       {"192.0.2.1:53", "192.0.2.2:53", "192.0.2.4:53"}},
      {"duplicates kept and order",
       "nameserver 192.0.2.9\nnameserver ::1\nnameserver 192.0.2.9\n",
       {"192.0.2.9:53", "[::1]:53", "192.0.2.9:53"}},
      {"last line without line end",
       "nameserver 192.0.2.1\nnameserver 192.0.2.2",
       {"192.0.2.1:53", "192.0.2.2:53"}},
      {"no nameserver lines", "search example.com\n", {}},
      {"empty file", "", {}},
      {"line of 64 KiB less one with its line end is read",
       "nameserver 192.0.2.1 " + std::string(65535 - 21, 'x') + "\nnameserver 192.0.2.2\n",
       {"192.0.2.1:53", "192.0.2.2:53"}},
      {"over-long line ends the reading without error",
       "nameserver 192.0.2.1\n# " + std::string(100000, 'x') + "\nnameserver 192.0.2.2\n",
       {"192.0.2.1:53"}},
      {"over-long nameserver line is dropped too",
       "nameserver 192.0.2.1\nnameserver 192.0.2.2 " + std::string(65536, 'x') + "\n",
       {"192.0.2.1:53"}},
  };
  for (const auto& c : cases) {
    TempFile f(c.content);
    auto got = ReadResolvConf(f.path());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(NewDNSClient, ReadsTheFileOnceWithTheTimeout) {
  TempFile f("nameserver 192.0.2.1\nnameserver 2001:db8::53\n");
  auto client = NewDNSClient(5s, f.path());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->timeout(), 5s);
  EXPECT_EQ(client->servers(), (std::vector<std::string>{"192.0.2.1:53", "[2001:db8::53]:53"}));
  // The third argument replaces port 53 for all servers from the file, which itself cannot name a
  // port.
  auto other_port = NewDNSClient(1s, f.path(), 5300);
  ASSERT_TRUE(other_port);
  EXPECT_EQ(other_port->servers(),
            (std::vector<std::string>{"192.0.2.1:5300", "[2001:db8::53]:5300"}));
}

TEST(NewDNSClient, MissingFileIsAnErrorWithTheSystemsCause) {
  auto client = NewDNSClient(5s, "/nonexistent/resolv.conf");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(),
            "reading /nonexistent/resolv.conf: open /nonexistent/resolv.conf: no such file or "
            "directory");
  // Checked first because the next line dereferences it. The cause is the same text without the
  // leading "reading" part, so callers can get at the system's error alone.
  ASSERT_NE(client.error().cause(), nullptr);
  EXPECT_EQ(client.error().cause()->message(),
            "open /nonexistent/resolv.conf: no such file or directory");

  // A read error after opening ends the reading without an error.
  auto dir = NewDNSClient(5s, "/tmp");
  ASSERT_TRUE(dir) << dir.error().message();
  // An unreadable file thus looks like one without nameserver lines, and the trouble shows only at
  // the first query.
  EXPECT_TRUE(dir->servers().empty());
}

TEST(DNSClient, WithoutServersEveryQueryFailsNamingTheQualifiedNameAndType) {
  TempFile f("search example.com\n");
  auto client = NewDNSClient(5s, f.path());
  // Having no servers is not an error when the client is made; each query reports it.
  ASSERT_TRUE(client);
  const Context ctx = Context::Background();
  EXPECT_EQ(client->QueryCDS(ctx, "example.com").error().message(),
            "no DNS servers configured for example.com. CDS");
  EXPECT_EQ(client->QueryDS(ctx, "example.com").error().message(),
            "no DNS servers configured for example.com. DS");
  EXPECT_EQ(client->QueryCDNSKEY(ctx, "example.com.").error().message(),
            "no DNS servers configured for example.com. CDNSKEY");
  // An empty name is qualified to ".", the root, and is not rejected.
  EXPECT_EQ(client->QueryDS(ctx, "").error().message(), "no DNS servers configured for . DS");
}

// An error from one server is only a reason to ask the next. An empty but validated answer is a
// success and ends the search, while NXDOMAIN is an error, so callers can tell "no records" from
// "no such name".
TEST(DNSClient, FailoverAcceptsOnlyNoerrorWithADAndReportsTheLastServersError) {
  // "{N}" in want stands for the address of server N.
  const struct {
    const char* name;
    std::vector<Behaviour> servers;
    std::string want_error;  // empty: the two DS records are expected
    // Used only when no error is expected; the validated empty answer overrides it with 0.
    size_t want_ds = 2;
  } cases[] = {
      {"timeout then no AD", {Behaviour::kSilence, Behaviour::kNoAD}, "{1}: AD flag not set"},
      {"servfail then good", {Behaviour::kServfail, Behaviour::kGoodDS}, ""},
      {"nxdomain is an error, never an empty set", {Behaviour::kNxdomain}, "{0}: rcode NXDOMAIN"},
      {"unknown code gives empty mnemonic", {Behaviour::kRcode11}, "{0}: rcode "},
      {"extended code from the OPT record", {Behaviour::kBadCookie}, "{0}: rcode BADCOOKIE"},
      {"last error wins", {Behaviour::kNxdomain, Behaviour::kServfail}, "{1}: rcode SERVFAIL"},
      {"last error wins over timeout",
       {Behaviour::kRefused, Behaviour::kSilence},
       "read udp {1}: i/o timeout"},
      {"validated empty answer", {Behaviour::kGoodEmpty}, "", 0},
      {"garbage then good", {Behaviour::kGarbage, Behaviour::kGoodDS}, ""},
      {"wrong ID first", {Behaviour::kWrongIDFirst}, ""},
      // A good answer under another ID is never taken: the wait runs out.
      {"only another ID", {Behaviour::kOnlyWrongID}, "read udp {0}: i/o timeout"},
      {"another ID then no AD",
       {Behaviour::kOnlyWrongID, Behaviour::kNoAD},
       "{1}: AD flag not set"},
      {"garbage then another ID",
       {Behaviour::kGarbage, Behaviour::kOnlyWrongID},
       "read udp {1}: i/o timeout"},
      {"truncated answer is used as it is", {Behaviour::kTruncated}, ""},
  };
  for (const auto& c : cases) {
    Servers servers(c.servers);
    // Short, since each silent server in the table costs this full wait.
    DNSClient client(200ms, servers.Addresses());
    auto got = client.QueryDS(Context::Background(), "example.com");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // Guards the indexing below.
      ASSERT_EQ(got->size(), c.want_ds) << c.name;
      if (c.want_ds == 2) {
        EXPECT_EQ((*got)[0].KeyTag, 11111);
        // Digests come out in lower case whatever the server sent.
        EXPECT_EQ((*got)[0].Digest, ToLower(kDigest1));
        EXPECT_EQ((*got)[1].KeyTag, 22222);
        EXPECT_EQ((*got)[1].Algorithm, 8);
        EXPECT_EQ((*got)[1].DigestType, 4);
      }
    } else {
      ASSERT_FALSE(got) << c.name;
      std::string want = c.want_error;
      // The addresses are known only once the servers run, so they are filled in here. For two
      // servers, "{1}: rcode SERVFAIL" becomes the second server's address followed by ": rcode
      // SERVFAIL".
      for (size_t i = 0; i < c.servers.size(); ++i) {
        const std::string tag = "{" + std::to_string(i) + "}";
        if (auto p = want.find(tag); p != std::string::npos)
          want.replace(p, tag.size(), servers[i].address());
      }
      EXPECT_EQ(got.error().message(), want) << c.name;
    }
    // One query per server tried, never a TCP retry.
    for (size_t i = 0; i < c.servers.size(); ++i) {
      for (const auto& q : servers[i].Queries()) EXPECT_FALSE(q.tcp) << c.name;
    }
  }
}

TEST(DNSClient, TruncatedResponseMakesNoSecondExchange) {
  Servers servers({Behaviour::kTruncated});
  DNSClient client(1s, servers.Addresses());
  ASSERT_TRUE(client.QueryDS(Context::Background(), "example.com"));
  // Resolvers commonly ask again over TCP when an answer is cut short. A count of 1 shows that
  // this client does not.
  EXPECT_EQ(servers[0].QueryCount(), 1u);
}

TEST(DNSClient, MalformedResponseIsTheServersError) {
  Servers only_garbage({Behaviour::kGarbage});
  DNSClient client(1s, only_garbage.Addresses());
  auto got = client.QueryDS(Context::Background(), "example.com");
  ASSERT_FALSE(got);
  // Only the start is compared, so the parser's own detail after it can change without breaking
  // this test.
  EXPECT_TRUE(got.error().message().starts_with(only_garbage[0].address() + ": malformed message"))
      << got.error().message();
}

TEST(DNSClient, AsksEachTypeForTheQualifiedNameWithRDAndDO) {
  Servers servers({Behaviour::kGoodEmpty});
  DNSClient client(1s, servers.Addresses());
  const Context ctx = Context::Background();
  ASSERT_TRUE(client.QueryDS(ctx, "example.com"));
  ASSERT_TRUE(client.QueryCDS(ctx, "example.com."));
  ASSERT_TRUE(client.QueryCDNSKEY(ctx, "Example.Com"));
  // The calls block and follow each other, so the recorded order is the order of the calls.
  const auto q = servers[0].Queries();
  ASSERT_EQ(q.size(), 3u);
  // Both spellings, with and without the final dot, reach the server as the same name.
  EXPECT_EQ(q[0].qname, "example.com.");
  EXPECT_EQ(q[0].qtype, 43);
  EXPECT_EQ(q[1].qname, "example.com.");
  EXPECT_EQ(q[1].qtype, 59);
  // Qualifying adds the dot but does not change the letter case.
  EXPECT_EQ(q[2].qname, "Example.Com.");
  EXPECT_EQ(q[2].qtype, 60);
  for (const auto& one : q) {
    EXPECT_TRUE(one.rd);
    EXPECT_TRUE(one.do_bit);
    EXPECT_EQ(one.udp_size, 4096);
    // CD would ask the resolver to skip validation, which would defeat the check of the AD flag in
    // the answer.
    EXPECT_FALSE(one.cd || one.ad);
  }
  // Drawn at random: three equal IDs in a row would mean a constant.
  EXPECT_FALSE(q[0].id == q[1].id && q[1].id == q[2].id);
}

// The server sends five records: a CNAME, two CDS, a signature over CDS and a DS. QueryCDS() keeps
// the two CDS records even though neither belongs to the name asked for, because a CNAME may lead
// to another owner.
TEST(DNSClient, KeepsOnlyRecordsOfTheAskedTypeWhateverTheirOwner) {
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
  DNSClient client(1s, {server.address()});
  auto cds = client.QueryCDS(Context::Background(), "alias.example.com");
  ASSERT_TRUE(cds);
  ASSERT_EQ(cds->size(), 2u);
  EXPECT_EQ((*cds)[0].KeyTag, 1);
  EXPECT_EQ((*cds)[0].Digest, "abcd");
  EXPECT_EQ((*cds)[0].Hdr.Name, "example.net.");
  EXPECT_EQ((*cds)[1].KeyTag, 3);
  // The same question through the lower layer, which leaves the filtering by type to its callers.
  auto all = client.queryInternal(Context::Background(), "alias.example.com", kTypeCDS, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);  // the whole answer section, in order
}

TEST(DNSClient, QueryInternalWithoutADRequirementAcceptsUnvalidatedAnswers) {
  Servers servers({Behaviour::kNoAD});
  DNSClient client(1s, servers.Addresses());
  // The last argument says whether AD is required. With false, the behaviour that fails with "AD
  // flag not set" in the failover test is accepted.
  auto got = client.queryInternal(Context::Background(), "example.com", kTypeDS, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 4u);
}

TEST(DNSClient, CancelledTokenSkipsEveryServerWithTheTokensError) {
  Servers servers({Behaviour::kGoodDS, Behaviour::kGoodDS});
  DNSClient client(1s, servers.Addresses());
  const Context ctx = Context::WithCancel(Context::Background());
  // Done before the query, so the client has to notice it before sending anything.
  ctx.Cancel();
  auto got = client.QueryDS(ctx, "example.com");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  // The kind lets callers tell their own cancellation from a server's failure without comparing
  // text.
  EXPECT_TRUE(got.error().Is(ErrorKind::kCancelled));
  for (auto& s : servers.list) {
    // Stopped before counting, so that no late query can be missed.
    s->Stop();
    EXPECT_EQ(s->QueryCount(), 0u);
  }
}

TEST(DNSClient, EveryCallStartsAgainWithTheFirstServer) {
  Servers servers({Behaviour::kServfail, Behaviour::kGoodDS});
  DNSClient client(1s, servers.Addresses());
  ASSERT_TRUE(client.QueryDS(Context::Background(), "example.com"));
  ASSERT_TRUE(client.QueryDS(Context::Background(), "example.com"));
  // The client does not remember that the first server failed: two calls ask it twice, and each
  // then moves on to the second.
  EXPECT_EQ(servers[0].QueryCount(), 2u);
  EXPECT_EQ(servers[1].QueryCount(), 2u);
}

}  // namespace
}  // namespace keyferry::dns

namespace keyferry::dns {
namespace {

// One const client is shared by eight threads without a lock. Each thread asks for a zone of its
// own, so an answer delivered to the wrong caller would show up in the owner name.
TEST(DNSClient, ServesManyCallersAtOnce) {
  DNSServer server([](const ReceivedQuery& q) {
    return Reply::Send(Response(q).AD().Answer(q.qname + " 60 IN DS 1 13 2 AA"));
  });
  const DNSClient client(2s, {server.address()});
  std::vector<std::thread> threads;
  // One slot per thread, allocated up front. Each thread writes only its own slot, so no mutex is
  // needed; empty means success.
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) {
        const std::string zone = "z" + std::to_string(i) + ".example";
        auto got = client.QueryDS(Context::Background(), zone);
        if (!got) {
          results[i] = got.error().message();
          return;
        }
        // The size is tested first, so an empty answer is not indexed.
        if (got->size() != 1 || (*got)[0].Hdr.Name != zone + ".") {
          results[i] = "wrong answer for " + zone;
          return;
        }
      }
    });
  }
  // Joining makes the threads' writes visible and must come before the results are read.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "");
  // 8 threads with 20 queries each. A higher number would mean that some query was sent more than
  // once.
  EXPECT_EQ(server.QueryCount(), 160u);
}

}  // namespace
}  // namespace keyferry::dns
