// The etcd client against real etcd members started on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cluster/etcd_client.h"
#include "support/etcd_cluster.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/test_pki.h"

namespace keyferry::cluster {
namespace {

using testing::EtcdBinary;
using testing::EtcdCluster;
using testing::EtcdClusterOptions;

// Deadline of one whole client call. It leaves room for several attempts: with the 500 ms attempt
// timeout used further down, a call can give up on a silent member and still have about 4.5 s for
// the others.
constexpr auto kCallTimeout = std::chrono::seconds(5);

// Makes a new context for each call because the deadline counts from its creation. One context
// shared by a whole test would run out during tests that wait for leases or watches.
Context callCtx() { return Context::WithTimeout(Context::Background(), kCallTimeout); }

// googletest builds a new fixture object for each test, so each one gets its own single-member
// cluster, and keys, leases and revisions do not carry over between tests.
class EtcdIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, leaving both pointers null. The test body is then not
    // run, so the tests can use them without a check.
    if (!EtcdBinary()) GTEST_SKIP() << "etcd is not installed (Debian package etcd-server)";
    cluster_ = std::make_unique<EtcdCluster>(1);
    client_ = std::make_unique<EtcdClient>(cluster_->endpoints());
  }

  // Declared before client_ and therefore destroyed after it: the client goes away while its
  // member still exists.
  std::unique_ptr<EtcdCluster> cluster_;
  std::unique_ptr<EtcdClient> client_;
};

TEST_F(EtcdIntegrationTest, PutAndRangeCarryBytesAndRevisions) {
  // The lengths are given because a plain const char* would end at the embedded NUL. The bytes
  // 0xff and 0x80 are not valid UTF-8 here, so a client that treated keys or values as text would
  // fail the comparisons below.
  const std::string key("k\0\xff", 3);
  const std::string value("v\0\x80\n", 4);
  auto first = client_->Put(callCtx(), key, value);
  ASSERT_TRUE(first) << first.error().message();
  auto second = client_->Put(callCtx(), key, value + "2");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_GT(*second, *first);

  auto r = client_->Range(callCtx(), key);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->kvs.size(), 1u);
  EXPECT_EQ(r->kvs[0].key, key);
  EXPECT_EQ(r->kvs[0].value, value + "2");
  // Overwriting a key keeps its create revision and moves only its mod revision. The version
  // counts the puts since creation, hence 2 after two puts.
  EXPECT_EQ(r->kvs[0].create_revision, *first);
  EXPECT_EQ(r->kvs[0].mod_revision, *second);
  EXPECT_EQ(r->kvs[0].version, 2);
  EXPECT_EQ(r->kvs[0].lease, 0);
  EXPECT_EQ(r->revision, *second);
  EXPECT_FALSE(r->more);

  // A key that does not exist is a successful answer with no entries, not an error; callers have
  // to look at kvs.
  auto missing = client_->Range(callCtx(), "absent");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_TRUE(missing->kvs.empty());
  EXPECT_EQ(missing->count, 0);
}

TEST_F(EtcdIntegrationTest, PrefixIsListedWholeInPagesAtOneRevision) {
  constexpr int kKeys = 25;
  for (int i = 0; i < kKeys; ++i) {
    // The zero padding makes byte order equal numeric order: z02 sorts before z10, while z2 would
    // sort after it. The loop further down relies on this when it expects key i at index i.
    ASSERT_TRUE(client_->Put(callCtx(), fmt::format("/zones/z{:02}", i), std::to_string(i)));
  }
  // These two keys lie just outside the prefix. The byte after '/' is '0', so "/zones0" is the
  // first key past the "/zones/" range and would be picked up if the end were taken as inclusive;
  // "/zone" sorts before the range.
  ASSERT_TRUE(client_->Put(callCtx(), "/zones0", "outside"));
  ASSERT_TRUE(client_->Put(callCtx(), "/zone", "outside"));
  const std::string end = PrefixEnd("/zones/");

  auto page = client_->Range(callCtx(), "/zones/", end, 10);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->kvs.size(), 10u);
  EXPECT_TRUE(page->more);
  // The count covers the whole range, not the page: 25 here, although the limit of 10 cut the page
  // short and set more.
  EXPECT_EQ(page->count, kKeys);

  // The sizes cover the page edges for 25 keys: single-key pages, a short last page (7 gives
  // 7+7+7+4, 10 gives 10+10+5), one page filled exactly, and a page larger than the range.
  struct Case {
    int64_t page_size;
  } cases[] = {{1}, {7}, {10}, {25}, {100}};
  for (const auto& c : cases) {
    auto all = client_->RangeAll(callCtx(), "/zones/", end, c.page_size);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->kvs.size(), static_cast<size_t>(kKeys)) << c.page_size;
    for (int i = 0; i < kKeys; ++i) {
      EXPECT_EQ(all->kvs[i].key, fmt::format("/zones/z{:02}", i)) << c.page_size;
      EXPECT_EQ(all->kvs[i].value, std::to_string(i)) << c.page_size;
    }
    EXPECT_FALSE(all->more);
  }

  auto deleted = client_->DeleteRange(callCtx(), "/zones/", end);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(*deleted, kKeys);
  // This wider prefix matches both outside keys, so it shows that the delete removed the 25 keys
  // and stopped at the end of its range.
  auto left = client_->Range(callCtx(), "/zone", PrefixEnd("/zone"));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->kvs.size(), 2u);
  EXPECT_EQ(left->kvs[0].key, "/zone");
  EXPECT_EQ(left->kvs[1].key, "/zones0");
}

