/*
 * Exercises Outbound and InflightLimit over real loopback sockets, UDP first and TCP after,
 * against scripted peers that answer rightly, wrongly, late, in bursts or not at all. The tests
 * start exchanges as coroutines on an io_context and turn that loop themselves until the results
 * are filled in; ExchangeAll, ExchangeOne and AskTCP wrap this for the common cases. The peers
 * work on other threads while the loop runs, so state changed on both sides is atomic or is read
 * once the writer has finished. Failures are checked by their text and often by their kind, so
 * rewording an error in the client breaks tests here. The InflightLimit tests hand one limit to
 * one or more Outbounds and check its counts of slots in use and of waiters.
 */
#include "dns/outbound.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "dns/knot.h"
#include "dns/transport.h"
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

using Answer = Result<std::vector<uint8_t>>;

// The ID is only a filler, since the Outbound sends under one of its own; the TCP test compares
// against 0x4242 to see that. The name must be one BuildQuery accepts, as its result is
// dereferenced unchecked.
std::vector<uint8_t> Query(std::string_view name = "example.com.", uint16_t type = kTypeDS) {
  return *BuildQuery(0x4242, name, type);
}

// Runs the loop until the condition holds. The Outbound's receives keep the
// loop busy for good, so run() would not return.
void RunUntil(asio::io_context& io, const std::function<bool()>& done) {
  while (!done()) io.run_one();
}

// A slot is filled only after its co_await has returned, so a value here means the exchange ended,
// with an answer or with an error. An empty list counts as ended at once.
bool AllEnded(const std::vector<std::optional<Result<std::vector<uint8_t>>>>& got) {
  return std::all_of(got.begin(), got.end(), [](const auto& g) { return g.has_value(); });
}

// Runs the exchanges on the loop until every one has ended; their results
// in the order of the queries.
std::vector<Answer> ExchangeAll(asio::io_context& io, Outbound& out, const Context& ctx,
                                const std::vector<std::vector<uint8_t>>& queries, Duration timeout,
                                size_t server = 0) {
  // One slot for each query, at the same index. The coroutines write into this vector by
  // reference, so it must keep its size until they have all ended.
  std::vector<std::optional<Answer>> got(queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    // The index is captured by value because the body runs later, when the loop is turned and the
    // for loop has moved on. The captures by reference hold because this function does not return
    // before AllEnded.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          got[i].emplace(co_await out.Exchange(ctx, server, queries[i], timeout));
        },
        asio::detached);
  }
  RunUntil(io, [&] { return AllEnded(got); });
  std::vector<Answer> results;
  // After RunUntil no slot is empty, so the "none" error is only a guard for the dereference.
  for (auto& g : got) results.push_back(g ? std::move(*g) : Answer(std::unexpected(Error("none"))));
  return results;
}

Answer ExchangeOne(asio::io_context& io, Outbound& out, const Context& ctx,
                   const std::vector<uint8_t>& query, Duration timeout, size_t server = 0) {
  // The element is copied out into the return value before the temporary vector is destroyed.
  return ExchangeAll(io, out, ctx, {query}, timeout, server)[0];
}

// Gives a plain text for success too, so a test that expects an error and gets an answer fails
// with a readable mismatch instead of reading the error of a value.
std::string ErrorText(const Answer& a) { return a ? "an answer" : a.error().message(); }

// The reply to a query as if it had asked something else.
std::vector<uint8_t> ReplyAsIf(const ReceivedQuery& q, std::function<void(ReceivedQuery&)> change) {
  // The change is made on a copy, so the reply keeps the query's real ID unless the change alters
  // it. Rcode 5 (REFUSED) marks the result as a decoy for the test that reads it.
  ReceivedQuery other = q;
  change(other);
  return Response(other).Rcode(5).Wire();
}

// A datagram that does not match must be dropped while the query goes on waiting. The cases put
// wrong replies before the right one, and the last sends a wrong one alone to show that it does
// not end the wait early.
TEST(Outbound, TakesOnlyTheAnswerWithTheQueryIDAndQuestion) {
  // Each case sends its decoys, then the real answer unless told not to;
  // the real answer is NOERROR with AD, every decoy REFUSED.
  const auto other_name = [](ReceivedQuery& q) {
    // The name in wire form, each label after its length and a zero at the end: 5 "other", 3
    // "com", 0 reads as other.com.
    q.qname_wire = {5, 'o', 't', 'h', 'e', 'r', 3, 'c', 'o', 'm', 0};
  };
  const auto other_type = [](ReceivedQuery& q) { q.qtype = kTypeCDS; };
  const auto other_class = [](ReceivedQuery& q) { q.qclass = 3; };
  const struct {
    const char* name;
    std::function<std::vector<std::vector<uint8_t>>(const ReceivedQuery&)> decoys;
    bool send_answer = true;
  } cases[] = {
      {"nothing else", [](const ReceivedQuery&) { return std::vector<std::vector<uint8_t>>{}; }},
      {"another ID first",
       [](const ReceivedQuery& q) {
         // The cast wraps the sum, so an ID of 65535 becomes 0 and the decoy's ID differs from the
         // query's whatever that was.
         return std::vector<std::vector<uint8_t>>{
             Response(q).Id(static_cast<uint16_t>(q.id + 1)).Rcode(5).Wire()};
       }},
      {"the ID with other questions first",
       [&](const ReceivedQuery& q) {
         // Four replies with the right ID, each wrong in one part of the question: the name, the
         // type, the class, or no question at all. Matching on the ID alone would take the first
         // of them.
         return std::vector<std::vector<uint8_t>>{
             ReplyAsIf(q, other_name), ReplyAsIf(q, other_type), ReplyAsIf(q, other_class),
             Response(q).Rcode(5).WithoutQuestion().Wire()};
       }},
      {"only the ID with another name",
       [&](const ReceivedQuery& q) {
         // With no real answer to follow, the exchange has to run into its timeout; ending sooner
         // would mean the decoy had been taken or had failed the query.
         return std::vector<std::vector<uint8_t>>{ReplyAsIf(q, other_name)};
       },
       false},
  };
  for (const auto& c : cases) {
    DNSServer server([&](const ReceivedQuery& q) {
      Reply r;
      // The decoys come first in the list and the real answer is appended after them, so a client
      // that took the first datagram would return a REFUSED.
      r.messages = c.decoys(q);
      if (c.send_answer) r.messages.push_back(Response(q).AD().Wire());
      return r;
    });
    asio::io_context io;
    Outbound out(io, {server.address()});
    // The 5s are a ceiling for cases that end with an answer. The case without one waits its
    // timeout out in full, so it gets only 200ms.
    auto got = ExchangeOne(io, out, Context::Background(), Query("Example.COM."),
                           c.send_answer ? 5s : 200ms);
    if (!c.send_answer) {
      EXPECT_EQ(ErrorText(got), "read udp " + server.address() + ": i/o timeout") << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    auto m = ParseMessage(*got);
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->Rcode, 0) << c.name;
    EXPECT_TRUE(m->AD) << c.name;
    // Sent under an ID of the Outbound's, which the answer carries.
    ASSERT_EQ(server.QueryCount(), 1u) << c.name;
    EXPECT_EQ(m->Id, server.Queries()[0].id) << c.name;
  }
}

// DNS names compare without regard to letter case, so a server may echo the question in another
// spelling. The answer must still be matched to its query.
TEST(Outbound, MatchesTheQuestionNameInAnyLetterCase) {
  DNSServer server([](const ReceivedQuery& q) {
    ReceivedQuery upper = q;
    // The length bytes in the name are left alone: a label has at most 63 bytes, which is below
    // 'a' (97). For example.com only the letters change, while the 7 and the 3 stay.
    for (auto& b : upper.qname_wire) {
      if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 32);
    }
    return Reply::Send(Response(upper).AD());
  });
  asio::io_context io;
  Outbound out(io, {server.address()});
  auto got = ExchangeOne(io, out, Context::Background(), Query("example.com."), 5s);
  ASSERT_TRUE(got) << got.error().message();
  // The answer is returned as the server spelled it, not rewritten to the query's spelling.
  EXPECT_EQ(ParseMessage(*got)->Question.at(0).Name, "EXAMPLE.COM.");
}

