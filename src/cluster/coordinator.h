// One member of a cluster of daemons that share their zones through etcd.
//
// The member holds one lease, kept alive well inside its TTL, and its member
// key lives under it. It watches the member keys and the shards' owner keys;
// from the live members it computes the shards it should own (rendezvous
// hashing, see shards.h) and takes each with a transaction that creates the
// shard's owner key under its lease only if the key does not exist. The owner
// key's create revision is the shard's fencing token: every write the member
// makes for the shard's zones is a transaction guarded by it, and a guard that
// fails means the member was deposed. A shard that should move to another
// member is released (its owner key deleted under the same guard) once the
// engine says nothing of it is in flight.
//
// Keys, under /keyferry/<name>/:
//   members/<member>   the member's own record, under its lease
//   shards/<NNN>       the shard's owner (a member id), under the owner's lease
//   triggers/<zone>    a check of the zone asked for by a member that does not
//                      own it, under that member's lease
//   zones/<zone>       the zone's state, written by its owner under the fence
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cluster/etcd_client.h"
#include "cluster/shards.h"

namespace keyferry::cluster {

// The keys of one cluster.
class Keys {
 public:
  explicit Keys(std::string_view name);
  const std::string& prefix() const { return prefix_; }
  std::string Member(std::string_view member) const;
  std::string Members() const;  // the prefix of every member key
  std::string Shard(uint32_t shard) const;
  std::string Shards() const;
  std::string Trigger(std::string_view zone) const;
  std::string Triggers() const;
  std::string Zone(std::string_view zone) const;
  std::string Zones() const;
  // The range the coordinator watches: members, shards and triggers, but
  // not the zones' state.
  std::string WatchBegin() const { return Members(); }
  std::string WatchEnd() const;

 private:
  std::string prefix_;
};

// What the coordinator tells the engine, from its reconciliation thread (and
// from Stop), one call at a time and in the order things happened.
class OwnershipListener {
 public:
  virtual ~OwnershipListener() = default;
  // The shards are this member's under their tokens from now on: their
  // zones' state is read from etcd before their first step (the shards a
  // pass takes come together, so that it is read once). Returns those the
  // member cannot take up now (that state could not be read): they are given
  // back and taken again on a later pass.
  struct TakenShard {
    uint32_t shard = 0;
    int64_t token = 0;
  };
  virtual std::vector<uint32_t> Taken(const std::vector<TakenShard>& shards) = 0;
  // The shard is no longer this member's (deposed, or the lease was lost):
  // its zones stop at once and their steps under way are cancelled.
  virtual void Dropped(uint32_t shard) = 0;
  // The shard should move to another member. Returns true when nothing of it
  // is in flight, having stopped its zones; false to be asked again later
  // (the engine calls Coordinator::Poke when a step ends).
  virtual bool Release(uint32_t shard) = 0;
  // A member that does not own the zone received a NOTIFY for it.
  virtual void Triggered(const std::string& zone) = 0;
};

struct CoordinatorOptions {
  std::string name;    // the cluster's name, in its key prefix
  std::string member;  // this member's id
  Duration lease_ttl = std::chrono::seconds(10);
  // How long to wait between retries while etcd cannot be reached.
  Duration retry = std::chrono::milliseconds(500);
};

// A member's view of the cluster, for the /cluster endpoint and the metrics.
struct ClusterView {
  std::string member;
  bool lease_valid = false;
  int64_t lease = 0;
  std::vector<std::string> members;                  // live, sorted
  std::map<uint32_t, int64_t> owned;                 // shard -> token
  std::map<std::string, uint32_t> shards_by_member;  // owner key holders
  uint64_t takeovers = 0;                            // shards taken since start
  uint64_t fenced = 0;  // shards lost to a failed guard or another owner
};

class Coordinator {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // The client and the listener outlive the coordinator.
  Coordinator(EtcdClient& etcd, CoordinatorOptions options, OwnershipListener& listener);
  ~Coordinator();  // Stop()
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Starts the threads: the lease's keepalive, the watch and the
  // reconciliation. Returns at once; while etcd cannot be reached they retry
  // with backoff and log it.
  void Start();
  // Releases every shard whose zones are idle (the others are dropped),
  // revokes the lease so that other members take over at once, and joins
  // the threads. Idempotent.
  void Stop();