// The campaign of the election recipe: create the key only if absent, else
// read who holds it.
TEST_F(EtcdIntegrationTest, CreateIfAbsentSucceedsOnceThenReadsTheHolder) {
  const std::string key = "/election/leader";
  auto campaign = [&](const std::string& me) {
    // In etcd a create revision of 0 means that the key does not exist, so this compare holds only
    // while nobody has the key. The put runs in that case and the range otherwise, within the same
    // transaction, so no other writer can come between the check and the action.
    return client_->Txn(callCtx(), {{key, CompareTarget::kCreate, CompareResult::kEqual, 0, {}}},
                        {TxnOp::Put(key, me)}, {TxnOp::Range(key)});
  };
  auto first = campaign("a");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->succeeded);
  // The responses are those of the branch that ran, one per operation: a put for the winner here,
  // a range for the loser below.
  ASSERT_EQ(first->responses.size(), 1u);
  EXPECT_EQ(first->responses[0].kind, TxnOp::Kind::kPut);

  auto second = campaign("b");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->succeeded);
  ASSERT_EQ(second->responses.size(), 1u);
  ASSERT_EQ(second->responses[0].kind, TxnOp::Kind::kRange);
  ASSERT_EQ(second->responses[0].range.kvs.size(), 1u);
  EXPECT_EQ(second->responses[0].range.kvs[0].value, "a");
  // The losing transaction only read, so it made no new revision and reports the one at which the
  // winner wrote.
  EXPECT_EQ(second->revision, first->revision);
}

// A write fenced by the leader key's create revision fails once the key was
// deleted and created again, even with the same value.
TEST_F(EtcdIntegrationTest, GuardedWriteFailsAfterTheKeyWasRecreated) {
  const std::string leader = "/election/leader";
  ASSERT_TRUE(client_->Put(callCtx(), leader, "a"));
  auto held = client_->Range(callCtx(), leader);
  ASSERT_TRUE(held);
  ASSERT_EQ(held->kvs.size(), 1u);
  // The create revision identifies this one life of the key. If the put landed at revision 2, the
  // guarded write takes 3, the delete 4 and the second put 5: the key then has create revision 5,
  // and a compare with 2 fails although the value is "a" both times.
  const int64_t token = held->kvs[0].create_revision;
  auto guarded = [&](const std::string& value) {
    return client_->Txn(callCtx(),
                        {{leader, CompareTarget::kCreate, CompareResult::kEqual, token, {}}},
                        {TxnOp::Put("/data", value)}, {});
  };
  auto ok = guarded("1");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->succeeded);

  ASSERT_TRUE(client_->DeleteRange(callCtx(), leader));
  ASSERT_TRUE(client_->Put(callCtx(), leader, "a"));
  auto fenced = guarded("2");
  ASSERT_TRUE(fenced) << fenced.error().message();
  EXPECT_FALSE(fenced->succeeded);
  // The failure branch was given no operations, so a failed compare yields an empty list;
  // succeeded is the only sign that the write did not happen.
  EXPECT_TRUE(fenced->responses.empty());
  auto data = client_->Range(callCtx(), "/data");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->kvs.size(), 1u);
  EXPECT_EQ(data->kvs[0].value, "1");
}