TEST(Outbound, IgnoresAnAnswerFromAnotherSource) {
  // The right ID and question, sent to the query's source port from another
  // socket before the server's own answer.
  const int spoofer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(spoofer, 0);
  // With a real answer to follow, the exchange must return that one; without it, the exchange must
  // time out. The second round shows that the spoof was ignored and not merely overtaken.
  for (const bool server_answers : {true, false}) {
    DNSServer server([&](const ReceivedQuery& q) {
      // Aimed at the port the query came from, so the datagram does reach the Outbound's socket
      // and nothing but its sender is wrong.
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(q.peer_port);
      // The spoof is NOERROR with AD and the server's own answer has rcode 2, so the rcode tells
      // which of them was taken.
      const auto spoof = Response(q).AD().Wire();
      ::sendto(spoofer, spoof.data(), spoof.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
      // The spoof was already sent inside this handler, before the reply is handed back to the
      // server, so it is ahead of the real answer.
      return server_answers ? Reply::Send(Response(q).Rcode(2)) : Reply::Silence();
    });
    asio::io_context io;
    Outbound out(io, {server.address()});
    auto got = ExchangeOne(io, out, Context::Background(), Query(), server_answers ? 5s : 200ms);
    if (server_answers) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(ParseMessage(*got)->Rcode, 2);
    } else {
      EXPECT_EQ(ErrorText(got), "read udp " + server.address() + ": i/o timeout");
    }
  }
  ::close(spoofer);
}

// The two limits end an exchange with different texts: its own timeout names the server and reads
// as an i/o timeout, the token's deadline gives the token's text. Both are of kind
// kDeadlineExceeded.
TEST(Outbound, EndsAtTheEarlierOfTimeoutAndTokenDeadline) {
  DNSServer server([](const ReceivedQuery&) { return Reply::Silence(); });
  asio::io_context io;
  Outbound out(io, {server.address()});
  auto own = ExchangeOne(io, out, Context::Background(), Query(), 100ms);
  EXPECT_EQ(ErrorText(own), "read udp " + server.address() + ": i/o timeout");
  EXPECT_EQ(own.error().kind(), ErrorKind::kDeadlineExceeded);

  // Made only after the first exchange has ended, as its 100ms count from here. The hour given as
  // the timeout below leaves the token as the only thing that can end the second exchange.
  const Context ctx = Context::WithTimeout(Context::Background(), 100ms);
  auto token = ExchangeOne(io, out, ctx, Query(), 1h);
  EXPECT_EQ(ErrorText(token), "context deadline exceeded");
  EXPECT_TRUE(token.error().Is(ErrorKind::kDeadlineExceeded));
}

TEST(Outbound, CancelledTokenFailsBeforeSending) {
  DNSServer server([](const ReceivedQuery& q) { return Reply::Send(Response(q)); });
  asio::io_context io;
  Outbound out(io, {server.address()});
  const Context ctx = Context::WithCancel(Context::Background());
  // Cancelled before the exchange starts, so a server that would answer at once must still see no
  // query.
  ctx.Cancel();
  auto got = ExchangeOne(io, out, ctx, Query(), 5s);
  EXPECT_EQ(ErrorText(got), "context canceled");
  EXPECT_TRUE(got.error().Is(ErrorKind::kCancelled));
  server.Stop();
  EXPECT_EQ(server.QueryCount(), 0u);
}

TEST(Outbound, CancellationFromAnotherThreadEndsTheWait) {
  const Context ctx = Context::WithCancel(Context::Background());
  DNSServer server([&](const ReceivedQuery&) {
    // Runs on the server's side once the query has arrived, so the exchange is already waiting.
    // The loop's thread may be blocked in run_one at that moment, and the cancellation has to wake
    // it.
    ctx.Cancel();
    return Reply::Silence();
  });
  asio::io_context io;
  Outbound out(io, {server.address()});
  auto got = ExchangeOne(io, out, ctx, Query(), 1h);
  EXPECT_EQ(ErrorText(got), "context canceled");
  EXPECT_TRUE(got.error().Is(ErrorKind::kCancelled));
}

TEST(Outbound, CancelAllEndsEveryExchangeUnderWay) {
  DNSServer server([](const ReceivedQuery&) { return Reply::Silence(); });
  asio::io_context io;
  // Two slots for five exchanges, so that CancelAll has to end both kinds of wait: two for an
  // answer and three for a slot.
  InflightLimit limit(2);
  Outbound out(io, {server.address()}, 2, &limit);
  std::vector<std::optional<Answer>> got(5);
  for (size_t i = 0; i < got.size(); ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // The temporary from Query() lives until the whole co_await expression is done, so the
          // exchange can read its bytes for as long as it runs.
          got[i].emplace(co_await out.Exchange(Context::Background(), 0, Query(), 1h));
        },
        asio::detached);
  }
  io.poll();  // two sent and waiting for answers, three waiting for a slot
  ASSERT_EQ(limit.in_use(), 2u);
  ASSERT_EQ(limit.waiting(), 3u);
  out.CancelAll();
  RunUntil(io, [&] { return AllEnded(got); });
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(ErrorText(*g), "context canceled");
  }
  // Both permits must have come back and the three waiters must have left the queue; a slot lost
  // here would stay lost for every later user of the limit.
  EXPECT_EQ(limit.in_use(), 0u);
  EXPECT_EQ(limit.waiting(), 0u);
}

TEST(Outbound, PortUnreachableFailsEveryQueryOnTheSocket) {
  const std::string closed = ClosedPort();
  asio::io_context io;
  // One socket for all three queries. The refusal is reported as an error of the socket and names
  // no query, so each query waiting on that socket has to fail; with more sockets they could be
  // spread out.
  Outbound out(io, {closed}, 1);
  const auto got = ExchangeAll(io, out, Context::Background(),
                               {Query("a.example."), Query("b.example."), Query("c.example.")}, 5s);
  for (const auto& g : got) {
    EXPECT_EQ(ErrorText(g), "read udp " + closed + ": connection refused");
    if (!g) {
      EXPECT_EQ(g.error().kind(), ErrorKind::kUnavailable);
    }
  }
}

