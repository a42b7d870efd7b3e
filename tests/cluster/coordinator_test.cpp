// Members of a cluster against real etcd on loopback: the split of shards,
// joins and leaves, releases that wait for idle shards, fencing, triggers.
#include "cluster/coordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/zone_states.h"
#include "support/etcd_cluster.h"

namespace keyferry::cluster {
namespace {

using namespace std::chrono_literals;
using testing::EtcdBinary;
using testing::EtcdCluster;

Context callCtx() { return Context::WithTimeout(Context::Background(), 5s); }

// Waits until pred holds, polling; false after the limit.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// What an engine would do with ownership, written down.
class Recorder : public OwnershipListener {
 public:
  std::vector<uint32_t> Taken(const std::vector<TakenShard>& shards) override {
    std::lock_guard lock(mu_);
    std::vector<uint32_t> refused;
    for (const auto& [shard, token] : shards) {
      if (refuse_ > 0) {
        --refuse_;
        refused_.push_back(token);
        refused.push_back(shard);
        continue;
      }
      EXPECT_FALSE(held_.contains(shard)) << "shard " << shard << " taken twice";
      held_[shard] = token;
    }
    return refused;
  }
  void Dropped(uint32_t shard) override {
    std::lock_guard lock(mu_);
    EXPECT_TRUE(held_.contains(shard)) << "shard " << shard << " dropped, never taken";
    held_.erase(shard);
    dropped_.push_back(shard);
  }
  bool Release(uint32_t shard) override {
    std::lock_guard lock(mu_);
    if (busy_) return false;
    EXPECT_TRUE(held_.contains(shard)) << "shard " << shard << " released, never taken";
    held_.erase(shard);
    released_.push_back(shard);
    return true;
  }
  void Triggered(const std::string& zone) override {
    std::lock_guard lock(mu_);
    triggered_.push_back(zone);
  }

  // The next n shards taken are not taken up.
  void Refuse(int n) {
    std::lock_guard lock(mu_);
    refuse_ = n;
  }
  std::vector<int64_t> Refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }
  void SetBusy(bool busy) {
    std::lock_guard lock(mu_);
    busy_ = busy;
  }
  std::map<uint32_t, int64_t> Held() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  std::vector<uint32_t> Released() const {
    std::lock_guard lock(mu_);
    return released_;
  }
  std::vector<uint32_t> Dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  std::vector<std::string> Triggers() const {
    std::lock_guard lock(mu_);
    return triggered_;
  }
  // Whether the shards held are exactly those of the set.
  bool Holds(const ShardSet& want) const {
    std::lock_guard lock(mu_);
    if (held_.size() != Count(want)) return false;
    for (const auto& [shard, token] : held_) {
      if (!want[shard]) return false;
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, int64_t> held_;
  std::vector<uint32_t> released_;
  std::vector<uint32_t> dropped_;
  std::vector<std::string> triggered_;
  bool busy_ = false;
  int refuse_ = 0;
  std::vector<int64_t> refused_;
};

// One member: its own client, listener and coordinator.
struct Node {
  Node(const std::vector<std::string>& endpoints, const std::string& id, Duration ttl = 2s)
      : etcd(endpoints),
        coordinator(
            etcd,
            CoordinatorOptions{.name = "test", .member = id, .lease_ttl = ttl, .retry = 100ms},
            recorder) {}
  EtcdClient etcd;
  Recorder recorder;
  Coordinator coordinator;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EtcdBinary()) GTEST_SKIP() << "etcd is not installed (Debian package etcd-server)";
  }
  void start(int etcd_members) {
    etcd_ = std::make_unique<EtcdCluster>(etcd_members);
    client_ = std::make_unique<EtcdClient>(etcd_->endpoints());
  }
  Node& add(const std::string& id) {
    nodes_[id] = std::make_unique<Node>(etcd_->endpoints(), id);
    nodes_[id]->coordinator.Start();
    return *nodes_[id];
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& [id, node] : nodes_) out.push_back(id);
    return out;
  }
  // Every member holds exactly its rendezvous share of the members there are.
  bool settled() {
    const auto members = ids();
    for (const auto& [id, node] : nodes_) {
      if (!node->recorder.Holds(SharesOf(id, members))) return false;
    }
    return true;
  }
  // What each member holds against what it should, for a failure's message.
  std::string describe() {
    std::string out;
    const auto members = ids();
    const auto keys = ownerKeys();
    for (const auto& [id, node] : nodes_) {
      const ShardSet want = SharesOf(id, members);
      const auto held = node->recorder.Held();
      out += id + ": holds " + std::to_string(held.size()) + ", should hold " +
             std::to_string(Count(want)) + ";";
      int shown = 0;
      for (uint32_t s = 0; s < kShards && shown < 5; ++s) {
        if (want[s] == held.contains(s)) continue;
        ++shown;
        auto k = keys.find(s);
        out += " shard " + std::to_string(s) + (want[s] ? " missing" : " extra") + " (key: " +
               (k == keys.end() ? std::string("none")
                                : k->second.first + "@" + std::to_string(k->second.second)) +
               ")";
      }
      out += "\n";
    }
    return out;
  }
  // The shards' owner keys in etcd: shard -> (owner, create revision).
  std::map<uint32_t, std::pair<std::string, int64_t>> ownerKeys() {
    std::map<uint32_t, std::pair<std::string, int64_t>> out;
    const Keys keys("test");
    auto r = client_->Range(callCtx(), keys.Shards(), PrefixEnd(keys.Shards()));
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return out;
    for (const auto& kv : r->kvs) {
      out[std::stoul(kv.key.substr(keys.Shards().size()))] = {kv.value, kv.create_revision};
    }
    return out;
  }