TEST_F(EtcdIntegrationTest, TxnComparesEveryTargetWithEveryResult) {
  // "k" = "m" at version 2; its create and mod revisions are read back.
  ASSERT_TRUE(client_->Put(callCtx(), "k", "a"));
  ASSERT_TRUE(client_->Put(callCtx(), "k", "m"));
  auto k = client_->Range(callCtx(), "k");
  ASSERT_TRUE(k);
  ASSERT_EQ(k->kvs.size(), 1u);
  // Two separate puts make create smaller than mod. Several rows below depend on that, such as
  // create not being equal to mod and mod being greater than create.
  const int64_t create = k->kvs[0].create_revision;
  const int64_t mod = k->kvs[0].mod_revision;
  using T = CompareTarget;
  using R = CompareResult;
  // The stored side is the left operand: version kGreater 1 holds because 2 > 1, and value kLess
  // "z" holds because "m" < "z". Rows that compare the value leave the number at 0, and the other
  // rows leave the value empty.
  struct Case {
    T target;
    R result;
    int64_t number;
    std::string value;
    bool holds;
  } cases[] = {
      {T::kCreate, R::kEqual, create, {}, true}, {T::kCreate, R::kEqual, mod, {}, false},
      {T::kCreate, R::kNotEqual, 0, {}, true},   {T::kCreate, R::kLess, mod, {}, true},
      {T::kMod, R::kEqual, mod, {}, true},       {T::kMod, R::kGreater, create, {}, true},
      {T::kMod, R::kGreater, mod, {}, false},    {T::kMod, R::kLess, mod, {}, false},
      {T::kVersion, R::kEqual, 2, {}, true},     {T::kVersion, R::kEqual, 1, {}, false},
      {T::kVersion, R::kGreater, 1, {}, true},   {T::kVersion, R::kLess, 2, {}, false},
      {T::kVersion, R::kNotEqual, 2, {}, false}, {T::kValue, R::kEqual, 0, "m", true},
      {T::kValue, R::kEqual, 0, "a", false},     {T::kValue, R::kNotEqual, 0, "a", true},
      {T::kValue, R::kGreater, 0, "a", true},    {T::kValue, R::kLess, 0, "a", false},
      {T::kValue, R::kLess, 0, "z", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Both branches are empty, so the transactions change nothing and the revisions and version
    // read above stay true for each row.
    auto r = client_->Txn(callCtx(), {{"k", c.target, c.result, c.number, c.value}}, {}, {});
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(r->succeeded, c.holds) << "case " << i;
  }
}

TEST_F(EtcdIntegrationTest, TxnRunsEveryOperationKindOfItsBranch) {
  ASSERT_TRUE(client_->Put(callCtx(), "/t/a", "1"));
  ASSERT_TRUE(client_->Put(callCtx(), "/t/b", "2"));
  // With no compares the transaction succeeds. The operations run in list order, so the range sees
  // the put made just before it. The put has its own prefix because etcd refuses a transaction
  // that puts a key inside a range it also deletes.
  auto r = client_->Txn(callCtx(), {},
                        {TxnOp::DeleteRange("/t/", PrefixEnd("/t/")), TxnOp::Put("/u/c", "3"),
                         TxnOp::Range("/u/", PrefixEnd("/u/"))},
                        {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->succeeded);
  ASSERT_EQ(r->responses.size(), 3u);
  EXPECT_EQ(r->responses[0].kind, TxnOp::Kind::kDeleteRange);
  EXPECT_EQ(r->responses[0].deleted, 2);
  EXPECT_EQ(r->responses[1].kind, TxnOp::Kind::kPut);
  EXPECT_EQ(r->responses[2].kind, TxnOp::Kind::kRange);
  ASSERT_EQ(r->responses[2].range.kvs.size(), 1u);
  EXPECT_EQ(r->responses[2].range.kvs[0].key, "/u/c");
  auto left = client_->Range(callCtx(), "/t/", PrefixEnd("/t/"));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->kvs.empty());
}

// Collects a watch's events on its own thread.
class WatchRecorder {
 public:
  // The thread takes copies of key and end, since the arguments may be temporaries that are gone
  // once the constructor returns. The client is held by reference and must outlive the recorder.
  // The thread starts in the body, after the mutex, the condition variable and the containers it
  // uses have been constructed.
  WatchRecorder(EtcdClient& client, const std::string& key, const std::string& end, int64_t from)
      : ctx_(Context::WithCancel(Context::Background())) {
    thread_ = std::thread([this, &client, key, end, from] {
      // Watch returns only when the watch is over, so its status can be stored as the result. mu_
      // is not held across the call; otherwise the callback could not take it and the waiting
      // methods would block.
      auto st = client.Watch(ctx_, key, end, from, [this](const WatchEvent& ev) {
        std::lock_guard lock(mu_);
        events_.push_back(ev);
        cv_.notify_all();
      });
      std::lock_guard lock(mu_);
      result_ = st;
      cv_.notify_all();
    });
  }
  // Also covers a test that leaves early through a failed ASSERT: destroying a std::thread that is
  // still joinable would terminate the program.
  ~WatchRecorder() { Stop(); }

  // The first n events, or fewer when the watch ended or 5 s passed.
  std::vector<WatchEvent> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate also looks at result_, so a watch that failed ends the wait at once instead of
    // using up the 5 s. It is evaluated with mu_ held, and the list is copied out under the same
    // lock because the thread may still be adding to it.
    cv_.wait_for(lock, std::chrono::seconds(5),
                 [&] { return events_.size() >= n || result_.has_value(); });
    return events_;
  }
  Status WaitEnd() {
    std::unique_lock lock(mu_);
    // Waits for a watch that ends by itself and does not cancel it. After a timeout result_ is
    // still empty, and the caller gets the "did not end" failure instead.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return result_.has_value(); });
    return result_.value_or(Fail("watch did not end"));
  }
  // Cancelling has to come before the join, or the join would wait on a watch that has no reason
  // to end. Once joined, the thread cannot touch result_ any more, so it is read without the lock.
  // The joinable check lets the destructor call this again after an explicit Stop.
  Status Stop() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    return result_.value_or(Fail("watch did not end"));
  }

 private:
  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchEvent> events_;  // guarded by mu_
  std::optional<Status> result_;    // guarded by mu_
  std::thread thread_;
};

TEST_F(EtcdIntegrationTest, WatchSeesPutsAndDeletesInOrder) {
  auto start = client_->Put(callCtx(), "/w/before", "0");
  ASSERT_TRUE(start);
  ASSERT_TRUE(client_->Put(callCtx(), "/other", "x"));
  // From the revision after the first put: that put is not seen, nor the
  // key outside the range.
  WatchRecorder watch(*client_, "/w/", PrefixEnd("/w/"), *start + 1);
  // The watch may not be set up yet when these writes run. Because it starts from a fixed
  // revision, etcd replays what it missed, and no waiting is needed between the recorder and the
  // writes.
  auto put_a = client_->Put(callCtx(), "/w/a", "1");
  ASSERT_TRUE(put_a);
  ASSERT_TRUE(client_->Put(callCtx(), "/w/a", "2"));
  auto del = client_->DeleteRange(callCtx(), "/w/", PrefixEnd("/w/"));
  ASSERT_TRUE(del);
  // "/w/before" is older than the watch's start but still in the range, so it is deleted too, and
  // its delete event is delivered even though its put was not.
  EXPECT_EQ(*del, 2);

  const auto events = watch.WaitFor(4);
  ASSERT_EQ(events.size(), 4u);
  // The one range delete gives an event for each key, in key order, so "/w/a" comes before
  // "/w/before". Delete events carry the key without a value.
  struct Want {
    EventType type;
    const char* key;
    const char* value;
  } want[] = {{EventType::kPut, "/w/a", "1"},
              {EventType::kPut, "/w/a", "2"},
              {EventType::kDelete, "/w/a", ""},
              {EventType::kDelete, "/w/before", ""}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(events[i].type, want[i].type) << i;
    EXPECT_EQ(events[i].kv.key, want[i].key) << i;
    EXPECT_EQ(events[i].kv.value, want[i].value) << i;
    EXPECT_GE(events[i].revision, events[i].kv.mod_revision) << i;
  }
  EXPECT_EQ(events[0].kv.mod_revision, *put_a);
  EXPECT_EQ(events[1].kv.version, 2);
  // Both deletes came from one request and share its revision; watch code must not assume that
  // each event has a revision of its own.
  EXPECT_EQ(events[2].kv.mod_revision, events[3].kv.mod_revision);

  // Nothing but the cancel ends this watch, so ending it on purpose is still reported as an error,
  // of kind kCancelled.
  auto st = watch.Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kCancelled) << st.error().message();
}