// The rule under test: a malformed datagram fails a query only if it can be tied to that query, by
// the ID when it is short and by ID and question when it is too long. Otherwise it is dropped and
// the query times out.
TEST(Outbound, DatagramsTooShortOrTooLong) {
  const struct {
    const char* name;
    std::function<std::vector<uint8_t>(const ReceivedQuery&)> reply;
    std::string want;  // after "read udp ADDR: "
  } cases[] = {
      {"short with the ID fails the query",
       [](const ReceivedQuery& q) {
         // Three bytes: the ID, high byte first, and one byte more. An ID of 0x1234 gives 12 34
         // 81, enough to find the query but far short of a header.
         return std::vector<uint8_t>{static_cast<uint8_t>(q.id >> 8), static_cast<uint8_t>(q.id),
                                     0x81};
       },
       "short datagram of 3 bytes"},
      {"short with another ID is dropped",
       [](const ReceivedQuery& q) {
         const auto other = static_cast<uint16_t>(q.id + 1);
         return std::vector<uint8_t>{static_cast<uint8_t>(other >> 8), static_cast<uint8_t>(other),
                                     0x81};
       },
       "i/o timeout"},
      {"without an ID is dropped", [](const ReceivedQuery&) { return std::vector<uint8_t>{0x42}; },
       "i/o timeout"},
      {"empty is dropped", [](const ReceivedQuery&) { return std::vector<uint8_t>{}; },
       "i/o timeout"},
      {"oversized answer fails the query",
       [](const ReceivedQuery& q) {
         auto w = Response(q).Wire();
         // Zeros are added at the end only, so the header and question stay readable and the
         // datagram can still be matched. The error must name the full 5000 bytes.
         w.resize(5000, 0);
         return w;
       },
       "oversized datagram of 5000 bytes"},
      {"oversized with another question is dropped",
       [](const ReceivedQuery& q) {
         // The ID is right and only the type differs, so being too long must not fail a query that
         // this datagram does not answer.
         auto w = ReplyAsIf(q, [](ReceivedQuery& o) { o.qtype = kTypeCDS; });
         w.resize(5000, 0);
         return w;
       },
       "i/o timeout"},
  };
  for (const auto& c : cases) {
    DNSServer server([&](const ReceivedQuery& q) { return Reply::Bytes(c.reply(q)); });
    asio::io_context io;
    Outbound out(io, {server.address()});
    // The cases whose datagram is dropped wait these 300ms out; the others end as soon as the
    // datagram is read.
    auto got = ExchangeOne(io, out, Context::Background(), Query(), 300ms);
    EXPECT_EQ(ErrorText(got), "read udp " + server.address() + ": " + c.want) << c.name;
  }
}

TEST(Outbound, BadAddressFailsItsExchangesAndLeavesTheOthersServed) {
  DNSServer server([](const ReceivedQuery& q) { return Reply::Send(Response(q).AD()); });
  asio::io_context io;
  // Index 0 has a host name, index 1 lacks a port and index 2 is good. The constructor accepts the
  // list, and the bad entries show up only in exchanges that pick them.
  Outbound out(io, {"ns.example:53", "192.0.2.1", server.address()});
  auto bad = ExchangeOne(io, out, Context::Background(), Query(), 5s, 0);
  // Only the start is compared, since the reason that follows depends on the address parser.
  EXPECT_TRUE(ErrorText(bad).starts_with("dial udp ns.example:53: invalid address ns.example"))
      << ErrorText(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kInvalidArgument);
  auto no_port = ExchangeOne(io, out, Context::Background(), Query(), 5s, 1);
  EXPECT_TRUE(ErrorText(no_port).starts_with("dial udp 192.0.2.1: ")) << ErrorText(no_port);
  EXPECT_TRUE(ExchangeOne(io, out, Context::Background(), Query(), 5s, 2));
}

// A UDP server that holds the queries it receives until it has `want` of
// them, then answers them all, the last first. Its own thread.
class HoldingServer {
 public:
  using Replier = std::function<std::vector<uint8_t>(const ReceivedQuery&)>;
  // Without a replier each query is answered NOERROR with AD. The thread starts last, when the
  // sockets, the count and the replier that serve() reads are all set.
  explicit HoldingServer(size_t want, Replier reply = nullptr)
      : want_(want), reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Written to by the destructor: serve() polls without a timeout, and this descriptor is what
    // can wake it when no more queries come.
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    // Room for every query at once; forcing needs root, which tests have.
    const int size = 32 << 20;
    // SO_RCVBUFFORCE may exceed the system's limit on receive buffers but needs a privilege; if it
    // is refused, SO_RCVBUF asks for the same size and the kernel caps it. 32 << 20 is 33554432
    // bytes, or 32 MiB.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    // The port is left zero, so bind takes a free one and getsockname tells which; tests that run
    // side by side do not collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || stop_ < 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("holding server: no socket");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Wakes serve(), waits for it and only then closes the descriptors, because the thread uses both
  // until it returns. If it has already ended, the write has no effect.
  ~HoldingServer() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof(one));
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // (source port, ID) of every query held; read after the exchanges ended.
  const std::vector<std::pair<uint16_t, uint16_t>>& held() const { return held_; }

 private:
  // Collects first and answers after. As nothing goes out before want_ queries are held, the
  // exchanges can succeed only if all of them are in flight at the same time.
  void serve() {
    std::vector<std::pair<sockaddr_in, ReceivedQuery>> queries;
    std::vector<uint8_t> buf(65536);
    while (queries.size() < want_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      // The stop is looked at before the queries, so a server told to stop leaves without
      // answering what it holds.
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      sockaddr_in peer{};
      socklen_t len = sizeof(peer);
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
      ReceivedQuery q;
      // A failed receive or a datagram that is no query is skipped and does not count toward
      // want_.
      if (n < 0 || !testing::DecodeQuery({buf.begin(), buf.begin() + n}, false, &q)) continue;
      // The ID must be read before the next line moves q away.
      held_.emplace_back(ntohs(peer.sin_port), q.id);
      queries.emplace_back(peer, std::move(q));
    }
    // Last query first, so a client that paired answers with queries by order instead of by ID
    // would mix them up.
    for (auto it = queries.rbegin(); it != queries.rend(); ++it) {
      const auto wire = reply_ ? reply_(it->second) : Response(it->second).AD().Wire();
      ::sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&it->first),
               sizeof(it->first));
    }
  }

  size_t want_;
  Replier reply_;
  int fd_ = -1, stop_ = -1;
  uint16_t port_ = 0;
  std::vector<std::pair<uint16_t, uint16_t>> held_;  // written by the thread until it ends
  std::thread thread_;
};

// Answers that arrive together are taken a batch at a time; each is judged
// as one that came alone: the largest accepted, a longer one and a short one
// failing their queries, the others answered.
TEST(Outbound, DatagramsOfABurstAreEachJudgedAsAlone) {
  constexpr size_t kQueries = 40;
  // The names carry the index, as the replier has only the query itself to tell which length of
  // answer it should give.
  const auto name = [](size_t i) { return "b" + std::to_string(i) + ".example."; };
  auto server = std::make_unique<HoldingServer>(kQueries, [&](const ReceivedQuery& q) {
    auto w = Response(q).AD().Wire();
    // b0 gets 5000 bytes, b1 exactly kMaxUDPSize and b2 only 5. The remaining 37 get ordinary
    // answers, and none of those may suffer from its neighbours in the burst.
    if (q.qname == name(0)) w.resize(5000, 0);
    if (q.qname == name(1)) w.resize(kMaxUDPSize, 0);
    if (q.qname == name(2)) w.resize(5, 0);
    return w;
  });
  std::vector<std::vector<uint8_t>> queries;
  for (size_t i = 0; i < kQueries; ++i) queries.push_back(Query(name(i), kTypeDS));
  asio::io_context io;
  // With one socket the 40 answers gather in a single receive queue, so several can be read
  // together.
  Outbound out(io, {server->address()}, 1);
  const auto got = ExchangeAll(io, out, Context::Background(), queries, 10s);
  const std::string read = "read udp " + server->address() + ": ";
  EXPECT_EQ(ErrorText(got[0]), read + "oversized datagram of 5000 bytes");
  ASSERT_TRUE(got[1]) << got[1].error().message();
  // The limit is inclusive: a datagram of exactly kMaxUDPSize bytes is accepted and handed over
  // whole.
  EXPECT_EQ(got[1]->size(), kMaxUDPSize);
  // Five bytes still hold the two of the ID, so the query is found and fails at once instead of
  // timing out.
  EXPECT_EQ(ErrorText(got[2]), read + "short datagram of 5 bytes");
  for (size_t i = 3; i < kQueries; ++i) {
    ASSERT_TRUE(got[i]) << i << ": " << got[i].error().message();
    EXPECT_EQ(ParseMessage(*got[i])->Question.at(0).Name, name(i));
  }
}

