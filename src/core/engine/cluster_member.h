// A daemon's part in a cluster of daemons that share their zones through
// etcd: it steps only the zones of the shards it owns, reads their state from
// etcd before their first step, writes it back under the shard's fencing
// token, bounds each plugin call to what its lease surely covers, and hands
// NOTIFY triggers for zones it does not own to their owner.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "cluster/coordinator.h"
#include "cluster/etcd_client.h"
#include "cluster/shards.h"
#include "status/status.h"

namespace keyferry::engine {

// What a daemon needs to take part in a cluster.
struct ClusterSettings {
  std::vector<std::string> endpoints;
  std::string name;
  std::string member;
  Duration lease_ttl = std::chrono::seconds(10);
  cluster::EtcdClientOptions client;  // authentication, TLS, attempt timeout
};

class ClusterMember final : public cluster::OwnershipListener {
 public:
  // A zone of the run: its name as configured, and how to bring its step
  // forward (from any thread): when its shard is taken, and when a NOTIFY
  // for it came to another member.
  struct Zone {
    const std::string* name;
    std::function<void()> wake;
    std::function<void()> trigger;
  };

  explicit ClusterMember(ClusterSettings settings);
  ~ClusterMember() override;
  ClusterMember(const ClusterMember&) = delete;
  ClusterMember& operator=(const ClusterMember&) = delete;

  // The store of the run's zones, written through the sink this member
  // gives (Sink()). Set before Start; outlives the member's run.
  status::Store::Sink Sink();
  void AttachStore(status::Store* store) { store_ = store; }

  // Hears this member's share whenever it changes: the shards whose zones
  // it checks, and how many zones they hold. Called on the coordinator's
  // thread. Set before Start.
  using ShareListener = std::function<void(uint32_t shards, size_t zones)>;
  void OnShare(ShareListener listener) { on_share_ = std::move(listener); }

  // Joins the cluster with the run's zones (numbered by their index);
  // steps run under contexts derived from run. Returns at once.
  void Start(std::vector<Zone> zones, const Context& run);
  // Leaves the cluster: the lease is revoked, so that the other members
  // take the shards over at once. The zones' steps have ended before.
  void Stop();

  // Begins a step of zone id when its shard is this member's and its state
  // is read: the context the step runs under, cancelled when the shard goes.
  // Every step begun is ended with EndStep.
  std::optional<Context> BeginStep(uint32_t id);
  void EndStep(uint32_t id);
  // The context of a plugin call for the zone: bounded to half the lease's
  // TTL, and only while the lease surely covers that and a margin.
  std::optional<Context> CallContext(const std::string& zone, const Context& step) const;

  // Whether the zone's shard is this member's now.
  bool Owns(std::string_view zone) const;
  // Whether the member holds a lease that has surely not expired.
  bool LeaseValid() const;
  // Records a trigger for the zone's owner.
  Status Trigger(const std::string& zone);

  cluster::ClusterView View() const;
  // The view as the /cluster endpoint shows it: the member, its lease, the
  // live members, each holder's count of shards, this member's shards with
  // their tokens, its takeovers and the shards it lost.
  std::string ViewJSON() const;
  const ClusterSettings& settings() const { return settings_; }

  // OwnershipListener.
  std::vector<uint32_t> Taken(const std::vector<TakenShard>& shards) override;
  void Dropped(uint32_t shard) override;
  bool Release(uint32_t shard) override;
  void Triggered(const std::string& zone) override;

 private:
  struct Shard {
    bool ready = false;  // owned, and its zones' state read
    std::optional<Context> ctx;
    uint32_t inflight = 0;
    std::vector<uint32_t> zones;
  };

  // Tells the share listener what is ready now.
  void share();
  // Empties the store of the shard's zones and cancels its steps.
  void forget(uint32_t shard, std::unique_lock<std::mutex>& lock);
  status::Store::SinkResult write(const status::Store::Changes& changes);
  bool ownsKey(uint32_t shard, const std::string& key) const;

  const ClusterSettings settings_;
  cluster::EtcdClient etcd_;
  cluster::Coordinator coordinator_;
  status::Store* store_ = nullptr;

  mutable std::mutex mu_;
  std::array<Shard, cluster::kShards> shards_;
  std::vector<Zone> zones_;
  std::vector<uint8_t> zone_shard_;               // by zone id
  std::map<std::string, uint32_t> by_canonical_;  // canonical name -> zone id
  std::optional<Context> run_;
  ShareListener on_share_;
};

}  // namespace keyferry::engine
