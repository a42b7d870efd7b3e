#include "dns/transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "dns/knot.h"
#include "dns/wire.h"
#include "support/dns_server.h"
#include "support/ports.h"

using namespace std::chrono_literals;

namespace keyferry::dns {
namespace {

using testing::ClosedPort;

using testing::DNSServer;
using testing::ReceivedQuery;
using testing::Reply;
using testing::Response;

TEST(HostPort, JoinsAndSplitsWithBracketsForColons) {
  const struct {
    std::string host;
    uint16_t port;
    std::string joined;
  } cases[] = {
      {"192.0.2.1", 53, "192.0.2.1:53"},
      {"2001:db8::53", 53, "[2001:db8::53]:53"},
      {"fe80::1%eth0", 53, "[fe80::1%eth0]:53"},
      {"::1", 5353, "[::1]:5353"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.joined);
    auto hp = SplitHostPort(c.joined);
    ASSERT_TRUE(hp) << c.joined;
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  for (const char* bad :
       {"192.0.2.1", "2001:db8::1:53", "[::1]", "[::1]53", "a:", "a:99999", "a:5x", "[::1:53"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
}

TEST(FrameTCP, PrefixesTheLength) {
  EXPECT_EQ(*FrameTCP(std::vector<uint8_t>{1, 2, 3}), (std::vector<uint8_t>{0, 3, 1, 2, 3}));
  EXPECT_FALSE(FrameTCP(std::vector<uint8_t>(65536)));
}

std::vector<uint8_t> Query(uint16_t id = 0x4242) {
  return *BuildQuery(id, "example.com.", kTypeDS);
}

TEST(ExchangeUDP, SkipsDatagramsWithAnotherIDAndReturnsTheMatchingOne) {
  DNSServer server([](const ReceivedQuery& q) {
    Reply r;
    r.messages.push_back(Response(q).Id(static_cast<uint16_t>(q.id + 1)).Rcode(5).Wire());
    r.messages.push_back(Response(q).AD().Wire());
    return r;
  });
  auto got = ExchangeUDP(Context::Background(), server.address(), Query(), 5s);
  ASSERT_TRUE(got) << got.error().message();
  auto m = ParseMessage(*got);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Id, 0x4242);
  EXPECT_EQ(m->Rcode, 0);
  EXPECT_TRUE(m->AD);
  EXPECT_EQ(server.QueryCount(), 1u);
}

TEST(ExchangeUDP, EndsAtTheEarlierOfTimeoutAndTokenDeadline) {
  DNSServer server([](const ReceivedQuery&) { return Reply::Silence(); });
  auto own = ExchangeUDP(Context::Background(), server.address(), Query(), 100ms);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "read udp " + server.address() + ": i/o timeout");

  const Context ctx = Context::WithTimeout(Context::Background(), 100ms);
  auto token = ExchangeUDP(ctx, server.address(), Query(), 1h);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "context deadline exceeded");
  EXPECT_TRUE(token.error().Is(ErrorKind::kDeadlineExceeded));
}

TEST(ExchangeUDP, CancelledTokenFailsBeforeSending) {
  DNSServer server([](const ReceivedQuery& q) { return Reply::Send(Response(q)); });
  const Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto got = ExchangeUDP(ctx, server.address(), Query(), 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_TRUE(got.error().Is(ErrorKind::kCancelled));
  server.Stop();
  EXPECT_EQ(server.QueryCount(), 0u);
}

TEST(ExchangeUDP, CancellationDuringTheWaitEndsItWithTheTokensError) {
  const Context ctx = Context::WithCancel(Context::Background());
  DNSServer server([&](const ReceivedQuery&) {
    ctx.Cancel();
    return Reply::Silence();
  });
  auto got = ExchangeUDP(ctx, server.address(), Query(), 30s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
}

TEST(ExchangeUDP, BadDatagramsAreErrors) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(const ReceivedQuery&)> reply;
    std::string want;
    ErrorKind kind = ErrorKind::kDataLoss;
  } cases[] = {
      {"short",
       [](const ReceivedQuery&) {
         return std::vector<uint8_t>{0x42, 0x42, 0x81};
       },
       "short datagram of 3 bytes"},
      {"empty", [](const ReceivedQuery&) { return std::vector<uint8_t>{}; },
       "short datagram of 0 bytes"},
      {"oversized",
       [](const ReceivedQuery& q) {
         auto w = Response(q).Wire();
         w.resize(5000, 0);
         return w;
       },
       "oversized datagram of 5000 bytes"},
  };
  for (const auto& c : cases) {
    DNSServer server([&](const ReceivedQuery& q) { return Reply::Bytes(c.reply(q)); });
    auto got = ExchangeUDP(Context::Background(), server.address(), Query(), 5s);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), "read udp " + server.address() + ": " + c.want) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
  }
}