TEST_F(EtcdIntegrationTest, WatchFromACompactedRevisionFailsAsOutOfRange) {
  auto first = client_->Put(callCtx(), "/c/k", "1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(client_->Put(callCtx(), "/c/k", "2"));
  auto last = client_->Put(callCtx(), "/c/k", "3");
  ASSERT_TRUE(last);
  // Compaction drops the history below the given revision. With the puts at revisions 2, 3 and 4,
  // compacting at 4 makes a watch from 2 impossible, while one from 4 still gets the last put.
  ASSERT_TRUE(client_->Compact(callCtx(), *last));

  WatchRecorder watch(*client_, "/c/", PrefixEnd("/c/"), *first);
  auto st = watch.WaitEnd();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kOutOfRange) << st.error().message();

  // From the compaction's revision on, the watch works.
  WatchRecorder again(*client_, "/c/", PrefixEnd("/c/"), *last);
  const auto events = again.WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kv.value, "3");
}

TEST_F(EtcdIntegrationTest, LeaseKeptAliveThenExpiredRemovesItsKey) {
  // One second is only the request: etcd may raise a short TTL to its own minimum, so the checks
  // use "at least 1". The granted time must still fit into the 5 s that WaitFor allows.
  auto lease = client_->LeaseGrant(callCtx(), 1);
  ASSERT_TRUE(lease) << lease.error().message();
  EXPECT_NE(lease->id, 0);
  EXPECT_GE(lease->ttl, 1);
  auto put = client_->Put(callCtx(), "/l/owner", "me", lease->id);
  ASSERT_TRUE(put) << put.error().message();
  // Started before the other lease calls and from the revision after the put, so the deletion is
  // recorded whenever the lease runs out, and the put itself is not counted as an event.
  WatchRecorder watch(*client_, "/l/owner", {}, *put + 1);

  auto ttl = client_->LeaseKeepAlive(callCtx(), lease->id);
  ASSERT_TRUE(ttl) << ttl.error().message();
  EXPECT_GE(*ttl, 1);
  auto info = client_->LeaseTimeToLive(callCtx(), lease->id);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->id, lease->id);
  EXPECT_EQ(info->keys, std::vector<std::string>{"/l/owner"});
  auto held = client_->Range(callCtx(), "/l/owner");
  ASSERT_TRUE(held);
  ASSERT_EQ(held->kvs.size(), 1u);
  EXPECT_EQ(held->kvs[0].lease, lease->id);

  // Without keepalives the lease expires and takes the key with it.
  const auto events = watch.WaitFor(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, EventType::kDelete);

  // The delete event above shows that the lease has ended, so these calls cannot race with its
  // expiry.
  auto expired = client_->LeaseKeepAlive(callCtx(), lease->id);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().kind(), ErrorKind::kNotFound) << expired.error().message();
  // etcd answers this query for a missing lease with a TTL of -1 rather than an error. The test
  // expects the client to report it as kNotFound, the same as for the keepalive.
  auto gone = client_->LeaseTimeToLive(callCtx(), lease->id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorKind::kNotFound) << gone.error().message();
}

TEST_F(EtcdIntegrationTest, RevokedLeaseTakesItsKeysAtOnce) {
  // Sixty seconds is far longer than the test takes, so the keys can have gone only through the
  // revoke, not through expiry.
  auto lease = client_->LeaseGrant(callCtx(), 60);
  ASSERT_TRUE(lease) << lease.error().message();
  ASSERT_TRUE(client_->Put(callCtx(), "/r/a", "1", lease->id));
  ASSERT_TRUE(client_->Put(callCtx(), "/r/b", "2", lease->id));
  ASSERT_TRUE(client_->LeaseRevoke(callCtx(), lease->id));
  auto left = client_->Range(callCtx(), "/r/", PrefixEnd("/r/"));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->kvs.empty());
  auto ttl = client_->LeaseKeepAlive(callCtx(), lease->id);
  ASSERT_FALSE(ttl);
  EXPECT_EQ(ttl.error().kind(), ErrorKind::kNotFound) << ttl.error().message();
}

TEST_F(EtcdIntegrationTest, ServerErrorsKeepTheirKindAndNameTheCall) {
  // Gives a real key and a known revision; adding 100 to it names a revision that this
  // single-member cluster has not reached.
  auto put = client_->Put(callCtx(), "k", "v");
  ASSERT_TRUE(put);
  const std::string endpoint = cluster_->endpoints()[0];
  struct Case {
    const char* name;
    // The calls return different result types. Each lambda drops the value and passes on only the
    // error, so that one table can hold them all.
    std::function<Status()> call;
    ErrorKind kind;
    const char* prefix;
  } cases[] = {
      {"future revision",
       [&]() -> Status {
         auto r = client_->Range(callCtx(), "k", {}, 0, *put + 100);
         return r ? Ok() : Status(std::unexpected(r.error()));
       },
       ErrorKind::kOutOfRange, "range at "},
      {"unknown lease",
       [&]() -> Status {
         // No lease is granted in this test, so 12345 names none.
         auto r = client_->Put(callCtx(), "k", "v", 12345);
         return r ? Ok() : Status(std::unexpected(r.error()));
       },
       ErrorKind::kNotFound, "put at "},
      {"revoke unknown lease", [&] { return client_->LeaseRevoke(callCtx(), 12345); },
       ErrorKind::kNotFound, "lease revoke at "},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().kind(), c.kind) << c.name << ": " << st.error().message();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The expected form is the call, " at ", the endpoint and ": ", for example "put at " followed
    // by the member's address.
    EXPECT_EQ(st.error().message().rfind(c.prefix + endpoint + ": ", 0), 0u)
        << c.name << ": " << st.error().message();
  }
}