  // Asks for a reconciliation soon (a step ended: a release may now go).
  void Poke();

  // The shard's token while this member holds it and its lease is valid.
  std::optional<int64_t> Token(uint32_t shard) const;
  // Whether the lease is sure to stay valid for at least `needed` more:
  // counted from when the last successful keepalive was sent.
  bool LeaseCovers(Duration needed) const;
  // Whether the member may act for the shard for `needed` more: it holds the
  // shard and its lease covers that.
  bool MayAct(uint32_t shard, Duration needed) const;

  // A transaction guarded by the shard's token: ops run only while the
  // shard's owner key is still the one this member created. A failed guard
  // drops the shard (Dropped, a WARN record) and returns an error of kind
  // kFailedPrecondition; so does a shard not held. At most kMaxTxnOps ops.
  Result<TxnResult> Fenced(const Context& ctx, uint32_t shard, const std::vector<TxnOp>& ops);

  // Records a trigger for a zone this member does not own.
  Status Trigger(const Context& ctx, const std::string& zone);

  ClusterView View() const;
  const Keys& keys() const { return keys_; }
  const CoordinatorOptions& options() const { return options_; }

 private:
  struct Holder {
    std::string member;
    int64_t lease = 0;
    int64_t create_revision = 0;
  };
  // What the listener is to hear, in the order it happened.
  struct Event {
    enum Kind { kTaken, kDropped, kTriggered } kind;
    uint32_t shard = 0;
    int64_t token = 0;
    std::string zone;
  };

  void keepAliveLoop();
  void watchLoop();
  void reconcileLoop();
  // Grants a lease and creates the member key under it.
  Status join(const Context& ctx);
  // Lists members, shards and triggers into the view; returns the revision.
  Result<int64_t> list(const Context& ctx);
  void onEvent(const WatchEvent& ev);
  // Takes the shards this member should own and nobody holds, releases
  // those it should no longer own once idle.
  void reconcile();
  // The bound of one etcd call of the coordinator's own.
  Context callContext() const;
  // Forgets every shard held (the lease is gone): Dropped for each.
  void dropAll(std::string_view why);
  // Forgets the shard and queues Dropped; mu_ is held.
  void dropLocked(uint32_t shard, std::string_view why, std::unique_lock<std::mutex>& lock);
  // Hands the queued events to the listener, on the reconciliation thread.
  void deliver();
  // Deletes the owner key of a shard taken but not taken up, under its
  // token; a later pass takes it again.
  void giveBack(uint32_t shard, int64_t token);
  void wake();
  bool sleepFor(Duration d);

  EtcdClient& etcd_;
  const CoordinatorOptions options_;
  const Keys keys_;
  OwnershipListener& listener_;
  // Serialises the listener's calls.
  std::mutex listener_mu_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool dirty_ = true;  // a reconciliation is due
  // Guarded by mu_.
  int64_t lease_ = 0;
  SteadyClock::time_point valid_until_{};
  std::set<std::string> members_;
  std::map<uint32_t, Holder> holders_;  // owner keys as last seen
  std::map<uint32_t, int64_t> owned_;   // shards held: token
  uint64_t takeovers_ = 0;
  uint64_t fenced_ = 0;
  std::vector<Event> events_;
  std::set<std::string> pending_triggers_;  // zones asked for, not yet handed on

  Context ctx_ = Context::WithCancel(Context::Background());
  std::thread keepalive_;
  std::thread watcher_;
  std::thread reconciler_;
};

}  // namespace keyferry::cluster