TEST(ExchangeUDP, ReportsUnreachableAndInvalidAddresses) {
  // A port nobody listens on: the kernel's port-unreachable ends the wait.
  const std::string closed = ClosedPort(SOCK_DGRAM);
  auto refused = ExchangeUDP(Context::Background(), closed, Query(), 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "read udp " + closed + ": connection refused");
  EXPECT_EQ(refused.error().kind(), ErrorKind::kUnavailable);

  auto bad = ExchangeUDP(Context::Background(), "ns.example:53", Query(), 5s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("dial udp ns.example:53: invalid address"))
      << bad.error().message();
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalidArgument);
}

TEST(ExchangeTCP, SendsAFramedMessageAndReadsOneResponse) {
  DNSServer server([](const ReceivedQuery& q) { return Reply::Send(Response(q).Rcode(9)); });
  auto got = ExchangeTCP(Context::Background(), server.address(), Query(0x0101), 5s, 5s);
  ASSERT_TRUE(got) << got.error().message();
  auto m = ParseMessage(*got);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Rcode, 9);
  const auto queries = server.Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_TRUE(queries[0].tcp);
  EXPECT_EQ(queries[0].wire, Query(0x0101));
}

TEST(ExchangeTCP, FailuresAreErrors) {
  struct Case {
    const char* name;
    testing::Handler handler;
    std::string want;  // after "read tcp ADDR: "
    ErrorKind kind;
  } cases[] = {
      {"other id", [](const ReceivedQuery& q) { return Reply::Send(Response(q).Id(q.id ^ 1)); },
       "response ID 16704 does not match query ID 16705", ErrorKind::kDataLoss},
      {"silence", [](const ReceivedQuery&) { return Reply::Silence(); }, "i/o timeout",
       ErrorKind::kDeadlineExceeded},
      {"closed", [](const ReceivedQuery&) { return Reply{.messages = {}, .close = true}; },
       "connection closed before the whole response", ErrorKind::kUnavailable},
      {"short frame",
       [](const ReceivedQuery&) {
         return Reply{.messages = {{0, 3, 1, 2, 3}}, .close = true, .raw_tcp = true};
       },
       "short message of 3 bytes", ErrorKind::kDataLoss},
      {"cut body",
       [](const ReceivedQuery&) {
         return Reply{.messages = {{0, 40, 1, 2, 3}}, .close = true, .raw_tcp = true};
       },
       "connection closed before the whole response", ErrorKind::kUnavailable},
  };
  for (const auto& c : cases) {
    DNSServer server(c.handler);
    auto got = ExchangeTCP(Context::Background(), server.address(), Query(0x4141), 5s, 200ms);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), "read tcp " + server.address() + ": " + c.want) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
  }
}

TEST(ExchangeTCP, CancelledTokenFailsBeforeConnecting) {
  DNSServer server([](const ReceivedQuery& q) { return Reply::Send(Response(q)); });
  const Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  auto got = ExchangeTCP(ctx, server.address(), Query(), 5s, 5s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  server.Stop();
  EXPECT_EQ(server.QueryCount(), 0u);
}

// A refused connection is a failure to dial, which callers may answer by
// trying another address; it is told apart from exchange failures by where
// it happens (DialTCP), not by its text.
TEST(DialTCP, RefusedConnectionIsUnavailableAndAnOpenOneExchanges) {
  const std::string closed = ClosedPort(SOCK_STREAM);
  auto refused = DialTCP(Context::Background(), closed, 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp " + closed + ": connection refused");
  EXPECT_EQ(refused.error().kind(), ErrorKind::kUnavailable);

  DNSServer server([](const ReceivedQuery& q) { return Reply::Send(Response(q)); });
  auto conn = DialTCP(Context::Background(), server.address(), 5s);
  ASSERT_TRUE(conn) << conn.error().message();
  auto got = conn->Exchange(Context::Background(), Query(0x0202), 5s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(knot_wire_get_id(got->data()), 0x0202);
}

}  // namespace
}  // namespace keyferry::dns
