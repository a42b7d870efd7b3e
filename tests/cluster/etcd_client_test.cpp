// The etcd client's behaviour that needs no etcd: key ranges, the limits it
// enforces itself, and how unreachable and silent endpoints fail.
#include "cluster/etcd_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ports.h"

namespace keyferry::cluster {
namespace {

// PrefixEnd gives the exclusive upper bound of the keys that share a prefix. It raises the last
// byte below 0xff and drops what follows it: "/zones/" ends in 0x2f, which becomes 0x30, the
// character 0, and "ab" followed by two 0xff bytes becomes "ac". When no byte can be raised, as
// for an empty prefix, the answer is a single zero byte, which etcd reads as no upper bound.
TEST(PrefixEndTest, IncrementsTheLastByteThatCanBe) {
  struct Case {
    std::string prefix;
    std::string end;
  } cases[] = {
      {"a", "b"},
      {"/zones/", "/zones0"},
      {std::string("a\xff", 2), "b"},
      {std::string("ab\xff\xff", 4), "ac"},
      {std::string("\xff\xff", 2), std::string(1, '\0')},
      {"", std::string(1, '\0')},
  };
  for (const auto& c : cases) EXPECT_EQ(PrefixEnd(c.prefix), c.end) << c.prefix;
}

// The limit counts both branches together, so a full success branch with one failure operation is
// refused while 64 and 64 pass. The error kind tells the two outcomes apart: an invalid argument
// was caught in the client, and unavailable means the client went on to connect.
TEST(EtcdClientTest, TxnOverTheOperationLimitIsRefusedBeforeSending) {
  // Nothing listens there: a request sent would fail as unavailable.
  EtcdClient client({"http://" + testing::ClosedPort(SOCK_STREAM)});
  const auto ctx = Context::Background();
  struct Case {
    size_t success;
    size_t failure;
    ErrorKind kind;
  } cases[] = {
      {kMaxTxnOps + 1, 0, ErrorKind::kInvalidArgument},
      {kMaxTxnOps, 1, ErrorKind::kInvalidArgument},
      {kMaxTxnOps, 0, ErrorKind::kUnavailable},
      {64, 64, ErrorKind::kUnavailable},
  };
  for (const auto& c : cases) {
    // The operations are copies of one another because only their number matters here; no server
    // ever sees them.
    const std::vector<TxnOp> success(c.success, TxnOp::Put("k", "v"));
    const std::vector<TxnOp> failure(c.failure, TxnOp::Range("k"));
    auto r = client.Txn(ctx, {}, success, failure);
    ASSERT_FALSE(r) << c.success << "+" << c.failure;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
  }
}

// Put is not a call the client may repeat, yet it goes on to the second endpoint, since a refused
// connection means the first one never received the request.
TEST(EtcdClientTest, UnreachableEndpointsAreAllTriedAndNamed) {
  const std::string a = "http://" + testing::ClosedPort(SOCK_STREAM);
  const std::string b = "http://" + testing::ClosedPort(SOCK_STREAM);
  EtcdClient client({a, b});
  auto r = client.Put(Context::Background(), "k", "v");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable);
  EXPECT_NE(r.error().message().find("put: no endpoint reachable"), std::string::npos)
      << r.error().message();
  EXPECT_NE(r.error().message().find(a), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find(b), std::string::npos) << r.error().message();
}

// The closed port would give unavailable, so getting the context's own kind shows that an ended
// context takes precedence over the connection failure.
TEST(EtcdClientTest, EndedContextFailsTheCallWithItsKind) {
  EtcdClient client({"http://" + testing::ClosedPort(SOCK_STREAM)});
  const auto cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  const auto expired =
      Context::WithDeadline(Context::Background(), Context::Clock::now() - std::chrono::seconds(1));
  struct Case {
    const char* name;
    Context ctx;
    ErrorKind kind;
  } cases[] = {
      {"cancelled", cancelled, ErrorKind::kCancelled},
      {"expired", expired, ErrorKind::kDeadlineExceeded},
  };
  for (const auto& c : cases) {
    auto r = client.Range(c.ctx, "k");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
  }
}

// A loopback TCP socket that listens and never accepts: the kernel
// completes the handshake, and nothing ever answers.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The zeroed address leaves the port at 0, so bind picks a free one. getsockname then
    // overwrites addr with the port chosen, which the URL needs.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Any failing step skips the rest. Connections are never taken off the queue, so those of
    // earlier cases can stay there, and the backlog of 8 has to leave room for all seven cases.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentListener() { ::close(fd_); }
  // The object owns the descriptor and closes it once, so it must not be copied.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string url_;
};

// After a silent attempt the client cannot know whether the request was applied. A call that may
// be repeated goes on to b and ends as unavailable when b is silent too; any other call stops at a
// with the deadline kind.
TEST(EtcdClientTest, SilentEndpointIsLeftAtTheAttemptTimeoutOnlyByCallsSafeToRepeat) {
  const SilentListener a;
  const SilentListener b;
  EtcdClientOptions options;
  options.attempt_timeout = std::chrono::milliseconds(100);
  // One context serves all the cases. Its 20 s are far more than the 100 ms attempts add up to, so
  // a deadline error in the table comes from the attempt and not from the context.
  const auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  // Drops the value of a result and keeps the error, so that calls with different result types fit
  // the one signature in the table. Watch already returns a Status and needs no wrapping.
  auto status = [](auto r) -> Status {
    if (r) return Ok();
    return std::unexpected(r.error());
  };
  struct Case {
    const char* name;
    std::function<Status(EtcdClient&)> call;
    ErrorKind kind;
    bool tries_b;
  } cases[] = {
      {"range", [&](EtcdClient& c) { return status(c.Range(ctx, "k")); }, ErrorKind::kUnavailable,
       true},
      {"repeatable txn",
       [&](EtcdClient& c) { return status(c.Txn(ctx, {}, {}, {}, Repeatable::kYes)); },
       ErrorKind::kUnavailable, true},
      {"lease keepalive", [&](EtcdClient& c) { return status(c.LeaseKeepAlive(ctx, 1)); },
       ErrorKind::kUnavailable, true},
      {"watch", [&](EtcdClient& c) { return c.Watch(ctx, "k", {}, 0, [](const WatchEvent&) {}); },
       ErrorKind::kUnavailable, true},
      {"put", [&](EtcdClient& c) { return status(c.Put(ctx, "k", "v")); },
       ErrorKind::kDeadlineExceeded, false},
      {"txn", [&](EtcdClient& c) { return status(c.Txn(ctx, {}, {}, {})); },
       ErrorKind::kDeadlineExceeded, false},
      {"lease grant", [&](EtcdClient& c) { return status(c.LeaseGrant(ctx, 10)); },
       ErrorKind::kDeadlineExceeded, false},
  };
  for (const auto& c : cases) {
    // A new client for each case starts with a, whatever the case before did.
    EtcdClient client({a.url(), b.url()}, options);
    auto st = c.call(client);
    ASSERT_FALSE(st) << c.name;
    const std::string& message = st.error().message();
    EXPECT_EQ(st.error().kind(), c.kind) << c.name << ": " << message;
    EXPECT_NE(message.find(a.url()), std::string::npos) << c.name << ": " << message;
    // Compares in both directions: b must be named when the call may be repeated, and must be
    // absent when it may not.
    EXPECT_EQ(message.find(b.url()) != std::string::npos, c.tries_b) << c.name << ": " << message;
  }
}

}  // namespace
}  // namespace keyferry::cluster
