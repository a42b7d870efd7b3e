/*
 * Exercises the DNS transport: address joining and splitting, TCP length framing, and the blocking
 * UDP and TCP exchanges. The exchange tests mostly run against a DNSServer on a local address
 * whose handler scripts the reply to a received query, so a wrong, missing or cut answer can be
 * produced on demand. Failures are checked by exact message in nearly every case and often by
 * ErrorKind too, so rewording an error in the transport breaks these tests.
 */
#include "dns/transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "dns/knot.h"
#include "dns/outbound.h"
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

// Each good row is checked in both directions: host and port must join to the third column, and
// that text must split back into the same host and port. Brackets appear only when the host itself
// contains a colon, since otherwise the last group of an IPv6 address could be read as a port.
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
  // Rejected forms: no port at all, an unbracketed IPv6 address, brackets with no port or no colon
  // after them, an empty port, a port above 65535, trailing text after the digits, and a bracket
  // that is never closed.
  for (const char* bad :
       {"192.0.2.1", "2001:db8::1:53", "[::1]", "[::1]53", "a:", "a:99999", "a:5x", "[::1:53"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
}

// The prefix is two bytes, high byte first, so three bytes of body give 0, 3. The largest length
// it can hold is 65535, which is why a body of 65536 bytes must be refused rather than framed with
// a wrapped length of 0.
TEST(FrameTCP, PrefixesTheLength) {
  EXPECT_EQ(*FrameTCP(std::vector<uint8_t>{1, 2, 3}), (std::vector<uint8_t>{0, 3, 1, 2, 3}));
  EXPECT_FALSE(FrameTCP(std::vector<uint8_t>(65536)));
}

// The ID is fixed so that the same call yields the same bytes, which lets a test compare what the
// server received with a freshly built query.
std::vector<uint8_t> Query(uint16_t id = 0x4242) {
  return *BuildQuery(id, "example.com.", kTypeDS);
}

// The blocking calls run an Outbound of their own: what they add is the loop
// that the calling thread drives, which must end with the exchange, at its
// deadline or when another thread cancels the token.
TEST(BlockingExchange, GivesTheMatchingAnswerAndEndsByDeadlineOrToken) {
  DNSServer server([](const ReceivedQuery& q) {
    Reply r;
    // A decoy with the wrong ID goes out first, marked by Rcode 5. The Rcode of 0 and the AD bit
    // checked below show that the exchange skipped it and kept waiting for the second message. The
    // cast wraps an ID of 65535 to 0, which still differs.
    r.messages.push_back(Response(q).Id(static_cast<uint16_t>(q.id + 1)).Rcode(5).Wire());
    r.messages.push_back(Response(q).AD().Wire());
    return r;
  });
  auto got = BlockingExchange(Context::Background(), server.address(), Query(), 5s);
  ASSERT_TRUE(got) << got.error().message();
  auto m = ParseMessage(*got);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Rcode, 0);
  EXPECT_TRUE(m->AD);

  DNSServer silent([](const ReceivedQuery&) { return Reply::Silence(); });
  // Here the timeout argument expires, and the error names the socket operation and the address.
  // When the token's deadline expires instead, the error is the bare context text.
  auto own = BlockingExchange(Context::Background(), silent.address(), Query(), 100ms);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "read udp " + silent.address() + ": i/o timeout");

  const Context short_token = Context::WithTimeout(Context::Background(), 100ms);
  // The one hour timeout is far beyond the token's 100ms, so only the token can end this wait in
  // reasonable time.
  auto token = BlockingExchange(short_token, silent.address(), Query(), 1h);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message(), "context deadline exceeded");

  // Cancelled on the server's thread while the caller waits.
  const Context ctx = Context::WithCancel(Context::Background());
  // The handler captures ctx by reference and runs on the server's thread, so ctx is declared
  // before the server and is destroyed after it.
  DNSServer canceller([&](const ReceivedQuery&) {
    ctx.Cancel();
    return Reply::Silence();
  });
  auto cancelled = BlockingExchange(ctx, canceller.address(), Query(), 1h);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  EXPECT_TRUE(cancelled.error().Is(ErrorKind::kCancelled));
}

TEST(BlockingExchange, ReportsUnreachableAndInvalidAddresses) {
  // A port nobody listens on: the kernel's port-unreachable ends the wait.
  const std::string closed = ClosedPort(SOCK_DGRAM);
  auto refused = BlockingExchange(Context::Background(), closed, Query(), 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "read udp " + closed + ": connection refused");
  EXPECT_EQ(refused.error().kind(), ErrorKind::kUnavailable);

  // The port is valid but the host is a name, not an IP address, and the call rejects it as an
  // invalid argument. Only the start of the message is compared, leaving the rest of its wording
  // free.
  auto bad = BlockingExchange(Context::Background(), "ns.example:53", Query(), 5s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("dial udp ns.example:53: invalid address"))
      << bad.error().message();
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalidArgument);
}