TEST_F(EtcdIntegrationTest, CallsFromSeveralThreadsAllLand) {
  constexpr int kThreads = 4;
  constexpr int kPuts = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. Failures
    // are counted in an atomic, since an ASSERT inside the lambda would return only from the
    // lambda and not end the test.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPuts; ++i) {
        if (!client_->Put(callCtx(), fmt::format("/mt/{}/{:02}", t, i), "v")) ++failures;
      }
    });
  }
  // The joins come before the checks, so the failure count is final and all 80 puts (4 threads
  // times 20) have returned before the range counts them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto all = client_->Range(callCtx(), "/mt/", PrefixEnd("/mt/"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->count, kThreads * kPuts);
  // Each thread's calls go over connections left idle by the earlier ones.
  EXPECT_LE(client_->new_connections(), kThreads);
}

TEST_F(EtcdIntegrationTest, SuccessiveCallsReuseOneConnection) {
  for (int i = 0; i < 5; ++i) {
    auto put = client_->Put(callCtx(), "/reuse", std::to_string(i));
    ASSERT_TRUE(put) << put.error().message();
    auto r = client_->Range(callCtx(), "/reuse");
    ASSERT_TRUE(r) << r.error().message();
    // Checked in each round, not just at the end, so a failure shows at which of the ten calls'
    // rounds a second connection was opened.
    EXPECT_EQ(client_->new_connections(), 1) << i;
  }
}

// With three members etcd needs two for a majority, so one can be killed or paused and writes
// still commit. There is no shared client, because each test depends on its own order of
// endpoints.
class EtcdClusterFailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EtcdBinary()) GTEST_SKIP() << "etcd is not installed (Debian package etcd-server)";
    cluster_ = std::make_unique<EtcdCluster>(3);
  }
  std::unique_ptr<EtcdCluster> cluster_;
};

TEST_F(EtcdClusterFailoverTest, KilledMemberIsPassedOverForTheNextEndpoint) {
  // A follower, so that no election delays the calls: the client is asked
  // to reach it first.
  const int leader = cluster_->Leader();
  ASSERT_GE(leader, 0);
  const int victim = (leader + 1) % 3;
  std::vector<std::string> endpoints;
  // Rotates the list so that the victim comes first: with leader 0 the victim is 1 and the order
  // is 1, 2, 0.
  for (int i = 0; i < 3; ++i) endpoints.push_back(cluster_->endpoints()[(victim + i) % 3]);
  EtcdClient client(endpoints);
  auto before = client.Put(callCtx(), "/f/before", "1");
  ASSERT_TRUE(before) << before.error().message();
  cluster_->Kill(victim);
  // A killed process no longer accepts connections, so these puts are expected to move on to
  // another member. The paused member further down differs: it takes the request in, and there a
  // plain put must not be sent again.
  for (int i = 0; i < 10; ++i) {
    auto put = client.Put(callCtx(), fmt::format("/f/{}", i), "v");
    ASSERT_TRUE(put) << i << ": " << put.error().message();
  }
  auto all = client.RangeAll(callCtx(), "/f/", PrefixEnd("/f/"), 4);
  ASSERT_TRUE(all) << all.error().message();
  // One put before the kill and ten after it. The page size of 4 makes the listing span three
  // pages: 4, 4 and 3.
  EXPECT_EQ(all->kvs.size(), 11u);

  // A client that knows only the dead member cannot reach the cluster.
  EtcdClient dead({cluster_->endpoints()[victim]});
  auto r = dead.Range(callCtx(), "/f/before");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable) << r.error().message();
}

// A stopped process still has its socket: the connection is accepted and
// nothing answers, so an attempt there ends at the attempt timeout.
constexpr auto kAttemptTimeout = std::chrono::milliseconds(500);

// A client that tries the paused follower first, then the others.
class EtcdPausedMemberTest : public EtcdClusterFailoverTest {
 protected:
  void SetUp() override {
    EtcdClusterFailoverTest::SetUp();
    // A skip inside the base SetUp returns only from that function. Without this check the code
    // below would go on with a null cluster_.
    if (IsSkipped()) return;
    const int leader = cluster_->Leader();
    ASSERT_GE(leader, 0);
    paused_ = (leader + 1) % 3;
    for (int i = 0; i < 3; ++i) endpoints_.push_back(cluster_->endpoints()[(paused_ + i) % 3]);
    // Leaves out the first endpoint, so tests can write and verify through the running members
    // without waiting on the paused one.
    live_ = std::make_unique<EtcdClient>(
        std::vector<std::string>(endpoints_.begin() + 1, endpoints_.end()));
    // Comes last, after the leader was looked up with all members running. paused_ is already set,
    // so TearDown knows which member to resume.
    cluster_->Pause(paused_);
  }
  void TearDown() override {
    // TearDown runs even after a skipped or failed SetUp, when cluster_ may be null or no member
    // was chosen. It also runs after a test that has resumed the member itself, so Resume gets
    // called for a member that is already running.
    if (cluster_ && paused_ >= 0) cluster_->Resume(paused_);
  }
  std::unique_ptr<EtcdClient> newClient() {
    // The shorter attempt timeout is what gets a call past the paused member: the attempt there
    // ends after 500 ms, leaving most of the 5 s call deadline for the next endpoint.
    EtcdClientOptions options;
    options.attempt_timeout = kAttemptTimeout;
    return std::make_unique<EtcdClient>(endpoints_, options);
  }