  std::unique_ptr<EtcdCluster> etcd_;
  std::unique_ptr<EtcdClient> client_;
  std::map<std::string, std::unique_ptr<Node>> nodes_;
};

TEST_F(CoordinatorTest, MembersSplitEveryShardAndTheirTokensAreTheOwnerKeys) {
  start(3);
  for (const char* id : {"dns-a", "dns-b", "dns-c"}) add(id);
  ASSERT_TRUE(eventually([&] { return settled(); })) << describe();

  const auto keys = ownerKeys();
  ASSERT_EQ(keys.size(), kShards);
  for (const auto& [id, node] : nodes_) {
    for (const auto& [shard, token] : node->recorder.Held()) {
      EXPECT_EQ(keys.at(shard).first, id) << shard;
      EXPECT_EQ(keys.at(shard).second, token) << shard;
      EXPECT_EQ(node->coordinator.Token(shard), token) << shard;
      EXPECT_TRUE(node->coordinator.MayAct(shard, 0s));
      EXPECT_FALSE(node->coordinator.MayAct(shard, 1h)) << "the lease lasts 2 s";
    }
    const ClusterView view = node->coordinator.View();
    EXPECT_TRUE(view.lease_valid);
    EXPECT_EQ(view.members, ids());
    EXPECT_EQ(view.owned.size(), Count(SharesOf(id, ids())));
    EXPECT_EQ(view.shards_by_member.at(id), view.owned.size());
  }
}

TEST_F(CoordinatorTest, AJoinMovesOnlyTheNewcomersShareAndALeaveHandsBackOnlyItsOwn) {
  start(1);
  for (const char* id : {"dns-a", "dns-b", "dns-c"}) add(id);
  ASSERT_TRUE(eventually([&] { return settled(); })) << describe();
  const auto before = ownerKeys();
  // Members that started apart released shards to each other while they
  // settled; what counts is what moves from here.
  std::map<std::string, size_t> released_before;
  for (const auto& [id, node] : nodes_) released_before[id] = node->recorder.Released().size();

  add("dns-d");
  ASSERT_TRUE(eventually([&] { return settled(); })) << describe();
  const auto joined = ownerKeys();
  const ShardSet newcomer = SharesOf("dns-d", ids());
  for (uint32_t s = 0; s < kShards; ++s) {
    if (newcomer[s]) {
      EXPECT_EQ(joined.at(s).first, "dns-d") << s;
    } else {
      // Not moved: the same key, so the same token.
      EXPECT_EQ(joined.at(s), before.at(s)) << s;
    }
  }
  size_t released = 0;
  for (const auto& [id, node] : nodes_) {
    const auto all = node->recorder.Released();
    for (size_t i = released_before[id]; i < all.size(); ++i) {
      EXPECT_TRUE(newcomer[all[i]]) << id << " released " << all[i];
      ++released;
    }
    EXPECT_TRUE(node->recorder.Dropped().empty()) << id;
  }
  EXPECT_EQ(released, Count(newcomer));

  // A member that stops gives its shards back at once (its lease revoked),
  // and only those move.
  nodes_.at("dns-b")->coordinator.Stop();
  nodes_.erase("dns-b");
  ASSERT_TRUE(eventually([&] { return settled(); }, 5s)) << describe();
  const auto left = ownerKeys();
  for (uint32_t s = 0; s < kShards; ++s) {
    if (joined.at(s).first != "dns-b") {
      EXPECT_EQ(left.at(s), joined.at(s)) << s;
    }
  }
}

