// The etcd client's behaviour that needs no etcd: key ranges, the limits it
// enforces itself, and how unreachable endpoints fail.
#include "cluster/etcd_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "support/ports.h"

namespace keyferry::cluster {
namespace {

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
    const std::vector<TxnOp> success(c.success, TxnOp::Put("k", "v"));
    const std::vector<TxnOp> failure(c.failure, TxnOp::Range("k"));
    auto r = client.Txn(ctx, {}, success, failure);
    ASSERT_FALSE(r) << c.success << "+" << c.failure;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
  }
}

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

}  // namespace
}  // namespace keyferry::cluster