// Queries asked together are all sent before any is waited for (the server
// answers none until it holds both), each gets its own answer or error, and
// each is told to the observer.
TEST(Outbound, QueriesAskedTogetherAreSentTogetherAndEndEachOnItsOwn) {
  // It answers only when it holds two queries. Sent one after the other, the first would wait for
  // an answer that depends on the second, and would time out.
  auto server = std::make_unique<HoldingServer>(2);
  struct Counting : ExchangeObserver {
    void ExchangeEnded(ExchangeOutcome outcome, Duration) override {
      // The outcome's numeric value is the index, so the values must stay within the three counts
      // below.
      ++ended[static_cast<size_t>(outcome)];
    }
    std::array<int, 3> ended{};
  } observer;
  asio::io_context io;
  Outbound out(io, {server->address()}, kDefaultSocketsPerServer, nullptr, &observer);
  const auto cds = Query("together.example.", kTypeCDS);
  const auto cdnskey = Query("together.example.", kTypeCDNSKEY);
  // Two bytes are an ID without the rest of a header. It stands between two good queries to show
  // that one refusal neither stops the others nor shifts their results.
  const std::vector<uint8_t> short_query = {0x12, 0x34};
  // The spans only view the three vectors above, which must therefore outlive the exchange;
  // RunUntil below sees to that.
  const std::array<std::span<const uint8_t>, 3> queries = {cds, short_query, cdnskey};
  std::array<Answer, 3> got;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The results are written into the caller's array, each at the index of its query.
        co_await out.ExchangeTogether(Context::Background(), 0, queries, 5s, got);
        done = true;
      },
      asio::detached);
  RunUntil(io, [&] { return done; });
  ASSERT_TRUE(got[0]) << got[0].error().message();
  EXPECT_EQ(ParseMessage(*got[0])->Question.at(0).Type, kTypeCDS);
  EXPECT_EQ(ErrorText(got[1]), "write udp " + server->address() + ": query too short");
  ASSERT_TRUE(got[2]) << got[2].error().message();
  EXPECT_EQ(ParseMessage(*got[2])->Question.at(0).Type, kTypeCDNSKEY);
  // Two answers and one refusal make three reports: the query that was never sent is told to the
  // observer as well.
  EXPECT_EQ(observer.ended[static_cast<size_t>(ExchangeOutcome::kOk)], 2);
  EXPECT_EQ(observer.ended[static_cast<size_t>(ExchangeOutcome::kError)], 1);

  // More than it takes at once: each fails, nothing is sent.
  std::vector<std::vector<uint8_t>> many(kMaxExchangeBatch + 1, cds);
  // Views into the vector above, which is not resized afterwards, so they stay valid.
  std::vector<std::span<const uint8_t>> spans(many.begin(), many.end());
  std::vector<Answer> results(many.size());
  // Set back, or the next RunUntil would return at once on the first batch's result.
  done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await out.ExchangeTogether(Context::Background(), 0, spans, 5s, results);
        done = true;
      },
      asio::detached);
  RunUntil(io, [&] { return done; });
  // The batch is refused as a whole: each result is filled with the error, not only the one past
  // the limit.
  for (const auto& r : results) {
    EXPECT_EQ(ErrorText(r), "more than " + std::to_string(kMaxExchangeBatch) + " queries at once");
  }
}

TEST(Outbound, ThousandsOfQueriesInFlightOnOneLoopGetTheirOwnAnswers) {
  // 4000 queries over 4 sockets come to about 1000 a socket, all waiting at once, and each answer
  // must find its own query among them.
  constexpr size_t kQueries = 4000;
  constexpr size_t kSockets = 4;
  // No answer goes out until all 4000 are held, so one lost query would leave every exchange to
  // time out. That is why the server asks for such a large receive buffer.
  auto server = std::make_unique<HoldingServer>(kQueries);
  std::vector<std::vector<uint8_t>> queries;
  for (size_t i = 0; i < kQueries; ++i) {
    queries.push_back(Query("q" + std::to_string(i) + ".example.", kTypeDS));
  }
  asio::io_context io;
  Outbound out(io, {server->address()}, kSockets);
  const auto got = ExchangeAll(io, out, Context::Background(), queries, 60s);
  for (size_t i = 0; i < kQueries; ++i) {
    ASSERT_TRUE(got[i]) << i << ": " << got[i].error().message();
    auto m = ParseMessage(*got[i]);
    ASSERT_TRUE(m) << i;
    // The index in the name ties the answer to the query asked at that place; an answer given to
    // the wrong coroutine shows here.
    ASSERT_EQ(m->Question.at(0).Name, "q" + std::to_string(i) + ".example.");
  }
  // A copy, because the next line destroys the server that owns the list.
  const auto held = server->held();
  server.reset();  // its thread has ended
  ASSERT_EQ(held.size(), kQueries);
  // All were in flight at once: no socket used an ID twice.
  const std::set<std::pair<uint16_t, uint16_t>> distinct(held.begin(), held.end());
  // The pairs are compared, not the IDs alone: two sockets may use the same ID at once, since the
  // port tells their answers apart.
  EXPECT_EQ(distinct.size(), kQueries);
  std::set<uint16_t> ports;
  for (const auto& [port, id] : held) ports.insert(port);
  // Four source ports mean that every socket was used and the queries were not all put on one.
  EXPECT_EQ(ports.size(), kSockets);
}

// Queries answered at once by a server that checks, at every query, that no
// more than `cap` are in flight: the limit's own count, and the queries it
// has received less the exchanges the loops have seen end. A loop counts an
// end just after its exchange gave its slot back, so each loop may be one
// behind: `loops` of slack.
struct CountingServer {
  // The limit is held by reference and must outlive this server. Each loop that uses it has to add
  // to completed right after an exchange ends, or the queries in flight are counted too high.
  CountingServer(const InflightLimit& limit, size_t loops)
      : server([this, &limit, loops](const ReceivedQuery& q) {
          const size_t received = ++this->received;
          // The query just received is already counted. With a limit of 8 and one loop the flag
          // goes up at 9 in flight; with a limit of 4 and two loops, at 6.
          if (received - completed.load() > limit.limit() + loops - 1 ||
              limit.in_use() > limit.limit()) {
            // Once raised the flag stays up, so a single breach at any query fails the test at its
            // end.
            over.store(true);
          }
          return Reply::Send(Response(q).AD());
        }) {}
  std::atomic<size_t> received{0};
  std::atomic<size_t> completed{0};
  std::atomic<bool> over{false};
  // Declared last, so the counters exist before the server can call the handler that uses them and
  // are destroyed only after it.
  DNSServer server;
};

TEST(InflightLimit, NeverLetsMoreThanTheLimitOutAndServesEveryWaiter) {
  constexpr size_t kCap = 8;
  constexpr size_t kQueries = 600;
  // 600 exchanges start together on 8 slots, so 592 of them have to wait at first. A waiter that
  // was forgotten would end in a timeout and fail the test.
  InflightLimit limit(kCap);
  CountingServer counting(limit, 1);
  asio::io_context io;
  Outbound out(io, {counting.server.address()}, 2, &limit);
  std::vector<std::optional<Answer>> got(kQueries);
  for (size_t i = 0; i < kQueries; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto a = co_await out.Exchange(Context::Background(), 0, Query(), 30s);
          // Counted before anything else happens in this coroutine: the server sets this number
          // against what it has received, and a later count would look like a breach.
          ++counting.completed;
          got[i].emplace(std::move(a));
        },
        asio::detached);
  }
  RunUntil(io, [&] { return AllEnded(got); });
  for (const auto& g : got) {
    ASSERT_TRUE(*g) << g->error().message();
  }
  EXPECT_FALSE(counting.over.load());
  // Equal and not merely at least: no query was sent a second time.
  EXPECT_EQ(counting.received.load(), kQueries);
  EXPECT_EQ(limit.in_use(), 0u);
  EXPECT_EQ(limit.waiting(), 0u);
}