TEST_F(CoordinatorTest, AShardMovesOnlyOnceItsOwnerSaysNothingIsInFlight) {
  start(1);
  Node& a = add("dns-a");
  ASSERT_TRUE(eventually([&] { return settled(); })) << describe();
  a.recorder.SetBusy(true);
  add("dns-b");
  const ShardSet to_b = SharesOf("dns-b", ids());
  // dns-a keeps asking, and keeps its shards meanwhile.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(a.recorder.Held().size(), kShards);
  EXPECT_TRUE(nodes_.at("dns-b")->recorder.Held().empty());
  for (uint32_t s = 0; s < kShards; ++s) {
    if (to_b[s]) {
      EXPECT_TRUE(a.coordinator.Token(s).has_value()) << s;
    }
  }

  a.recorder.SetBusy(false);
  a.coordinator.Poke();
  ASSERT_TRUE(eventually([&] { return settled(); })) << describe();
  for (uint32_t s = 0; s < kShards; ++s) {
    EXPECT_EQ(a.coordinator.Token(s).has_value(), !to_b[s]) << s;
  }
}

TEST_F(CoordinatorTest, ARevokedLeaseDeposesTheMemberAndItsWritesAreRefused) {
  start(1);
  Node& a = add("dns-a");
  ASSERT_TRUE(eventually([&] { return settled(); })) << describe();
  const auto held = a.recorder.Held();
  const uint32_t shard = ShardOf("example.com.");
  const int64_t token = held.at(shard);
  const Keys keys("test");

  auto ok = a.coordinator.Fenced(callCtx(), shard, {TxnOp::Put(keys.Zone("example.com."), "1")});
  ASSERT_TRUE(ok) << ok.error().message();

  // Another member's deed, or etcd's: the lease is gone, and every key with it.
  auto revoked = client_->LeaseRevoke(callCtx(), a.coordinator.View().lease);
  ASSERT_TRUE(revoked) << revoked.error().message();
  auto refused =
      a.coordinator.Fenced(callCtx(), shard, {TxnOp::Put(keys.Zone("example.com."), "2")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kFailedPrecondition) << refused.error().message();
  auto value = client_->Range(callCtx(), keys.Zone("example.com."));
  ASSERT_TRUE(value) << value.error().message();
  ASSERT_EQ(value->kvs.size(), 1u);
  EXPECT_EQ(value->kvs[0].value, "1") << "a write after the lease went landed";

  // Each shard was dropped once; the member joins again under a new lease
  // and takes them back under new tokens.
  ASSERT_TRUE(eventually([&] { return a.recorder.Dropped().size() == kShards; }));
  ASSERT_TRUE(eventually([&] { return settled(); })) << describe();
  const int64_t again = a.recorder.Held().at(shard);
  EXPECT_GT(again, token);
  EXPECT_GE(a.coordinator.View().fenced, kShards);
  auto later = a.coordinator.Fenced(callCtx(), shard, {TxnOp::Put(keys.Zone("example.com."), "3")});
  EXPECT_TRUE(later) << later.error().message();
}

TEST_F(CoordinatorTest, AStaleTokenFailsTheGuard) {
  // The owner key recreated behind the member's back (as after a takeover it
  // has not heard of yet): the guard fails and the write is discarded.
  start(1);
  Node& a = add("dns-a");
  ASSERT_TRUE(eventually([&] { return settled(); })) << describe();
  const uint32_t shard = 9;
  const Keys keys("test");
  // Deleted, then created by "dns-x" (should the member take it back in
  // between, again: the key it knows must not be the one that stays).
  bool recreated = false;
  for (int i = 0; i < 10 && !recreated; ++i) {
    ASSERT_TRUE(client_->DeleteRange(callCtx(), keys.Shard(shard)));
    Compare absent;
    absent.key = keys.Shard(shard);
    auto t = client_->Txn(callCtx(), {absent}, {TxnOp::Put(keys.Shard(shard), "dns-x")}, {});
    ASSERT_TRUE(t) << t.error().message();
    recreated = t->succeeded;
  }
  ASSERT_TRUE(recreated);
  auto w = a.coordinator.Fenced(callCtx(), shard, {TxnOp::Put(keys.Zone("z.example."), "1")});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), ErrorKind::kFailedPrecondition);
  auto value = client_->Range(callCtx(), keys.Zone("z.example."));
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->kvs.empty());
  EXPECT_FALSE(a.coordinator.Token(shard));
  ASSERT_TRUE(eventually([&] { return !a.recorder.Dropped().empty(); }));
  for (uint32_t s : a.recorder.Dropped()) EXPECT_EQ(s, shard);
  EXPECT_FALSE(a.coordinator.Token(shard)) << "the key is dns-x's now";
}