  int paused_ = -1;
  std::vector<std::string> endpoints_;  // the paused member first
  std::unique_ptr<EtcdClient> live_;    // knows only the members that run
};

TEST_F(EtcdPausedMemberTest, CallsSafeToRepeatGoOnToTheNextMember) {
  ASSERT_TRUE(live_->Put(callCtx(), "/p/k", "v"));
  struct Case {
    const char* name;
    std::function<Status(EtcdClient&)> call;
  } cases[] = {
      {"range",
       [](EtcdClient& c) -> Status {
         auto r = c.Range(callCtx(), "/p/k");
         if (!r) return std::unexpected(r.error());
         if (r->kvs.size() != 1 || r->kvs[0].value != "v") return Fail("wrong range");
         return Ok();
       }},
      {"range all",
       [](EtcdClient& c) -> Status {
         auto r = c.RangeAll(callCtx(), "/p/", PrefixEnd("/p/"), 10);
         if (!r) return std::unexpected(r.error());
         return r->kvs.size() == 1 ? Ok() : Status(Fail("wrong range"));
       }},
      {"member status",
       [](EtcdClient& c) -> Status {
         auto r = c.Member(callCtx());
         return r ? Ok() : Status(std::unexpected(r.error()));
       }},
      {"repeatable txn",
       [](EtcdClient& c) -> Status {
         // The compare makes repeating harmless: once one attempt has created the key, its create
         // revision is no longer 0 and a second attempt would write nothing. Repeatable::kYes is
         // how the caller tells the client this.
         auto r =
             c.Txn(callCtx(), {{"/p/txn", CompareTarget::kCreate, CompareResult::kEqual, 0, {}}},
                   {TxnOp::Put("/p/txn", "x")}, {}, Repeatable::kYes);
         if (!r) return std::unexpected(r.error());
         return r->succeeded ? Ok() : Status(Fail("txn compare failed"));
       }},
  };
  for (const auto& c : cases) {
    // A new client each time: one that answered would be asked first.
    auto client = newClient();
    auto st = c.call(*client);
    EXPECT_TRUE(st) << c.name << ": " << st.error().message();
  }
  auto txn = live_->Range(callCtx(), "/p/txn");
  ASSERT_TRUE(txn);
  ASSERT_EQ(txn->kvs.size(), 1u);
  // Version 1 shows that the put took effect once, although the request was tried at more than one
  // member.
  EXPECT_EQ(txn->kvs[0].version, 1);
}

TEST_F(EtcdPausedMemberTest, WritesThatReachedItAreNotSentElsewhere) {
  struct Case {
    const char* name;
    std::string key;
    std::function<Status(EtcdClient&, const std::string&)> call;
  } cases[] = {
      {"put", "/p/put",
       [](EtcdClient& c, const std::string& key) -> Status {
         auto r = c.Put(callCtx(), key, "once");
         return r ? Ok() : Status(std::unexpected(r.error()));
       }},
      {"txn not marked repeatable", "/p/txn",
       [](EtcdClient& c, const std::string& key) -> Status {
         // Without compares, a second run would write the key again, and the transaction is not
         // marked repeatable. The client must therefore stop after the first attempt, like the
         // plain put above.
         auto r = c.Txn(callCtx(), {}, {TxnOp::Put(key, "once")}, {});
         return r ? Ok() : Status(std::unexpected(r.error()));
       }},
  };
  for (const auto& c : cases) {
    auto client = newClient();
    auto st = c.call(*client, c.key);
    ASSERT_FALSE(st) << c.name;
    // The attempt timeout surfaces as the call's error, because whether the write took effect is
    // unknown; kUnavailable would suggest that the request had not got through.
    EXPECT_EQ(st.error().kind(), ErrorKind::kDeadlineExceeded)
        << c.name << ": " << st.error().message();
    EXPECT_NE(st.error().message().find(endpoints_[0]), std::string::npos)
        << c.name << ": " << st.error().message();
    // Had it been sent to another member, the running ones would have it.
    auto r = live_->Range(callCtx(), c.key);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->kvs.empty()) << c.name;
  }
  // Once the member runs again it may still apply the request it had
  // received, but only that one.
  cluster_->Resume(paused_);
  EtcdClient resumed({endpoints_[0]});
  for (const auto& c : cases) {
    auto r = resumed.Range(callCtx(), c.key);
    ASSERT_TRUE(r) << r.error().message();
    // Both outcomes are allowed: the member may have dropped the request or applied it late. What
    // is ruled out is a version above 1, which would mean a second write.
    if (r->kvs.empty()) continue;
    EXPECT_EQ(r->kvs[0].version, 1) << c.name;
    EXPECT_EQ(r->kvs[0].value, "once") << c.name;
  }
}

// The events' values, in the order delivered.
std::vector<std::string> valuesOf(const std::vector<WatchEvent>& events) {
  std::vector<std::string> values;
  for (const auto& ev : events) values.push_back(ev.kv.value);
  return values;
}