TEST(BlockingExchangeTCP, KeepsTheQuerysOwnIDWhenAskedAndChecksTheAnswer) {
  // A nonzero Rcode is still a successful exchange: it reaches the caller inside the message, not
  // as an error.
  DNSServer server([](const ReceivedQuery& q) { return Reply::Send(Response(q).Rcode(9)); });
  auto got = BlockingExchangeTCP(Context::Background(), server.address(), {Query(0x0101)}, 5s,
                                 {.keep_ids = true});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  auto m = ParseMessage(got->front());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Rcode, 9);
  EXPECT_EQ(m->Id, 0x0101);
  const auto queries = server.Queries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_TRUE(queries[0].tcp);
  // Comparing the whole wire form shows that keep_ids sent the query unaltered, ID included.
  EXPECT_EQ(queries[0].wire, Query(0x0101));

  struct Case {
    const char* name;
    testing::Handler handler;
    std::string want;  // after "read tcp ADDR: "
    ErrorKind kind;
  } cases[] = {
      {"other id", [](const ReceivedQuery& q) { return Reply::Send(Response(q).Id(q.id ^ 1)); },
       "response ID 16704 does not match query ID 16705", ErrorKind::kDataLoss},
      {"other question",
       [](const ReceivedQuery& q) {
         ReceivedQuery other = q;
         other.qtype = kTypeSOA;
         return Reply::Send(Response(other));
       },
       "response question does not match the query's", ErrorKind::kDataLoss},
      {"silence", [](const ReceivedQuery&) { return Reply::Silence(); }, "i/o timeout",
       ErrorKind::kDeadlineExceeded},
      {"closed", [](const ReceivedQuery&) { return Reply{.messages = {}, .close = true}; },
       "connection closed before the whole response", ErrorKind::kUnavailable},
      {"short frame",
       [](const ReceivedQuery&) {
         // With raw_tcp the bytes carry their own length prefix. This frame is complete,
         // announcing 3 bytes and holding 3, but that is too short for a DNS message.
         return Reply{.messages = {{0, 3, 1, 2, 3}}, .close = true, .raw_tcp = true};
       },
       "short message of 3 bytes", ErrorKind::kDataLoss},
      {"cut body",
       [](const ReceivedQuery&) {
         // The prefix announces 40 bytes and only 3 follow before the close, so the failure is a
         // lost connection and not a malformed message.
         return Reply{.messages = {{0, 40, 1, 2, 3}}, .close = true, .raw_tcp = true};
       },
       "connection closed before the whole response", ErrorKind::kUnavailable},
  };
  for (const auto& c : cases) {
    DNSServer failing(c.handler);
    bool connected = false;
    auto failed = BlockingExchangeTCP(Context::Background(), failing.address(), {Query(0x4141)},
                                      200ms, {.keep_ids = true, .connected = &connected});
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().message(), "read tcp " + failing.address() + ": " + c.want) << c.name;
    EXPECT_EQ(failed.error().kind(), c.kind) << c.name;
    // In each case the server accepted the connection before the exchange failed, so the flag must
    // be set even though the call returns an error.
    EXPECT_TRUE(connected) << c.name;
  }
}

// A refused connection is a failure to dial, which callers may answer by
// trying another address; it is told apart from exchange failures by the
// connected flag, not by its text.
TEST(BlockingExchangeTCP, ARefusedConnectionLeavesConnectedUnset) {
  const std::string closed = ClosedPort(SOCK_STREAM);
  bool connected = false;
  auto refused =
      BlockingExchangeTCP(Context::Background(), closed, {Query()}, 5s, {.connected = &connected});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp " + closed + ": connection refused");
  EXPECT_EQ(refused.error().kind(), ErrorKind::kUnavailable);
  EXPECT_FALSE(connected);

  DNSServer server([](const ReceivedQuery& q) { return Reply::Send(Response(q)); });
  const Context ctx = Context::WithCancel(Context::Background());
  // The token is cancelled before the call, so the exchange must fail without sending anything to
  // a server that would have answered.
  ctx.Cancel();
  auto cancelled = BlockingExchangeTCP(ctx, server.address(), {Query()}, 5s);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  // The count is read after Stop, so that zero covers the server's whole run.
  server.Stop();
  EXPECT_EQ(server.QueryCount(), 0u);
}

}  // namespace
}  // namespace keyferry::dns