TEST_F(CoordinatorTest, AShardNotTakenUpIsGivenBackAndTakenAgainLater) {
  start(1);
  Node a(etcd_->endpoints(), "dns-a");
  a.recorder.Refuse(3);
  a.coordinator.Start();
  ASSERT_TRUE(eventually([&] { return a.recorder.Held().size() == kShards; }));
  const auto refused = a.recorder.Refused();
  ASSERT_EQ(refused.size(), 3u);
  // Each was deleted and created again: its token now is a later one.
  const auto keys = ownerKeys();
  for (const auto& [shard, token] : a.recorder.Held()) {
    EXPECT_EQ(keys.at(shard).second, token) << shard;
  }
  for (int64_t token : refused) {
    for (const auto& [shard, key] : keys) EXPECT_NE(key.second, token) << shard;
  }
  a.coordinator.Stop();
}

TEST_F(CoordinatorTest, WithoutQuorumAMemberStopsActingOnceItsLeaseMayHaveEndedAndGoesOnAfter) {
  start(3);
  Node& a = add("dns-a");
  ASSERT_TRUE(eventually([&] { return settled(); })) << describe();
  const uint32_t shard = ShardOf("example.com.");
  const Keys keys("test");
  ASSERT_TRUE(a.coordinator.Fenced(callCtx(), shard, {TxnOp::Put(keys.Zone("example.com."), "1")}));

  // Two of three members gone: no keepalive can succeed.
  etcd_->Pause(1);
  etcd_->Pause(2);
  ASSERT_TRUE(eventually([&] { return !a.coordinator.LeaseCovers(0s); }, 5s))
      << "the lease was still counted valid after its TTL without a renewal";
  EXPECT_FALSE(a.coordinator.MayAct(shard, 0s));
  EXPECT_FALSE(a.coordinator.Token(shard).has_value());
  auto refused =
      a.coordinator.Fenced(callCtx(), shard, {TxnOp::Put(keys.Zone("example.com."), "2")});
  EXPECT_FALSE(refused);

  // Quorum back: the member holds every shard again, under its old lease
  // or a new one, and acts again.
  etcd_->Resume(1);
  etcd_->Resume(2);
  ASSERT_TRUE(eventually([&] { return a.coordinator.LeaseCovers(0s) && settled(); }, 30s))
      << describe();
  auto again = a.coordinator.Fenced(callCtx(), shard, {TxnOp::Put(keys.Zone("example.com."), "3")});
  ASSERT_TRUE(again) << again.error().message();
  auto value = client_->Range(callCtx(), keys.Zone("example.com."));
  ASSERT_TRUE(value) << value.error().message();
  ASSERT_EQ(value->kvs.size(), 1u);
  EXPECT_EQ(value->kvs[0].value, "3");
  EXPECT_EQ(value->kvs[0].version, 2) << "the write refused without quorum landed later";
}

TEST_F(CoordinatorTest, ATriggerReachesTheZonesOwnerOnly) {
  start(1);
  Node& a = add("dns-a");
  Node& b = add("dns-b");
  ASSERT_TRUE(eventually([&] { return settled(); })) << describe();
  // A zone of dns-b's.
  std::string zone;
  for (int i = 0; zone.empty(); ++i) {
    std::string z = "z" + std::to_string(i) + ".example.";
    if (OwnerOf(ShardOf(z), ids()) == "dns-b") zone = z;
  }
  ASSERT_TRUE(a.coordinator.Trigger(callCtx(), zone));
  ASSERT_TRUE(eventually([&] { return b.recorder.Triggers().size() == 1; }, 5s));
  EXPECT_EQ(b.recorder.Triggers()[0], zone);
  EXPECT_TRUE(a.recorder.Triggers().empty());
  // Answered, the trigger is gone; a second one is heard again.
  const Keys keys("test");
  ASSERT_TRUE(eventually([&] {
    auto r = client_->Range(callCtx(), keys.Trigger(zone));
    return r && r->kvs.empty();
  }));
  ASSERT_TRUE(a.coordinator.Trigger(callCtx(), zone));
  EXPECT_TRUE(eventually([&] { return b.recorder.Triggers().size() == 2; }, 5s));
}