TEST(InflightLimit, ServesWaitersInOrder) {
  DNSServer server([](const ReceivedQuery& q) { return Reply::Send(Response(q).AD()); });
  // With one slot the next query can go out only when the one before has ended, so the order in
  // which the server receives them is the order in which the waiters were served.
  InflightLimit limit(1);
  asio::io_context io;
  Outbound out(io, {server.address()}, 1, &limit);
  std::vector<std::vector<uint8_t>> queries;
  for (const char* name : {"a.example.", "b.example.", "c.example.", "d.example."}) {
    queries.push_back(Query(name));
  }
  for (const auto& g : ExchangeAll(io, out, Context::Background(), queries, 30s)) {
    ASSERT_TRUE(g) << g.error().message();
  }
  std::vector<std::string> order;
  for (const auto& q : server.Queries()) order.push_back(q.qname);
  EXPECT_EQ(order,
            (std::vector<std::string>{"a.example.", "b.example.", "c.example.", "d.example."}));
}

TEST(InflightLimit, CancelledWaiterLeavesTheQueue) {
  DNSServer server([](const ReceivedQuery&) { return Reply::Silence(); });
  InflightLimit limit(1);
  asio::io_context io;
  Outbound out(io, {server.address()}, 1, &limit);
  // Two separate tokens, so that the waiter can be cancelled without touching the exchange that
  // holds the slot.
  const Context holder = Context::WithCancel(Context::Background());
  const Context waiter = Context::WithCancel(Context::Background());
  std::optional<Answer> held, waited;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        held.emplace(co_await out.Exchange(holder, 0, Query(), 1h));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        waited.emplace(co_await out.Exchange(waiter, 0, Query(), 1h));
      },
      asio::detached);
  // Runs all that is ready without blocking: the holder, spawned first, takes the only slot and
  // the waiter joins the queue.
  io.poll();
  ASSERT_EQ(limit.waiting(), 1u);
  waiter.Cancel();
  io.poll();
  ASSERT_TRUE(waited);
  EXPECT_EQ(ErrorText(*waited), "context canceled");
  EXPECT_EQ(limit.waiting(), 0u);
  // The waiter had no slot to give back, so its leaving must not free the one the holder still
  // has.
  EXPECT_EQ(limit.in_use(), 1u);
  EXPECT_FALSE(held);
  // The holder's query reaches the server before the stop below can drop it.
  ASSERT_TRUE(server.WaitForQueries(1));
  holder.Cancel();
  RunUntil(io, [&] { return held.has_value(); });
  EXPECT_EQ(ErrorText(*held), "context canceled");
  EXPECT_EQ(limit.in_use(), 0u);
  // Only the holder's query went out.
  server.Stop();
  EXPECT_EQ(server.QueryCount(), 1u);
}

// Waiting for a slot is part of the exchange: a deadline that passes in the queue must read just
// as one that passes while waiting for an answer, though nothing was sent.
TEST(InflightLimit, WaiterWhoseDeadlinePassesReadsAsTheExchangesTimeout) {
  DNSServer server([](const ReceivedQuery&) { return Reply::Silence(); });
  InflightLimit limit(1);
  asio::io_context io;
  Outbound out(io, {server.address()}, 1, &limit);
  const Context holder = Context::WithCancel(Context::Background());
  std::optional<Answer> held;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        held.emplace(co_await out.Exchange(holder, 0, Query(), 1h));
      },
      asio::detached);
  io.poll();
  std::vector<std::optional<Answer>> got(2);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got[0].emplace(co_await out.Exchange(Context::Background(), 0, Query(), 100ms));
        // Created only when the first wait is over; made any earlier, its 100ms would already be
        // running during that wait.
        const Context token_deadline = Context::WithTimeout(Context::Background(), 100ms);
        got[1].emplace(co_await out.Exchange(token_deadline, 0, Query(), 1h));
        // Cancelled after both waits have ended, as a free slot before then would let the waiting
        // exchanges send.
        holder.Cancel();
      },
      asio::detached);
  // The holder is waited for too, since its coroutine refers to locals of this test.
  RunUntil(io, [&] { return AllEnded(got) && held.has_value(); });
  EXPECT_EQ(ErrorText(*got[0]), "read udp " + server.address() + ": i/o timeout");
  EXPECT_EQ(ErrorText(*got[1]), "context deadline exceeded");
  EXPECT_EQ(limit.in_use(), 0u);
  EXPECT_EQ(limit.waiting(), 0u);
}

TEST(InflightLimit, LoopsOnSeveralThreadsShareOneLimit) {
  constexpr size_t kCap = 4;
  constexpr size_t kLoops = 2;
  constexpr size_t kQueriesPerLoop = 300;
  // The limit and the counting server are what the threads share; each thread has an io_context
  // and an Outbound of its own. A slot given back on one loop may therefore have to wake a waiter
  // on the other.
  InflightLimit limit(kCap);
  CountingServer counting(limit, kLoops);
  // Each thread writes only its own element, and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<size_t> failures(kLoops, 0);
  std::vector<std::thread> threads;
  for (size_t l = 0; l < kLoops; ++l) {
    threads.emplace_back([&, l] {
      asio::io_context io;
      Outbound out(io, {counting.server.address()}, 2, &limit);
      // A plain counter is enough: the coroutines and the RunUntil condition all run on this one
      // thread.
      size_t ended = 0;
      for (size_t i = 0; i < kQueriesPerLoop; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
              auto a = co_await out.Exchange(Context::Background(), 0, Query(), 30s);
              ++counting.completed;
              ++ended;
              if (!a) ++failures[l];
            },
            asio::detached);
      }
      RunUntil(io, [&] { return ended == kQueriesPerLoop; });
    });
  }
  for (auto& t : threads) t.join();
  for (size_t l = 0; l < kLoops; ++l) EXPECT_EQ(failures[l], 0u) << "loop " << l;
  EXPECT_FALSE(counting.over.load());
  // Two loops with 300 queries each make 600; every exchange ended, whatever its result.
  EXPECT_EQ(counting.completed.load(), kLoops * kQueriesPerLoop);
  EXPECT_EQ(limit.in_use(), 0u);
}

// ---------------------------------------------------------------- TCP

using Answers = Result<std::vector<std::vector<uint8_t>>>;

std::string ErrorText(const Answers& a) { return a ? "answers" : a.error().message(); }

// Runs one TCP exchange on the loop until it has ended.
Answers AskTCP(asio::io_context& io, Outbound& out, const Context& ctx, const std::string& server,
               const std::vector<std::vector<uint8_t>>& queries, Duration timeout) {
  // Filled by the coroutine and then moved out, so RunUntil must have seen a value before this
  // function returns.
  std::optional<Answers> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got.emplace(co_await out.ExchangeTCP(ctx, server, queries, timeout));
      },
      asio::detached);
  RunUntil(io, [&] { return got.has_value(); });
  return std::move(*got);
}

