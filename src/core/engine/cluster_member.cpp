/*
 * Ties the coordinator's shard ownership to the daemon's zone steps and its status store. Start
 * maps each zone to a shard by its canonical name; Taken then loads the state of shards gained and
 * opens them for steps, while Release and Dropped close them. BeginStep and EndStep count the
 * steps in flight, which holds back a Release. State changes leave through write, grouped by
 * shard. The mutex mu_ guards the shard and zone tables, which are used by both the coordinator's
 * callbacks and the steps.
 */
#include "core/engine/cluster_member.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/json.h"
#include "cluster/zone_states.h"
#include "config/config.h"
#include "logging/logging.h"

namespace keyferry::engine {
namespace {

cluster::CoordinatorOptions coordinatorOptions(const ClusterSettings& s) {
  cluster::CoordinatorOptions o;
  o.name = s.name;
  o.member = s.member;
  o.lease_ttl = s.lease_ttl;
  return o;
}

}  // namespace

// The coordinator receives *this as listener while mu_ and the tables, declared after it, are not
// yet built. It is started only in Start, when they exist.
ClusterMember::ClusterMember(ClusterSettings settings)
    : settings_(std::move(settings)),
      etcd_(settings_.endpoints, settings_.client),
      coordinator_(etcd_, coordinatorOptions(settings_), *this) {}

// The tables and mu_ are destroyed before coordinator_, so it is stopped while its callbacks can
// still use them.
ClusterMember::~ClusterMember() { Stop(); }

// The sink captures this member by pointer and must not be called once the member is gone.
status::Store::Sink ClusterMember::Sink() {
  return [this](const status::Store::Changes& changes) { return write(changes); };
}

// Called once, since zone ids are appended to the shards' lists. The names are kept as pointers
// and read again in Taken, so the strings must outlive this member's run.
void ClusterMember::Start(std::vector<Zone> zones, const Context& run) {
  {
    std::lock_guard lock(mu_);
    zones_ = std::move(zones);
    zone_shard_.resize(zones_.size());
    for (uint32_t id = 0; id < zones_.size(); ++id) {
      const std::string canonical = config::CanonicalZone(*zones_[id].name);
      const uint32_t shard = cluster::ShardOf(canonical);
      // Fits as long as cluster::kShards is at most 256.
      zone_shard_[id] = static_cast<uint8_t>(shard);
      shards_[shard].zones.push_back(id);
      // If two zones have the same canonical name, the first id stays in the map.
      by_canonical_.emplace(canonical, id);
    }
    run_ = run;
  }
  // Started last, so that its callbacks find the tables filled, and without mu_, which they take.
  coordinator_.Start();
}

void ClusterMember::Stop() { coordinator_.Stop(); }

// A returned context means the step was counted and needs one EndStep; nullopt counts nothing and
// must not be paired with one.
std::optional<Context> ClusterMember::BeginStep(uint32_t id) {
  std::lock_guard lock(mu_);
  // A step that comes due before the member starts has no shard yet.
  if (id >= zone_shard_.size()) return std::nullopt;
  Shard& shard = shards_[zone_shard_[id]];
  if (!shard.ready || !shard.ctx) return std::nullopt;
  ++shard.inflight;
  return *shard.ctx;
}

// With two steps in flight, the first end lowers the count to 1 and the second to 0, and only then
// is the coordinator poked to look again. forget leaves the count alone, so steps begun before a
// shard was lost are still counted down here.
void ClusterMember::EndStep(uint32_t id) {
  bool poke = false;
  {
    std::lock_guard lock(mu_);
    if (id >= zone_shard_.size()) return;
    Shard& shard = shards_[zone_shard_[id]];
    if (shard.inflight > 0) --shard.inflight;
    // A shard that should move waits for its last step.
    poke = shard.inflight == 0;
  }
  if (poke) coordinator_.Poke();
}

// With a TTL of 10 s the call gets 5 s and the margin is 1 s, so the lease must cover another 6 s.
// The context derives from step, so cancelling the shard's steps ends the call too.
std::optional<Context> ClusterMember::CallContext(const std::string& zone,
                                                  const Context& step) const {
  const Duration budget = settings_.lease_ttl / 2;
  const Duration margin = settings_.lease_ttl / 10;
  if (!coordinator_.MayAct(cluster::ShardOf(config::CanonicalZone(zone)), budget + margin)) {
    return std::nullopt;
  }
  return Context::WithTimeout(step, budget);
}

// False also for a shard that is held but whose state is not yet read, or that is being released.
bool ClusterMember::Owns(std::string_view zone) const {
  const uint32_t shard = cluster::ShardOf(config::CanonicalZone(zone));
  std::lock_guard lock(mu_);
  return shards_[shard].ready;
}

bool ClusterMember::LeaseValid() const { return coordinator_.LeaseCovers(Duration::zero()); }

Status ClusterMember::Trigger(const std::string& zone) {
  return coordinator_.Trigger(Context::WithTimeout(Context::Background(), std::chrono::seconds(1)),
                              config::CanonicalZone(zone));
}

cluster::ClusterView ClusterMember::View() const { return coordinator_.View(); }

// Written from one snapshot, so shards_owned agrees with the tokens listed.
std::string ClusterMember::ViewJSON() const {
  const cluster::ClusterView v = View();
  JsonWriter w(true);
  w.BeginObject();
  w.Key("cluster");
  w.String(settings_.name);
  w.Key("member");
  w.String(v.member);
  w.Key("lease_valid");
  w.Bool(v.lease_valid);
  w.Key("members");
  w.BeginArray();
  for (const auto& m : v.members) w.String(m);
  w.EndArray();
  w.Key("shards_by_member");
  w.BeginObject();
  for (const auto& [m, n] : v.shards_by_member) {
    w.Key(m);
    w.Uint(n);
  }
  w.EndObject();
  w.Key("shards_owned");
  w.Uint(v.owned.size());
  w.Key("tokens");
  w.BeginObject();
  for (const auto& [shard, token] : v.owned) {
    w.Key(cluster::ShardName(shard));
    w.Int(token);
  }
  w.EndObject();
  w.Key("takeovers");
  w.Uint(v.takeovers);
  w.Key("fenced");
  w.Uint(v.fenced);
  w.EndObject();
  return w.Take();
}

bool ClusterMember::ownsKey(uint32_t shard, const std::string& key) const {
  return cluster::ShardOf(config::CanonicalZone(key)) == shard;
}

// Returns the shards that could not be taken up; an empty list means all are ready. The read is
// made without mu_, so steps of other shards are not held up by etcd.
std::vector<uint32_t> ClusterMember::Taken(const std::vector<TakenShard>& shards) {
  // The zones' state as the last owners left it, before their first step:
  // one read for the shards a pass took.
  cluster::ShardSet taken{};
  for (const auto& t : shards) taken[t.shard] = true;
  auto loaded = cluster::LoadZones(
      etcd_,
      Context::WithTimeout(Context::Background(),
                           std::max<Duration>(settings_.lease_ttl / 2, std::chrono::seconds(1))),
      coordinator_.keys(), taken);
  if (!loaded) {
    logging::Default().Warn("cannot read the zones' state of the shards taken",
                            {{"shards", shards.size()}, {"error", loaded.error()}});
    // One read serves all the shards, so its failure leaves none of them ready.
    std::vector<uint32_t> all;
    for (const auto& t : shards) all.push_back(t.shard);
    return all;
  }
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    std::map<std::string, status::ZoneState> entries;
    for (auto& [canonical, state] : *loaded) {
      // A zone this member's configuration does not hold stays as it is.
      if (auto it = by_canonical_.find(canonical); it != by_canonical_.end()) {
        // etcd holds canonical names but the store is keyed by the names as configured, so the key
        // is translated back.
        entries.emplace(*zones_[it->second].name, std::move(state));
      }
    }
    if (store_ != nullptr) {
      // Done before ready is set, so that a zone's first step cannot start from state older than
      // what was loaded.
      store_->Replace(
          [&taken](const std::string& key) {
            return taken[cluster::ShardOf(config::CanonicalZone(key))];
          },
          std::move(entries));
    }
    for (const auto& t : shards) {
      Shard& s = shards_[t.shard];
      s.ready = true;
      // A fresh context for each ownership, as forget cancels and drops the previous one.
      s.ctx = Context::WithCancel(run_ ? *run_ : Context::Background());
      for (uint32_t id : s.zones) wakes.push_back(zones_[id].wake);
    }
  }
  logging::Default().Debug("shards taken up", {{"shards", shards.size()}, {"zones", wakes.size()}});
  // Called after mu_ is released: a wake that led straight to BeginStep would otherwise block on
  // it.
  for (const auto& w : wakes) w();
  share();
  return {};
}