TEST_F(CoordinatorTest, ChangesAfterACompactionAreStillSeen) {
  start(1);
  Node& a = add("dns-a");
  ASSERT_TRUE(eventually([&] { return settled(); })) << describe();
  auto head = client_->Range(callCtx(), "x");
  ASSERT_TRUE(head);
  ASSERT_TRUE(client_->Compact(callCtx(), head->revision));
  add("dns-b");
  ASSERT_TRUE(eventually([&] { return settled(); })) << describe();
  EXPECT_FALSE(a.recorder.Released().empty());
}

TEST_F(CoordinatorTest, ASecondInstanceUnderTheSameIdWaitsForTheFirstToGo) {
  start(1);
  Node& first = add("dns-a");
  ASSERT_TRUE(eventually([&] { return settled(); })) << describe();
  Node twin(etcd_->endpoints(), "dns-a");
  twin.coordinator.Start();
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(twin.recorder.Held().empty());
  EXPECT_FALSE(twin.coordinator.View().lease_valid);
  EXPECT_EQ(first.recorder.Held().size(), kShards);

  first.coordinator.Stop();
  EXPECT_TRUE(eventually([&] { return twin.recorder.Held().size() == kShards; }));
  twin.coordinator.Stop();
}

TEST_F(CoordinatorTest, ZoneStatesAreWrittenUnderTheFenceInBoundedTransactionsAndReadByShard) {
  start(1);
  Node& a = add("dns-a");
  ASSERT_TRUE(eventually([&] { return settled(); }));
  const uint32_t shard = ShardOf("example.com.");
  ShardSet only{};
  only[shard] = true;
  // More zones of the shard than one transaction may hold, and one of
  // another shard that must not be read with them.
  std::vector<ZoneChange> changes;
  std::vector<std::string> other;
  for (int i = 0; changes.size() < 300 || other.empty(); ++i) {
    const std::string zone = "z" + std::to_string(i) + ".example.";
    if (ShardOf(zone) != shard) {
      if (other.empty()) other.push_back(zone);
      continue;
    }
    if (changes.size() >= 300) continue;
    status::ZoneState st;
    st.InProgress = true;
    st.Group = "main";
    st.Plugin = "ovh-v1";
    st.Raw = ValueMap{{"task_id", Value(std::to_string(i))}};
    st.UpdatedAt = Timestamp{.unix_seconds = 1700000000 + i};
    changes.push_back({zone, st});
  }
  // A second change of a zone in the same batch: the later one stands.
  status::ZoneState done;
  done.Group = "main";
  done.UpdatedAt = Timestamp{.unix_seconds = 1800000000};
  changes.push_back({changes[0].zone, done});
  auto wrote = WriteZones(a.coordinator, callCtx(), shard, changes);
  ASSERT_TRUE(wrote) << wrote.error().message();

  status::ZoneState theirs;
  theirs.Group = "main";
  ASSERT_TRUE(
      client_->Put(callCtx(), a.coordinator.keys().Zone(other[0]), *status::EncodeZone(theirs)));
  auto loaded = LoadZones(*client_, callCtx(), a.coordinator.keys(), only);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 300u);
  EXPECT_EQ(loaded->at(changes[0].zone), done);
  for (size_t i = 1; i < 300; ++i) EXPECT_EQ(loaded->at(changes[i].zone), *changes[i].state);
  auto everything = LoadZones(*client_, callCtx(), a.coordinator.keys());
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->size(), 301u);

  // A zone of another shard is refused before anything is sent.
  auto wrong = WriteZones(a.coordinator, callCtx(), shard, {{other[0], std::nullopt}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::kInvalidArgument);

  // Removals, then a deposed member whose write is discarded.
  std::vector<ZoneChange> removals;
  for (size_t i = 0; i < 200; ++i) removals.push_back({changes[i].zone, std::nullopt});
  ASSERT_TRUE(WriteZones(a.coordinator, callCtx(), shard, removals));
  ASSERT_TRUE(client_->LeaseRevoke(callCtx(), a.coordinator.View().lease));
  auto late = WriteZones(a.coordinator, callCtx(), shard, {{changes[250].zone, std::nullopt}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::kFailedPrecondition) << late.error().message();
  loaded = LoadZones(*client_, callCtx(), a.coordinator.keys(), only);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 100u);
  EXPECT_TRUE(loaded->contains(changes[250].zone)) << "a deposed member's write landed";

  // A value that is not a zone's state is an error that names the zone.
  ASSERT_TRUE(client_->Put(callCtx(), a.coordinator.keys().Zone(changes[260].zone), "{not json"));
  auto bad = LoadZones(*client_, callCtx(), a.coordinator.keys(), only);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kDataLoss);
  EXPECT_NE(bad.error().message().find(changes[260].zone), std::string::npos)
      << bad.error().message();
}

}  // namespace
}  // namespace keyferry::cluster