// A TCP listener on loopback for peers that the scripted server cannot
// play: it accepts only when asked, and the test works the connection.
class RawListener {
 public:
  // The kernel completes handshakes for connections in the queue by itself, so a client can
  // connect and send before Accept is called. The backlog sets how many may queue that way.
  explicit RawListener(int backlog = 8) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw listener: no socket");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~RawListener() { ::close(fd_); }
  // The object owns its descriptor; a copy would close it a second time.
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Whether a connection waits to be accepted, at once.
  bool Pending() const {
    // A poll with a timeout of zero does not block, and the connection it finds stays in the
    // queue.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // The next connection; -1 when none came within the limit.
  int Accept(int limit_ms = 10000) const {
    // accept4 alone could block for good if the client never connects. The descriptor returned
    // belongs to the caller, who has to close it.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) <= 0) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Reads exactly n bytes of a blocking socket; false at end of stream, on
// error, or when nothing comes for ten seconds.
bool RecvFull(int fd, uint8_t* p, size_t n) {
  // TCP is a stream and recv may return less than was asked for, so the pointer and the count move
  // on until n is used up. The ten seconds apply to each wait, not to the whole read.
  while (n > 0) {
    pollfd w{fd, POLLIN, 0};
    if (::poll(&w, 1, 10000) <= 0) return false;
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Whether the peer closes the connection (end of stream or reset) within
// ten seconds; what it sends meanwhile is dropped.
bool SeesClose(int fd) {
  uint8_t sink[512];
  for (;;) {
    pollfd w{fd, POLLIN, 0};
    if (::poll(&w, 1, 10000) <= 0) return false;
    const ssize_t r = ::recv(fd, sink, sizeof(sink), 0);
    // Both ends count: 0 is an orderly close, a negative result an error such as a reset.
    if (r <= 0) return true;
  }
}

// Puts the two-byte length, high byte first, that DNS over TCP has before each message: 300 bytes
// give 01 2C. The message must not exceed 65535 bytes, or the length no longer fits.
std::vector<uint8_t> Framed(const std::vector<uint8_t>& m) {
  std::vector<uint8_t> out{static_cast<uint8_t>(m.size() >> 8), static_cast<uint8_t>(m.size())};
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

TEST(Outbound, TCPAsksEachQueryInTurnOnOneConnection) {
  DNSServer server([](const ReceivedQuery& q) { return Reply::Send(Response(q).AD()); });
  asio::io_context io;
  // No servers are listed, since ExchangeTCP is given its address with each call.
  Outbound out(io, {});
  // The capital B shows that the letter case of a name goes out, and comes back, unchanged.
  const std::vector<std::vector<uint8_t>> queries = {Query("a.example.", kTypeDS),
                                                     Query("B.example.", kTypeCDS),
                                                     Query("c.example.", kTypeCDNSKEY)};
  const auto got = AskTCP(io, out, Context::Background(), server.address(), queries, 5s);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), queries.size());
  const auto received = server.Queries();
  ASSERT_EQ(received.size(), queries.size());
  EXPECT_EQ(server.TCPConnections(), 1u);
  const struct {
    const char* name;
    uint16_t type;
  } want[] = {{"a.example.", kTypeDS}, {"B.example.", kTypeCDS}, {"c.example.", kTypeCDNSKEY}};
  bool ids_replaced = false;
  for (size_t i = 0; i < queries.size(); ++i) {
    EXPECT_TRUE(received[i].tcp) << i;
    // One source port for all three queries confirms that they shared a connection.
    EXPECT_EQ(received[i].peer_port, received[0].peer_port) << i;
    EXPECT_EQ(received[i].qname, want[i].name) << i;
    ids_replaced = ids_replaced || received[i].id != 0x4242;
    auto m = ParseMessage((*got)[i]);
    ASSERT_TRUE(m) << i;
    EXPECT_TRUE(m->AD) << i;
    EXPECT_EQ(m->Id, received[i].id) << i;
    ASSERT_EQ(m->Question.size(), 1u) << i;
    EXPECT_EQ(m->Question[0].Name, want[i].name) << i;
    EXPECT_EQ(m->Question[0].Type, want[i].type) << i;
  }
  // Sent under IDs of the Outbound's; all three kept by chance once in 2^48.
  EXPECT_TRUE(ids_replaced);
}

TEST(Outbound, TCPClosesTheConnectionHoweverTheCallEnds) {
  // The timeout is an hour unless the case ends by it, so that nothing but
  // the end of the call can close the connection.
  const struct {
    const char* name;
    // The peer's answer to the query; nothing to stay silent.
    std::function<std::optional<std::vector<uint8_t>>(const ReceivedQuery&)> answer;
    Duration timeout;
    bool cancel_all;
    std::string want;  // the start of the text, empty for success
    ErrorKind kind = ErrorKind::kUnknown;
  } cases[] = {
      {"answered", [](const ReceivedQuery& q) { return Response(q).Wire(); }, 1h, false, ""},
      {"answered under another ID",
       [](const ReceivedQuery& q) {
         // Flipping the lowest bit gives a different ID in every case: 0x1234 becomes 0x1235.
         return Response(q).Id(static_cast<uint16_t>(q.id ^ 1)).Wire();
       },
       1h, false, "read tcp ADDR: response ID", ErrorKind::kDataLoss},
      {"never answered", [](const ReceivedQuery&) { return std::nullopt; }, 200ms, false,
       "read tcp ADDR: i/o timeout", ErrorKind::kDeadlineExceeded},
      {"cancelled", [](const ReceivedQuery&) { return std::nullopt; }, 1h, true, "context canceled",
       ErrorKind::kCancelled},
  };
  for (const auto& c : cases) {
    RawListener listener;
    asio::io_context io;
    Outbound out(io, {});
    std::atomic<bool> closed{false};
    std::thread peer([&] {
      // When no connection comes, closed stays false and the test fails after the join instead of
      // hanging.
      const int fd = listener.Accept();
      if (fd < 0) return;
      uint8_t len[2];
      std::vector<uint8_t> wire;
      ReceivedQuery q;
      if (RecvFull(fd, len, 2)) {
        // The length arrives high byte first: 0x01 and 0x2C make 300.
        wire.resize(static_cast<size_t>((len[0] << 8) | len[1]));
        if (RecvFull(fd, wire.data(), wire.size()) && testing::DecodeQuery(wire, true, &q)) {
          if (auto a = c.answer(q)) {
            const auto framed = Framed(*a);
            [[maybe_unused]] const ssize_t n =
                ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
          }
          // Posted to the loop and not called from here, so that CancelAll runs on the thread that
          // works the Outbound.
          if (c.cancel_all) asio::post(io, [&] { out.CancelAll(); });
        }
      }
      // The peer keeps its end open until it sees the client's close, so an end of stream here can
      // only be the client's doing.
      closed = SeesClose(fd);
      ::close(fd);
    });
    const auto got =
        AskTCP(io, out, Context::Background(), listener.address(), {Query()}, c.timeout);
    // The Outbound and its loop still exist while this waits, so the close was made by the end of
    // the call and not by their destruction.
    peer.join();
    EXPECT_TRUE(closed.load()) << c.name;
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << ErrorText(got);
      continue;
    }
    std::string want = c.want;
    // The table is built before the listener has a port, so its texts carry ADDR, which is
    // replaced here by the real address.
    if (const auto at = want.find("ADDR"); at != std::string::npos) {
      want.replace(at, 4, listener.address());
    }
    // Compared by its start because the text about the ID goes on with numbers that differ from
    // run to run.
    EXPECT_TRUE(ErrorText(got).starts_with(want)) << c.name << ": " << ErrorText(got);
    if (!got) {
      EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    }
  }
}

// Over UDP a reply that does not match is dropped and the wait goes on. On a TCP connection the
// bytes come from the connected peer alone, so the first wrong answer ends the call with an error.
TEST(Outbound, TCPBadAnswerEndsTheCall) {
  const auto other_name = [](ReceivedQuery& q) {
    q.qname_wire = {5, 'o', 't', 'h', 'e', 'r', 3, 'c', 'o', 'm', 0};
  };
  // With raw_tcp set the bytes stand for the stream itself, so each case writes its own length
  // prefix and may make it wrong or incomplete.
  const auto raw = [](std::vector<uint8_t> bytes, bool close) {
    Reply r;
    r.messages = {std::move(bytes)};
    r.raw_tcp = true;
    r.close = close;
    return r;
  };
  const struct {
    const char* name;
    std::function<Reply(const ReceivedQuery&)> reply;
    // After "read tcp ADDR: "; the query's ID as the server saw it.
    std::function<std::string(uint16_t id)> want;
    ErrorKind kind;
  } cases[] = {
      {"another ID",
       [](const ReceivedQuery& q) {
         return Reply::Send(Response(q).Id(static_cast<uint16_t>(q.id + 1)));
       },
       [](uint16_t id) {
         // The expected text depends on the ID the Outbound chose, which is known only once the
         // server has seen it. An ID of 65535 is answered with 0, and the cast here wraps the same
         // way.
         return fmt::format("response ID {} does not match query ID {}",
                            static_cast<uint16_t>(id + 1), id);
       },
       ErrorKind::kDataLoss},
      {"another name",
       [&](const ReceivedQuery& q) { return Reply::Bytes(ReplyAsIf(q, other_name)); },
       [](uint16_t) { return "response question does not match the query's"; },
       ErrorKind::kDataLoss},
      {"another type",
       [](const ReceivedQuery& q) {
         return Reply::Bytes(ReplyAsIf(q, [](ReceivedQuery& o) { o.qtype = kTypeCDS; }));
       },
       [](uint16_t) { return "response question does not match the query's"; },
       ErrorKind::kDataLoss},
      {"no question",
       [](const ReceivedQuery& q) { return Reply::Send(Response(q).WithoutQuestion()); },
       [](uint16_t) { return "response question does not match the query's"; },
       ErrorKind::kDataLoss},
      {"shorter than a header",
       [&](const ReceivedQuery&) {
         // The prefix 0, 5 announces five bytes and five follow: the message is complete but
         // shorter than a DNS header.
         return raw({0, 5, 1, 2, 3, 4, 5}, false);
       },
       [](uint16_t) { return "short message of 5 bytes"; }, ErrorKind::kDataLoss},
      {"closed mid-answer",
       [&](const ReceivedQuery& q) {
         auto w = Framed(Response(q).Wire());
         // Half of the framed answer: the prefix still announces the full length, so the client is
         // waiting for the rest when the connection closes.
         w.resize(w.size() / 2);
         return raw(std::move(w), true);
       },
       [](uint16_t) { return "connection closed before the whole response"; },
       ErrorKind::kUnavailable},
      {"closed within the length", [&](const ReceivedQuery&) { return raw({0}, true); },
       [](uint16_t) { return "connection closed before the whole response"; },
       ErrorKind::kUnavailable},
      {"closed without answering",
       [](const ReceivedQuery&) {
         Reply r;
         r.close = true;
         return r;
       },
       [](uint16_t) { return "connection closed before the whole response"; },
       ErrorKind::kUnavailable},
  };
  for (const auto& c : cases) {
    DNSServer server([&](const ReceivedQuery& q) { return c.reply(q); });
    asio::io_context io;
    Outbound out(io, {});
    // The second query is never sent: the first answer ended the call.
    const auto got = AskTCP(io, out, Context::Background(), server.address(),
                            {Query("a.example."), Query("b.example.")}, 5s);
    server.Stop();
    ASSERT_EQ(server.QueryCount(), 1u) << c.name;
    EXPECT_EQ(ErrorText(got),
              "read tcp " + server.address() + ": " + c.want(server.Queries()[0].id))
        << c.name;
    if (!got) {
      EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    }
  }
}

// What an observer heard, in order.
struct HeardExchange {
  ExchangeOutcome outcome;
  Duration took;
};
// Keeps every report with its duration, so a test can check both how many there were and their
// content. A plain vector will do, as the exchanges run on the loop that the test itself turns.
class RecordingObserver final : public ExchangeObserver {
 public:
  void ExchangeEnded(ExchangeOutcome outcome, Duration took) override {
    heard.push_back({outcome, took});
  }
  std::vector<HeardExchange> heard;
};

TEST(Outbound, TellsTheObserverHowEachExchangeEndedButACancelledOne) {
  DNSServer answering([](const ReceivedQuery& q) { return Reply::Send(Response(q)); });
  DNSServer silent([](const ReceivedQuery&) { return Reply::Silence(); });
  // Asked for separately for UDP and TCP, because a port unused by one protocol may be in use by
  // the other.
  const std::string refused_udp = ClosedPort();
  const std::string refused_tcp = ClosedPort(SOCK_STREAM);
  const Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  const struct {
    const char* name;
    bool tcp;
    std::string server;
    Context ctx;
    Duration timeout;
    std::optional<ExchangeOutcome> want;  // nothing: not told
  } cases[] = {
      {"udp answered", false, answering.address(), Context::Background(), 5s, ExchangeOutcome::kOk},
      {"udp unanswered", false, silent.address(), Context::Background(), 100ms,
       ExchangeOutcome::kTimeout},
      {"udp refused", false, refused_udp, Context::Background(), 5s, ExchangeOutcome::kError},
      {"udp cancelled", false, answering.address(), cancelled, 5s, std::nullopt},
      {"tcp answered", true, answering.address(), Context::Background(), 5s, ExchangeOutcome::kOk},
      {"tcp unanswered", true, silent.address(), Context::Background(), 100ms,
       ExchangeOutcome::kTimeout},
      {"tcp refused", true, refused_tcp, Context::Background(), 5s, ExchangeOutcome::kError},
      {"tcp cancelled", true, answering.address(), cancelled, 5s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    RecordingObserver observer;
    // Declared after the observer it points to, so the Outbound is destroyed first and cannot
    // report to an object that is gone.
    Outbound out(io, {c.server}, 1, nullptr, &observer);
    if (c.tcp) {
      (void)AskTCP(io, out, c.ctx, c.server, {Query()}, c.timeout);
    } else {
      (void)ExchangeOne(io, out, c.ctx, Query(), c.timeout);
    }
    if (!c.want) {
      EXPECT_TRUE(observer.heard.empty());
      continue;
    }
    // Exactly one report for an exchange; a second one would count the same query twice.
    ASSERT_EQ(observer.heard.size(), 1u);
    EXPECT_EQ(observer.heard[0].outcome, *c.want);
    // The exchange's own deadline cannot pass before its timeout.
    if (*c.want == ExchangeOutcome::kTimeout) {
      EXPECT_GE(observer.heard[0].took, c.timeout);
    }
  }
}

TEST(Outbound, TCPDialFailures) {
  // A listener that takes one connection into its queue and never accepts
  // it: the kernel drops the next one's handshake, so its connect hangs.
  RawListener full(0);
  // Its connection fills the listener's queue and has to stay open until the cases are done.
  // Closed earlier, it could let the next connect through, and the timeout case would not time
  // out.
  const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(filler, 0);
  {
    const auto sa = NumericAddress(full.address(), SOCK_STREAM);
    ASSERT_TRUE(sa);
    ASSERT_EQ(::connect(filler, reinterpret_cast<const sockaddr*>(&sa->addr), sa->len), 0);
  }
  const std::string refused = ClosedPort(SOCK_STREAM);
  const struct {
    std::string server;
    std::string want;  // the start of the text
    ErrorKind kind;
  } cases[] = {
      {refused, "dial tcp " + refused + ": connection refused", ErrorKind::kUnavailable},
      {"ns.example:53", "dial tcp ns.example:53: invalid address ns.example",
       ErrorKind::kInvalidArgument},
      {"192.0.2.1", "dial tcp 192.0.2.1: ", ErrorKind::kInvalidArgument},
      {full.address(), "dial tcp " + full.address() + ": i/o timeout",
       ErrorKind::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Outbound out(io, {});
    // Only the full listener waits these 200ms out; the other addresses fail before that.
    const auto got = AskTCP(io, out, Context::Background(), c.server, {Query()}, 200ms);
    EXPECT_TRUE(ErrorText(got).starts_with(c.want)) << c.server << ": " << ErrorText(got);
    if (!got) {
      EXPECT_EQ(got.error().kind(), c.kind) << c.server;
    }
  }
  ::close(filler);
}

TEST(Outbound, TCPFailsBeforeConnecting) {
  RawListener listener;
  const std::string addr = listener.address();
  const Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  auto too_long = Query();
  too_long.resize(70000, 0);  // the question whole, then filler
  auto half_question = Query("example.com.");
  // Cut five bytes into the question: the length byte 7 and "exam", so the first label is not even
  // complete.
  half_question.resize(kHeaderSize + 5);  // within the name
  const struct {
    const char* name;
    Context ctx;
    std::vector<std::vector<uint8_t>> queries;
    std::string want;
    ErrorKind kind;
  } cases[] = {
      {"token done", cancelled, {Query()}, "context canceled", ErrorKind::kCancelled},
      {"short query",
       Context::Background(),
       {Query(), {0x42, 0x42, 0, 0}},
       "write tcp " + addr + ": query too short",
       ErrorKind::kInvalidArgument},
      {"half a question",
       Context::Background(),
       {Query(), half_question},
       "write tcp " + addr + ": query without a whole question section",
       ErrorKind::kInvalidArgument},
      {"too long to frame",
       Context::Background(),
       {too_long},
       "write tcp " + addr + ": message of 70000 bytes is too long",
       ErrorKind::kInvalidArgument},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Outbound out(io, {});
    const auto got = AskTCP(io, out, c.ctx, addr, c.queries, 5s);
    EXPECT_EQ(ErrorText(got), c.want) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    }
    // The kernel would complete a connection to this listener without an Accept, so even a connect
    // that was dropped at once would show up here.
    EXPECT_FALSE(listener.Pending()) << c.name;
  }
  // Nothing to ask: nothing to connect for.
  asio::io_context io;
  Outbound out(io, {});
  const auto none = AskTCP(io, out, Context::Background(), addr, {}, 5s);
  ASSERT_TRUE(none) << none.error().message();
  // An empty list is a success with no answers, not an error.
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(listener.Pending());
}

TEST(Outbound, TCPEndsWithTheTokenOrCancelAll) {
  // The server never answers and the call's own timeout is an hour away.
  enum class Stop { kCancelAll, kCancelToken, kTokenDeadline };
  const struct {
    const char* name;
    Stop stop;
    std::string want;
    ErrorKind kind;
  } cases[] = {
      {"CancelAll", Stop::kCancelAll, "context canceled", ErrorKind::kCancelled},
      {"token cancelled on another thread", Stop::kCancelToken, "context canceled",
       ErrorKind::kCancelled},
      {"token deadline", Stop::kTokenDeadline, "context deadline exceeded",
       ErrorKind::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Outbound out(io, {});
    // Declared before the server whose handler refers to it, so it is still there while the server
    // is being destroyed.
    const Context ctx = c.stop == Stop::kTokenDeadline
                            ? Context::WithTimeout(Context::Background(), 200ms)
                            : Context::WithCancel(Context::Background());
    // Acts once the query is in, while the call waits for its answer.
    DNSServer server([&](const ReceivedQuery&) {
      if (c.stop == Stop::kCancelAll) asio::post(io, [&] { out.CancelAll(); });
      // The token is cancelled directly from the server's side, while CancelAll above goes through
      // the loop: the token is the part that may be used from another thread.
      if (c.stop == Stop::kCancelToken) ctx.Cancel();
      return Reply::Silence();
    });
    const auto got = AskTCP(io, out, ctx, server.address(), {Query(), Query()}, 1h);
    EXPECT_EQ(ErrorText(got), c.want) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    }
    // Two queries were given and one was received: the call ended during the first wait and did
    // not go on to the second.
    EXPECT_EQ(server.QueryCount(), 1u) << c.name;
  }
}

TEST(Outbound, TCPTimeoutCountsFromEachQuery) {
  // Each answer comes well within the timeout; all of them together do not.
  DNSServer server([](const ReceivedQuery& q) {
    // Three answers of 600ms take 1.8s in all, more than the 1s timeout, yet each alone stays
    // below it. A timeout counted over the whole call would fail at the second answer.
    std::this_thread::sleep_for(600ms);
    return Reply::Send(Response(q));
  });
  asio::io_context io;
  Outbound out(io, {});
  const auto got = AskTCP(io, out, Context::Background(), server.address(),
                          {Query("a.example."), Query("b.example."), Query("c.example.")}, 1s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), 3u);
}

TEST(Outbound, TCPHoldsOneInflightSlotForTheWholeConversation) {
  InflightLimit limit(1);
  // Atomic, as the handler that adds to it does not run on the test's thread.
  std::atomic<size_t> queries_without_slot{0};
  DNSServer server([&](const ReceivedQuery& q) {
    // Looked at for each query: the slot must be taken before the first and still be held at the
    // second, with no gap between them.
    if (limit.in_use() != 1) ++queries_without_slot;
    return Reply::Send(Response(q));
  });
  asio::io_context io;
  Outbound out(io, {}, 1, &limit);
  // The only slot, held by the test.
  std::optional<InflightLimit::Permit> held;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto p = co_await limit.Acquire(Context::Background());
        // Moved out of the coroutine, so the slot stays taken after the coroutine ends, until held
        // is reset.
        if (p) held.emplace(std::move(*p));
      },
      asio::detached);
  io.poll();
  ASSERT_TRUE(held);
  io.restart();  // the poll ran out of work, which stops the loop

  const std::vector<std::vector<uint8_t>> two = {Query("a.example."), Query("b.example.")};
  // Two calls that can get no slot: patient, with an hour, is left for CancelAll to end, and
  // hasty, with 200ms, for its own timeout. The third is used once the slot is free.
  std::optional<Answers> patient, hasty, after;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        patient.emplace(co_await out.ExchangeTCP(Context::Background(), server.address(), two, 1h));
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        hasty.emplace(
            co_await out.ExchangeTCP(Context::Background(), server.address(), two, 200ms));
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(limit.waiting(), 2u);
  // The wait for a slot counts toward the connect.
  RunUntil(io, [&] { return hasty.has_value(); });
  // It reads as a dial failure because the call had not yet connected when its time ran out.
  EXPECT_EQ(ErrorText(*hasty), "dial tcp " + server.address() + ": i/o timeout");
  EXPECT_EQ(hasty->error().kind(), ErrorKind::kDeadlineExceeded);
  // CancelAll reaches a call waiting for a slot.
  EXPECT_FALSE(patient);
  out.CancelAll();
  RunUntil(io, [&] { return patient.has_value(); });
  EXPECT_EQ(ErrorText(*patient), "context canceled");
  EXPECT_EQ(limit.waiting(), 0u);
  // A call without a slot must not even connect, so neither of the two may have reached the
  // server.
  EXPECT_EQ(server.TCPConnections(), 0u);

  // Once the slot is free, a call takes it and holds it to the end.
  io.restart();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        after.emplace(co_await out.ExchangeTCP(Context::Background(), server.address(), two, 5s));
      },
      asio::detached);
  io.poll();
  // It queues behind the permit the test still holds, which shows that the slot taken below is the
  // one given back.
  EXPECT_EQ(limit.waiting(), 1u);
  // Destroying the permit frees the slot; the waiting call goes on only when the loop is turned
  // again.
  held.reset();
  RunUntil(io, [&] { return after.has_value(); });
  ASSERT_TRUE(*after) << after->error().message();
  // Both queries are from the last call; the two that ended in the queue sent nothing.
  EXPECT_EQ(server.QueryCount(), 2u);
  EXPECT_EQ(queries_without_slot.load(), 0u);
  EXPECT_EQ(limit.in_use(), 0u);
}

}  // namespace
}  // namespace keyferry::dns