void ClusterMember::share() {
  if (!on_share_) return;
  uint32_t shards = 0;
  size_t zones = 0;
  {
    std::lock_guard lock(mu_);
    for (const Shard& s : shards_) {
      if (!s.ready) continue;
      ++shards;
      zones += s.zones.size();
    }
  }
  on_share_(shards, zones);
}

// Entered and left with the lock held, but it is released around the store call, so other threads
// may change the tables in between. Clearing ready first keeps new steps out while running ones,
// which hold copies of the context, are cancelled.
void ClusterMember::forget(uint32_t shard, std::unique_lock<std::mutex>& lock) {
  Shard& s = shards_[shard];
  s.ready = false;
  if (s.ctx) s.ctx->Cancel();
  s.ctx.reset();
  lock.unlock();
  if (store_ != nullptr) {
    store_->Replace([this, shard](const std::string& key) { return ownsKey(shard, key); }, {});
  }
  lock.lock();
}

// Unlike Release, this neither waits for running steps nor saves: the shard is already lost. The
// inner scope ends before share, which locks mu_ itself.
void ClusterMember::Dropped(uint32_t shard) {
  {
    std::unique_lock lock(mu_);
    forget(shard, lock);
  }
  share();
}

bool ClusterMember::Release(uint32_t shard) {
  {
    std::lock_guard lock(mu_);
    Shard& s = shards_[shard];
    // A refusal leaves ready set, so steps may still begin until a later call finds none in
    // flight.
    if (s.inflight > 0) return false;
    // No step starts any more; what the last ones left is written while
    // the shard is still this member's.
    s.ready = false;
  }
  if (store_ != nullptr) {
    // Must come before forget, which empties the store of these zones. A failed save is logged and
    // does not stop the move.
    if (auto st = store_->Save(); !st) {
      logging::Default().Warn("state not written before the shard moves",
                              {{"shard", cluster::ShardName(shard)}, {"error", st.error()}});
    }
  }
  {
    std::unique_lock lock(mu_);
    forget(shard, lock);
  }
  share();
  return true;
}