TEST_F(EtcdPausedMemberTest, WatchGoesOnToTheNextMemberAndDeliversEachEventOnce) {
  auto first = live_->Put(callCtx(), "/pw/k", "0");
  ASSERT_TRUE(first);
  auto client = newClient();
  // From a past revision: the next member replays the history from there.
  WatchRecorder watch(*client, "/pw/", PrefixEnd("/pw/"), *first);
  // The watch starts at the first put's own revision, so "0" is part of the history it must
  // deliver.
  std::vector<std::string> want = {"0"};
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(live_->Put(callCtx(), "/pw/k", std::to_string(i)));
    want.push_back(std::to_string(i));
  }
  // A last event: any repeat before it would show in the list.
  ASSERT_TRUE(live_->Put(callCtx(), "/pw/end", "end"));
  want.emplace_back("end");
  const auto events = watch.WaitFor(want.size());
  EXPECT_EQ(valuesOf(events), want);
  for (size_t i = 1; i < events.size(); ++i) {
    // Each put has its own revision, so the revisions must strictly rise. A replayed event would
    // repeat an earlier one and fail here.
    EXPECT_GT(events[i].kv.mod_revision, events[i - 1].kv.mod_revision) << i;
  }
}

TEST_F(EtcdClusterFailoverTest, WatchWhoseMemberDiesResumesAfterTheLastEvent) {
  const int leader = cluster_->Leader();
  ASSERT_GE(leader, 0);
  const int victim = (leader + 1) % 3;
  std::vector<std::string> endpoints;
  for (int i = 0; i < 3; ++i) endpoints.push_back(cluster_->endpoints()[(victim + i) % 3]);
  // The writes go through the two other members, so they keep working after the kill and depend on
  // nothing but the watching client's own recovery.
  EtcdClient live(std::vector<std::string>(endpoints.begin() + 1, endpoints.end()));
  EtcdClient client(endpoints);
  auto start = live.Put(callCtx(), "/kw/k", "0");
  ASSERT_TRUE(start);
  WatchRecorder watch(client, "/kw/", PrefixEnd("/kw/"), *start + 1);
  std::vector<std::string> want;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(live.Put(callCtx(), "/kw/k", std::to_string(i)));
    want.push_back(std::to_string(i));
  }
  // Waiting for these events before the kill makes sure the watch was running and had progressed.
  // It then has to resume after the third event; starting over from *start + 1 would deliver "1"
  // to "3" twice.
  ASSERT_EQ(valuesOf(watch.WaitFor(want.size())), want);

  cluster_->Kill(victim);
  for (int i = 4; i <= 6; ++i) {
    ASSERT_TRUE(live.Put(callCtx(), "/kw/k", std::to_string(i)));
    want.push_back(std::to_string(i));
  }
  ASSERT_TRUE(live.Put(callCtx(), "/kw/end", "end"));
  want.emplace_back("end");
  // WaitFor returns the events from the beginning, so the list to match is "1" to "6" and then
  // "end", seven in all. A repeated event would take one of those places.
  EXPECT_EQ(valuesOf(watch.WaitFor(want.size())), want);

  // Back on its ports and data, the member catches up with what it missed.
  cluster_->Restart(victim);
  // Knows only the restarted member, so the answer cannot come from one of the two that stayed up.
  EtcdClient restarted({cluster_->endpoints()[victim]});
  auto r = restarted.Range(callCtx(), "/kw/k");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->kvs.size(), 1u);
  EXPECT_EQ(r->kvs[0].value, "6");
}

class EtcdAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EtcdBinary() || !testing::FindProgram("etcdctl")) {
      GTEST_SKIP() << "etcd is not installed (Debian packages etcd-server, etcd-client)";
    }
    cluster_ = std::make_unique<EtcdCluster>(1);
    // root may do anything; reader has no role, so no right.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"user", "add", "root:" + std::string(kRootPassword)},
             {"role", "add", "root"},
             {"user", "grant-role", "root", "root"},
             {"user", "add", "reader:reader-pw"},
             {"auth", "enable"}}) {
      // The order of the list matters: etcd turns authentication on only when a root user with the
      // root role exists, so "auth enable" comes last. A failed step ends SetUp, and the tests do
      // not run on a half-configured cluster.
      ASSERT_EQ(etcdctl(args).exit_code, 0) << args[0] << " " << args[1];
    }
  }
  // Adds root's credentials to each command, also while authentication is off. A failing command
  // is recorded as a test failure here, so callers such as drop_tokens may ignore the result.
  testing::ProcessResult etcdctl(std::vector<std::string> args) {
    args.push_back("--user=root:" + std::string(kRootPassword));
    auto r = cluster_->Etcdctl(0, args);
    if (r.exit_code != 0) ADD_FAILURE() << "etcdctl: " << r.err;
    return r;
  }
  EtcdClient client(const std::string& user, const std::string& password) {
    EtcdClientOptions options;
    options.user = user;
    options.password = password;
    return EtcdClient(cluster_->endpoints(), options);
  }

  static constexpr const char* kRootPassword = "root-pw";
  std::unique_ptr<EtcdCluster> cluster_;
};

TEST_F(EtcdAuthTest, CallsNeedTheRightPasswordAndRights) {
  // The rows separate two refusals: a wrong password or unknown user is kUnauthenticated, while
  // reader logs in correctly but has no role and gets kPermissionDenied.
  struct Case {
    const char* user;
    const char* password;
    std::optional<ErrorKind> kind;  // none: the calls work
  } cases[] = {
      {"root", kRootPassword, std::nullopt},
      {"root", "not-the-password", ErrorKind::kUnauthenticated},
      {"nobody", "nobody-pw", ErrorKind::kUnauthenticated},
      {"reader", "reader-pw", ErrorKind::kPermissionDenied},
  };
  for (const auto& c : cases) {
    auto cl = client(c.user, c.password);
    auto put = cl.Put(callCtx(), "/a/k", c.user);
    auto range = cl.Range(callCtx(), "/a/k");
    if (!c.kind) {
      ASSERT_TRUE(put) << c.user << ": " << put.error().message();
      ASSERT_TRUE(range) << c.user << ": " << range.error().message();
      ASSERT_EQ(range->kvs.size(), 1u);
      EXPECT_EQ(range->kvs[0].value, c.user);
      continue;
    }
    // A call that worked gives a null pointer, which the ASSERT turns into a readable failure. Put
    // and range are checked separately, so one refusal cannot hide that the other call went
    // through.
    for (const Error* e : {put ? nullptr : &put.error(), range ? nullptr : &range.error()}) {
      ASSERT_NE(e, nullptr) << c.user << ": a call worked";
      EXPECT_EQ(e->kind(), *c.kind) << c.user << ": " << e->message();
      // The error text must not contain the password that was used, since such messages tend to
      // end up in logs.
      EXPECT_EQ(e->message().find(c.password), std::string::npos) << e->message();
    }
  }
}