void ClusterMember::Triggered(const std::string& zone) {
  std::function<void()> trigger;
  {
    std::lock_guard lock(mu_);
    auto it = by_canonical_.find(config::CanonicalZone(zone));
    if (it == by_canonical_.end()) return;
    // Copied under the lock and called after it, so the callback may use this member freely.
    trigger = zones_[it->second].trigger;
  }
  logging::Default().Debug("trigger from another member", {{"zone", zone}});
  trigger();
}

// Each shard is written by its own call with its own deadline, and one failure does not stop the
// rest. The deadline hangs on Background, so the end of the run does not cut a write short.
status::Store::SinkResult ClusterMember::write(const status::Store::Changes& changes) {
  std::map<uint32_t, std::vector<cluster::ZoneChange>> by_shard;
  std::map<uint32_t, std::vector<std::string>> keys_by_shard;
  for (const auto& [key, state] : changes) {
    const std::string canonical = config::CanonicalZone(key);
    const uint32_t shard = cluster::ShardOf(canonical);
    by_shard[shard].push_back({canonical, state});
    // Keeps the store's own spelling of the key, which retry must hand back, beside the canonical
    // one that is written.
    keys_by_shard[shard].push_back(key);
  }
  status::Store::SinkResult result;
  for (auto& [shard, list] : by_shard) {
    const auto ctx =
        Context::WithTimeout(Context::Background(),
                             std::max<Duration>(settings_.lease_ttl / 2, std::chrono::seconds(1)));
    auto st = cluster::WriteZones(coordinator_, ctx, shard, list);
    if (st) continue;
    // The first error is kept. If shard 3 times out and shard 7 fails its precondition, the status
    // is shard 3's and only shard 3's keys are retried.
    if (result.status) result.status = std::unexpected(st.error());
    // A shard no longer this member's (deposed, or released) keeps nothing
    // of what it did not write: its next owner reads what was written.
    if (st.error().kind() == ErrorKind::kFailedPrecondition) continue;
    for (auto& key : keys_by_shard[shard]) result.retry.push_back(std::move(key));
  }
  return result;
}

}  // namespace keyferry::engine