TEST_F(EtcdAuthTest, RefusedTokenIsRenewedAndOnlyCallsSafeToRepeatAreSentAgain) {
  auto cl = client("root", kRootPassword);
  // Makes the client log in and hold a token, which the steps below then invalidate.
  ASSERT_TRUE(cl.Put(callCtx(), "/a/k", "1"));
  // Turning authentication off and on drops every token the member gave.
  auto drop_tokens = [&] {
    etcdctl({"auth", "disable"});
    etcdctl({"auth", "enable"});
  };
  drop_tokens();
  // The held token is refused now, yet the caller sees success: a read can be repeated, so the
  // client gets a new token and sends it again within the same call.
  auto range = cl.Range(callCtx(), "/a/k");
  ASSERT_TRUE(range) << range.error().message();
  ASSERT_EQ(range->kvs.size(), 1u);

  drop_tokens();
  // The same refusal on a put reaches the caller, because the client does not send a write a
  // second time by itself. The token is still renewed, so only this one call fails.
  auto refused = cl.Put(callCtx(), "/a/k", "2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kUnauthenticated) << refused.error().message();
  // The next call has the new token.
  auto put = cl.Put(callCtx(), "/a/k", "3");
  ASSERT_TRUE(put) << put.error().message();
  auto after = cl.Range(callCtx(), "/a/k");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->kvs.size(), 1u);
  EXPECT_EQ(after->kvs[0].value, "3");
  // Only "1" and "3" were stored. Had the refused "2" been sent again, the version would be 3.
  EXPECT_EQ(after->kvs[0].version, 2);
}

using testing::TestPKI;

TEST(EtcdTLSTest, MembersAreTrustedOnlyThroughTheirCAAndName) {
  if (!EtcdBinary() || !TestPKI::Available()) GTEST_SKIP() << "etcd or openssl missing";
  const TestPKI pki;
  EtcdClusterOptions options;
  options.cert_file = pki.cert("server");
  options.key_file = pki.key("server");
  options.client.ca_file = pki.cert("ca");
  EtcdCluster cluster(1, options);
  const std::string endpoint = cluster.endpoints()[0];
  ASSERT_EQ(endpoint.rfind("https://127.0.0.1:", 0), 0u) << endpoint;
  std::string by_name = endpoint;
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  struct Case {
    const char* name;
    std::string endpoint;
    std::string ca_file;
    bool works;
  } cases[] = {
      {"the members' CA", endpoint, pki.cert("ca"), true},
      {"the system's CAs", endpoint, "", false},
      {"a name the certificate does not hold", by_name, pki.cert("ca"), false},
  };
  for (const auto& c : cases) {
    EtcdClientOptions client_options;
    client_options.ca_file = c.ca_file;
    EtcdClient client({c.endpoint}, client_options);
    auto r = client.Range(callCtx(), "k");
    EXPECT_EQ(r.has_value(), c.works) << c.name << ": " << (r ? "" : r.error().message());
    if (!r) {
      // A failed TLS check counts as not reaching the member, so callers see the same kind as for
      // a dead one.
      EXPECT_EQ(r.error().kind(), ErrorKind::kUnavailable) << c.name;
    }
  }
}

TEST(EtcdTLSTest, MembersThatAskForAClientCertificateAnswerOnlyWithOne) {
  if (!EtcdBinary() || !TestPKI::Available()) GTEST_SKIP() << "etcd or openssl missing";
  const TestPKI pki;
  EtcdClusterOptions options;
  options.cert_file = pki.cert("server");
  options.key_file = pki.key("server");
  options.trusted_ca_file = pki.cert("ca");
  options.client_cert_auth = true;
  options.client.ca_file = pki.cert("ca");
  options.client.cert_file = pki.cert("client");
  options.client.key_file = pki.key("client");
  EtcdCluster cluster(1, options);
  struct Case {
    const char* name;
    bool with_cert;
  } cases[] = {{"with the client certificate", true}, {"without", false}};
  for (const auto& c : cases) {
    EtcdClientOptions client_options;
    // Both rows trust the members' CA, so the client certificate is the only difference between
    // them and the only possible cause of the second row's failure.
    client_options.ca_file = pki.cert("ca");
    if (c.with_cert) {
      client_options.cert_file = pki.cert("client");
      client_options.key_file = pki.key("client");
    }
    EtcdClient client(cluster.endpoints(), client_options);
    auto put = client.Put(callCtx(), "k", "v");
    // Only success or failure is compared, not the kind. With TLS 1.3 a server can refuse a
    // missing certificate after the client has finished its side of the handshake, so the error
    // may show up only once the request is under way.
    EXPECT_EQ(put.has_value(), c.with_cert) << c.name << ": " << (put ? "" : put.error().message());
  }
}

}  // namespace
}  // namespace keyferry::cluster
