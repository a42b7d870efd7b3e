/*
 * Shares out shards among members through etcd keys bound to each member's lease. Three threads
 * work on state guarded by mu_: one obtains and renews the lease, one mirrors the keys by list and
 * watch, and one takes or releases shards to match this member's share. A shard key's creation
 * revision is the token that guards writes. Ownership changes are queued in events_ and handed to
 * the listener under listener_mu_ without mu_. Where both locks are needed, listener_mu_ comes
 * first.
 */
#include "cluster/coordinator.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "logging/logging.h"

namespace keyferry::cluster {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kPageSize = 1000;

int64_t ttlSeconds(Duration ttl) {
  // Leases count whole seconds: 2500 ms becomes 2, and anything under a second is raised to 1.
  return std::max<int64_t>(1, duration_cast<seconds>(ttl).count());
}

// The condition that key was created at revision (0: that it does not exist).
Compare createdAt(const std::string& key, int64_t revision) {
  // etcd sets a key's creation revision when the key comes into being and keeps it through
  // overwrites. A key deleted and made again has a new one, so equality means the same holding,
  // not just the same name.
  Compare c;
  c.key = key;
  c.target = CompareTarget::kCreate;
  c.result = CompareResult::kEqual;
  c.number = revision;
  return c;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

Keys::Keys(std::string_view name) : prefix_(fmt::format("/keyferry/{}/", name)) {}

std::string Keys::Member(std::string_view member) const { return Members() + std::string(member); }
std::string Keys::Members() const { return prefix_ + "members/"; }
std::string Keys::Shard(uint32_t shard) const { return Shards() + ShardName(shard); }
std::string Keys::Shards() const { return prefix_ + "shards/"; }
std::string Keys::Trigger(std::string_view zone) const { return Triggers() + std::string(zone); }
std::string Keys::Triggers() const { return prefix_ + "triggers/"; }
std::string Keys::Zone(std::string_view zone) const { return Zones() + std::string(zone); }
std::string Keys::Zones() const { return prefix_ + "zones/"; }
// zones/ sorts after triggers/, so zone keys stay outside the range that is listed and watched.
std::string Keys::WatchEnd() const { return PrefixEnd(Triggers()); }

Coordinator::Coordinator(EtcdClient& etcd, CoordinatorOptions options, OwnershipListener& listener)
    : etcd_(etcd), options_(std::move(options)), keys_(options_.name), listener_(listener) {}

Coordinator::~Coordinator() { Stop(); }

void Coordinator::Start() {
  std::lock_guard lock(mu_);
  // A second Start does nothing, nor does one after Stop, because stopping_ is never cleared.
  if (keepalive_.joinable() || stopping_) return;
  keepalive_ = std::thread([this] { keepAliveLoop(); });
  watcher_ = std::thread([this] { watchLoop(); });
  reconciler_ = std::thread([this] { reconcileLoop(); });
}

// Ends the threads first and then gives up what is held, so that no thread can take a shard again
// in between. It must not be called from a listener callback on the reconciler thread, which would
// then wait for itself.
void Coordinator::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Sleeping threads wake through cv_, and calls to etcd end through ctx_; the joins below need
  // both.
  cv_.notify_all();
  ctx_.Cancel();
  for (auto* t : {&keepalive_, &watcher_, &reconciler_}) {
    if (t->joinable()) t->join();
  }
  // The zones were stopped before; what is left held goes with the lease,
  // which other members see at once instead of after its TTL.
  int64_t lease = 0;
  std::vector<uint32_t> held;
  {
    std::lock_guard lock(mu_);
    lease = std::exchange(lease_, 0);
    for (const auto& [shard, token] : owned_) held.push_back(shard);
    owned_.clear();
  }
  {
    std::lock_guard lock(listener_mu_);
    for (uint32_t shard : held) listener_.Dropped(shard);
  }
  if (lease != 0) {
    // ctx_ is cancelled by now, so the revoke gets a fresh context, limited to two seconds. If it
    // fails, the lease runs out by its TTL.
    const auto ctx = Context::WithTimeout(Context::Background(), seconds(2));
    if (auto st = etcd_.LeaseRevoke(ctx, lease); !st) {
      logging::Default().Warn("cluster lease not revoked", {{"error", st.error()}});
    }
  }
  if (!held.empty()) {
    logging::Default().Info("shards released", {{"count", held.size()}});
  }
}

void Coordinator::Poke() { wake(); }

void Coordinator::wake() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so the reconciler can't miss it between testing its condition and going to
    // sleep.
    dirty_ = true;
  }
  cv_.notify_all();
}

// False means that the coordinator is stopping. Other notifications on the shared cv_ don't
// shorten the sleep, since the condition looks at stopping_ alone.
bool Coordinator::sleepFor(Duration d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

std::optional<int64_t> Coordinator::Token(uint32_t shard) const {
  std::lock_guard lock(mu_);
  auto it = owned_.find(shard);
  // A shard may still be in owned_ after the lease's time has run out here, when another member
  // may already have it; the token is withheld from that moment.
  if (it == owned_.end() || SteadyClock::now() >= valid_until_) return std::nullopt;
  return it->second;
}

bool Coordinator::LeaseCovers(Duration needed) const {
  std::lock_guard lock(mu_);
  // The lease must outlast the whole action: with 8 s left, a need of 10 s is refused.
  return lease_ != 0 && SteadyClock::now() + needed < valid_until_;
}

bool Coordinator::MayAct(uint32_t shard, Duration needed) const {
  std::lock_guard lock(mu_);
  // Ownership and remaining time are read under one lock, so the answer describes a single moment.
  return lease_ != 0 && owned_.contains(shard) && SteadyClock::now() + needed < valid_until_;
}

ClusterView Coordinator::View() const {
  std::lock_guard lock(mu_);
  ClusterView v;
  v.member = options_.member;
  v.lease = lease_;
  v.lease_valid = lease_ != 0 && SteadyClock::now() < valid_until_;
  v.members.assign(members_.begin(), members_.end());
  v.owned = owned_;
  // Counted from the mirrored keys, so it covers other members too and can trail etcd by the
  // watch's delay.
  for (const auto& [shard, h] : holders_) ++v.shards_by_member[h.member];
  v.takeovers = takeovers_;
  v.fenced = fenced_;
  return v;
}

// ---- the lease --------------------------------------------------------------

Status Coordinator::join(const Context& ctx) {
  // Taken before the request, because etcd starts the TTL no earlier than that. Sent at 0 s and
  // answered at 2 s with a TTL of 10, the lease counts as valid until 10, not 12.
  const auto sent = SteadyClock::now();
  auto lease = etcd_.LeaseGrant(ctx, ttlSeconds(options_.lease_ttl));
  if (!lease) return std::unexpected(lease.error());
  const std::string key = keys_.Member(options_.member);
  // The member key is written only if it doesn't exist. After a crash, a restart under the same id
  // therefore waits until the old lease takes the old key away.
  const std::vector<Compare> absent = {createdAt(key, 0)};
  const std::vector<TxnOp> put = {TxnOp::Put(key, options_.member, lease->id)};
  const std::vector<TxnOp> read = {TxnOp::Range(key)};
  auto txn = etcd_.Txn(ctx, absent, put, read, Repeatable::kYes);
  if (!txn || !txn->succeeded) {
    // Whatever happened, this lease holds nothing: give it back.
    (void)etcd_.LeaseRevoke(ctx, lease->id);
    if (!txn) return std::unexpected(txn.error());
    return Failf(ErrorKind::kFailedPrecondition,
                 "member id \"{}\" is in use by another instance; waiting for its lease to end",
                 options_.member);
  }
  {
    std::lock_guard lock(mu_);
    lease_ = lease->id;
    valid_until_ = sent + seconds(lease->ttl);
    // Entered directly, without waiting for the watch to report the key.
    members_.insert(options_.member);
    dirty_ = true;
  }
  cv_.notify_all();
  logging::Default().Info("cluster joined",
                          {{"member", options_.member}, {"lease_ttl", seconds(lease->ttl)}});
  return {};
}

void Coordinator::keepAliveLoop() {
  // A third of the TTL leaves room for failed renewals before expiry: 9 s gives a renewal each 3
  // s. It is also the time limit of each call below.
  const Duration interval = std::max<Duration>(options_.lease_ttl / 3, milliseconds(200));
  Duration backoff = options_.retry;
  bool failing = false;  // logged the current spell of failures
  while (true) {
    int64_t lease = 0;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      lease = lease_;
    }
    if (lease == 0) {
      auto st = join(Context::WithTimeout(ctx_, interval));
      if (st) {
        failing = false;
        backoff = options_.retry;
        // The next turn picks up the new lease and sleeps one interval before its first renewal.
        continue;
      }
      if (ctx_.Cancelled()) return;
      if (!failing) logging::Default().Warn("cannot join the cluster", {{"error", st.error()}});
      failing = true;
      if (!sleepFor(backoff)) return;
      // With a retry of 1 s and an interval of 3 s the waits are 1, 2, 3 and 3 s.
      backoff = std::min<Duration>(backoff * 2, interval);
      continue;
    }
    if (!sleepFor(failing ? options_.retry : interval)) return;
    const auto sent = SteadyClock::now();
    auto ttl = etcd_.LeaseKeepAlive(Context::WithTimeout(ctx_, interval), lease);
    if (ctx_.Cancelled()) return;
    if (ttl) {
      {
        std::lock_guard lock(mu_);
        if (lease_ == lease) valid_until_ = sent + seconds(*ttl);
      }
      if (failing) logging::Default().Info("cluster lease renewed again");
      failing = false;
      continue;
    }
    // etcd says that the lease is gone, and its keys with it. Everything held is dropped, and with
    // lease_ at 0 the next turn joins anew.
    if (ttl.error().kind() == ErrorKind::kNotFound) {
      logging::Default().Warn("cluster lease lost", {{"error", ttl.error()}});
      {
        std::lock_guard lock(mu_);
        if (lease_ == lease) lease_ = 0;
      }
      dropAll("lease lost");
      failing = false;
      continue;
    }
    // Any other failure leaves the lease and the shards in place, but valid_until_ isn't moved on.
    // Unless a retry succeeds in time, Token, MayAct and Fenced begin to refuse by themselves.
    if (!failing) logging::Default().Warn("cluster lease not renewed", {{"error", ttl.error()}});
    failing = true;
  }
}

// ---- the watch --------------------------------------------------------------

Result<int64_t> Coordinator::list(const Context& ctx) {
  // Members, shards and triggers come in one read and are sorted into fresh containers without
  // mu_, which then replace the old ones in one step.
  auto all = etcd_.RangeAll(ctx, keys_.WatchBegin(), keys_.WatchEnd(), kPageSize);
  if (!all) return std::unexpected(all.error());
  std::set<std::string> members;
  std::map<uint32_t, Holder> holders;
  std::vector<std::string> triggers;
  for (const auto& kv : all->kvs) {
    if (startsWith(kv.key, keys_.Members())) {
      members.insert(kv.key.substr(keys_.Members().size()));
    } else if (startsWith(kv.key, keys_.Shards())) {
      const std::string name = kv.key.substr(keys_.Shards().size());
      uint32_t shard = 0;
      auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), shard);
      // The whole name must be a number below kShards: 12x stops the parser early and is passed
      // over.
      if (ec != std::errc() || end != name.data() + name.size() || shard >= kShards) continue;
      holders[shard] = Holder{kv.value, kv.lease, kv.create_revision};
    } else if (startsWith(kv.key, keys_.Triggers())) {
      triggers.push_back(kv.key.substr(keys_.Triggers().size()));
    }
  }
  {
    std::unique_lock lock(mu_);
    members_ = std::move(members);
    // A list read just before this member joined would lack it.
    if (lease_ != 0) members_.insert(options_.member);
    // A shard taken here after the list's revision is newer than the list.
    for (const auto& [shard, token] : owned_) {
      if (token > all->revision) holders[shard] = holders_[shard];
    }
    holders_ = std::move(holders);
    // A shard held here whose key is gone or is another's was lost meanwhile.
    std::vector<uint32_t> lost;
    for (const auto& [shard, token] : owned_) {
      auto h = holders_.find(shard);
      // Collected first and dropped afterwards, because dropLocked erases from the map being
      // walked.
      if (h == holders_.end() || h->second.create_revision != token) lost.push_back(shard);
    }
    for (uint32_t shard : lost) dropLocked(shard, "owner key changed", lock);
    for (auto& zone : triggers) pending_triggers_.insert(std::move(zone));
    dirty_ = true;
  }
  cv_.notify_all();
  // The watch starts one past this revision, so no change falls between the list and the watch.
  return all->revision;
}

// Applies one watched change to the mirrored state and wakes the reconciler; no listener is called
// from here.
void Coordinator::onEvent(const WatchEvent& ev) {
  std::unique_lock lock(mu_);
  const std::string& key = ev.kv.key;
  const bool put = ev.type == EventType::kPut;
  if (startsWith(key, keys_.Members())) {
    const std::string member = key.substr(keys_.Members().size());
    if (put) {
      members_.insert(member);
    } else if (member != options_.member || lease_ == 0) {
      // The deletion of this member's own key is ignored while it has a lease, as the event can
      // concern a key of an earlier lease.
      members_.erase(member);
    }
  } else if (startsWith(key, keys_.Shards())) {
    const std::string name = key.substr(keys_.Shards().size());
    uint32_t shard = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), shard);
    if (ec != std::errc() || end != name.data() + name.size() || shard >= kShards) return;
    // The watch can lag behind what this member did itself (a key it took
    // after the list the watch started from): an event older than the key
    // known here is about an earlier holder and changes nothing.
    auto known = holders_.find(shard);
    // With a known key created at 120, a late delete from revision 90 is ignored.
    if (known != holders_.end() && ev.kv.mod_revision < known->second.create_revision) return;
    if (put) {
      holders_[shard] = Holder{ev.kv.value, ev.kv.lease, ev.kv.create_revision};
    } else {
      holders_.erase(shard);
    }
    auto it = owned_.find(shard);
    // Overwriting a key keeps its creation revision, so such an event doesn't end ownership; a
    // deletion or a different revision does.
    if (it != owned_.end() && (!put || ev.kv.create_revision != it->second)) {
      dropLocked(shard, put ? "another member took the shard" : "owner key deleted", lock);
    }
  } else if (startsWith(key, keys_.Triggers())) {
    if (put) pending_triggers_.insert(key.substr(keys_.Triggers().size()));
  } else {
    return;
  }
  dirty_ = true;
  lock.unlock();
  cv_.notify_all();
}

void Coordinator::watchLoop() {
  bool failing = false;
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    // Starts each round with a full list, which also repairs whatever changed while no watch was
    // running.
    auto revision = list(Context::WithTimeout(ctx_, options_.lease_ttl));
    if (!revision) {
      if (ctx_.Cancelled()) return;
      if (!failing) {
        logging::Default().Warn("cannot list the cluster", {{"error", revision.error()}});
      }
      failing = true;
      if (!sleepFor(options_.retry)) return;
      continue;
    }
    failing = false;
    auto st = etcd_.Watch(ctx_, keys_.WatchBegin(), keys_.WatchEnd(), *revision + 1,
                          [this](const WatchEvent& ev) { onEvent(ev); });
    if (ctx_.Cancelled()) return;
    // Compacted away, cut, or the member went: list again and watch on.
    if (!st && st.error().kind() != ErrorKind::kOutOfRange) {
      logging::Default().Debug("cluster watch ended", {{"error", st.error()}});
      if (!sleepFor(options_.retry)) return;
    }
  }
}

// ---- ownership --------------------------------------------------------------

void Coordinator::dropLocked(uint32_t shard, std::string_view why,
                             std::unique_lock<std::mutex>& lock) {
  (void)lock;
  // The caller holds mu_ and must notify cv_ after releasing it. A shard not held is skipped, so
  // repeated drops queue just one event. The key in etcd is left alone.
  auto it = owned_.find(shard);
  if (it == owned_.end()) return;
  logging::Default().Warn(
      "shard lost",
      {{"shard", ShardName(shard)}, {"token", it->second}, {"reason", std::string(why)}});
  // The key known for the shard, when it is the one dropped, is gone or
  // another's: forgotten, so that it is never taken up again as this
  // member's.
  if (auto h = holders_.find(shard);
      h != holders_.end() && h->second.create_revision == it->second) {
    holders_.erase(h);
  }
  owned_.erase(it);
  ++fenced_;
  events_.push_back(Event{Event::kDropped, shard, 0, {}});
  dirty_ = true;
}

void Coordinator::dropAll(std::string_view why) {
  {
    std::unique_lock lock(mu_);
    std::vector<uint32_t> held;
    // Copied first, since each drop erases from owned_.
    for (const auto& [shard, token] : owned_) held.push_back(shard);
    for (uint32_t shard : held) dropLocked(shard, why, lock);
    dirty_ = true;
  }
  cv_.notify_all();
}

void Coordinator::deliver() {
  std::vector<Event> events;
  {
    std::lock_guard lock(mu_);
    // The queue is emptied under mu_, but the listener is called without it, so its callbacks may
    // ask for Token or MayAct without deadlock.
    events.swap(events_);
  }
  if (events.empty()) return;
  std::lock_guard lock(listener_mu_);
  std::vector<OwnershipListener::TakenShard> taken;
  // Takes in a row go out as one call, and any other event sends them first to keep the order:
  // taken 3, taken 5, dropped 3 becomes Taken with 3 and 5, then Dropped with 3.
  auto flush = [&] {
    if (taken.empty()) return;
    std::map<uint32_t, int64_t> tokens;
    for (const auto& t : taken) tokens[t.shard] = t.token;
    // Taken returns the shards it could not accept, by number only; the map supplies the token
    // each was taken with.
    for (uint32_t shard : listener_.Taken(taken)) giveBack(shard, tokens[shard]);
    taken.clear();
  };
  for (const auto& ev : events) {
    if (ev.kind == Event::kTaken) {
      taken.push_back({ev.shard, ev.token});
      continue;
    }
    flush();
    switch (ev.kind) {
      case Event::kTaken:
        break;
      case Event::kDropped:
        listener_.Dropped(ev.shard);
        break;
      case Event::kTriggered:
        listener_.Triggered(ev.zone);
        break;
    }
  }
  flush();
}

void Coordinator::giveBack(uint32_t shard, int64_t token) {
  {
    std::lock_guard lock(mu_);
    auto it = owned_.find(shard);
    if (it == owned_.end() || it->second != token) return;  // dropped meanwhile
    // Forgotten here before the key is deleted, so no fenced write starts once another member can
    // take it. The shard may still belong to this member's share, in which case a later pass tries
    // it again.
    owned_.erase(it);
    holders_.erase(shard);
  }
  // The delete applies only to the key of this holding, not to one made since.
  const std::vector<Compare> mine = {createdAt(keys_.Shard(shard), token)};
  const std::vector<TxnOp> del = {TxnOp::DeleteRange(keys_.Shard(shard))};
  if (auto txn = etcd_.Txn(callContext(), mine, del, {}, Repeatable::kYes); !txn) {
    logging::Default().Warn("shard key not deleted",
                            {{"shard", ShardName(shard)}, {"error", txn.error()}});
  }
  logging::Default().Warn("shard given back: its zones' state could not be read",
                          {{"shard", ShardName(shard)}});
}

void Coordinator::reconcileLoop() {
  while (true) {
    {
      std::unique_lock lock(mu_);
      // A pass runs at least each second even when nothing changes, which retries failed takes and
      // releases that the listener put off.
      cv_.wait_for(lock, seconds(1), [this] { return stopping_ || dirty_; });
      if (stopping_) return;
      // Cleared before the work, so a change that arrives during the pass causes another one.
      dirty_ = false;
    }
    // Earlier drops reach the listener before new takes; the call after reconcile hands over what
    // was queued late in the pass.
    deliver();
    reconcile();
    deliver();
  }
}

Context Coordinator::callContext() const {
  // Half the TTL, so 5 s of 10, and never under one second. As a child of ctx_ it also ends when
  // Stop cancels.
  return Context::WithTimeout(ctx_, std::max<Duration>(options_.lease_ttl / 2, seconds(1)));
}

// Plans under mu_ and then talks to etcd without it, so every later step checks again what may
// have changed. Orphaned keys go first, then takes, releases and answered triggers.
void Coordinator::reconcile() {
  std::vector<uint32_t> take;
  std::vector<std::pair<uint32_t, int64_t>> release;
  std::vector<std::pair<uint32_t, int64_t>> orphans;
  std::vector<std::string> triggers;
  int64_t lease = 0;
  {
    std::unique_lock lock(mu_);
    lease = lease_;
    if (lease == 0 || SteadyClock::now() >= valid_until_) return;
    std::vector<std::string> members(members_.begin(), members_.end());
    // The share is computed with this member included, even if the mirrored set lacks it for the
    // moment.
    if (!members_.contains(options_.member)) members.push_back(options_.member);
    const ShardSet mine = SharesOf(options_.member, members);
    for (uint32_t s = 0; s < kShards; ++s) {
      const auto owned = owned_.find(s);
      if (mine[s] && owned == owned_.end()) {
        auto h = holders_.find(s);
        if (h == holders_.end()) {
          // No holder is known, but that can be out of date; the transaction below decides.
          take.push_back(s);
        } else if (h->second.lease == lease) {
          // Created by an earlier attempt whose answer was lost.
          owned_[s] = h->second.create_revision;
          ++takeovers_;
          events_.push_back(Event{Event::kTaken, s, h->second.create_revision, {}});
        }
        // Otherwise another member still holds it: its deletion wakes us.
      } else if (!mine[s] && owned != owned_.end()) {
        release.emplace_back(s, owned->second);
      } else if (!mine[s]) {
        // A key of this lease that this member does not hold: a take whose
        // answer was lost (a timeout after etcd applied it). Nothing runs
        // under it; it goes.
        auto h = holders_.find(s);
        if (h != holders_.end() && h->second.lease == lease) {
          orphans.emplace_back(s, h->second.create_revision);
        }
      }
    }
    for (auto it = pending_triggers_.begin(); it != pending_triggers_.end();) {
      const uint32_t s = ShardOf(*it);
      if (owned_.contains(s)) {
        triggers.push_back(*it);
        it = pending_triggers_.erase(it);
      } else if (!holders_.contains(s)) {
        ++it;  // nobody owns it yet: kept for the next owner
      } else {
        it = pending_triggers_.erase(it);  // another member's to answer
      }
    }
    // Queued behind the takes found above, so the listener knows of a shard before it hears of a
    // trigger in it.
    for (const auto& zone : triggers) events_.push_back(Event{Event::kTriggered, 0, 0, zone});
  }

  for (const auto& [s, revision] : orphans) {
    // If the key was deleted and made again in the meantime, the revision differs and the new
    // holder's key stays.
    const std::vector<Compare> that = {createdAt(keys_.Shard(s), revision)};
    const std::vector<TxnOp> del = {TxnOp::DeleteRange(keys_.Shard(s))};
    (void)etcd_.Txn(callContext(), that, del, {}, Repeatable::kYes);
  }

  size_t taken = 0;
  for (uint32_t s : take) {
    if (ctx_.Cancelled()) break;
    const std::string key = keys_.Shard(s);
    // Of several members trying at once, one finds the key absent and creates it; the others read
    // the winner's key instead.
    const std::vector<Compare> absent = {createdAt(key, 0)};
    const std::vector<TxnOp> put = {TxnOp::Put(key, options_.member, lease)};
    const std::vector<TxnOp> read = {TxnOp::Range(key)};
    auto txn = etcd_.Txn(callContext(), absent, put, read, Repeatable::kYes);
    if (!txn) {
      logging::Default().Debug("shard not taken",
                               {{"shard", ShardName(s)}, {"error", txn.error()}});
      break;  // etcd is in trouble: the next pass tries again
    }
    std::lock_guard lock(mu_);
    if (txn->succeeded) {
      if (lease_ != lease) break;  // the lease went meanwhile: the key goes with it
      // The transaction's revision is the creation revision of the key it made, and so the token.
      owned_[s] = txn->revision;
      holders_[s] = Holder{options_.member, lease, txn->revision};
      ++takeovers_;
      ++taken;
      events_.push_back(Event{Event::kTaken, s, txn->revision, {}});
    } else if (!txn->responses.empty() && !txn->responses[0].range.kvs.empty()) {
      const auto& kv = txn->responses[0].range.kvs[0];
      // This can be this member's own key, if an earlier attempt was applied but its answer lost.
      // It carries the current lease, so the next pass adopts it.
      holders_[s] = Holder{kv.value, kv.lease, kv.create_revision};
    }
  }
  if (taken > 0) logging::Default().Info("shards taken", {{"count", taken}});
  // New shards start before the releases below, which may take a while.
  deliver();

  size_t released = 0;
  for (const auto& [s, token] : release) {
    if (ctx_.Cancelled()) break;
    bool idle = false;
    {
      std::lock_guard lock(listener_mu_);
      // Still ours? A drop may have come in between.
      if (!Token(s)) continue;
      // The listener may refuse while the shard is busy. It then stays owned with its key in
      // place, and a later pass asks again.
      idle = listener_.Release(s);
    }
    if (!idle) continue;
    {
      std::lock_guard lock(mu_);
      // Ends fenced writes here before the key is freed. The entry in holders_ stays until the
      // watch reports the deletion; if the delete fails, later passes find the key there as an
      // orphan of this lease and delete it again.
      owned_.erase(s);
    }
    ++released;
    const std::string key = keys_.Shard(s);
    const std::vector<Compare> mine = {createdAt(key, token)};
    const std::vector<TxnOp> del = {TxnOp::DeleteRange(key)};
    auto txn = etcd_.Txn(callContext(), mine, del, {}, Repeatable::kYes);
    if (!txn) {
      // The key goes with the lease at worst; the zones are stopped already.
      logging::Default().Warn("shard key not deleted",
                              {{"shard", ShardName(s)}, {"error", txn.error()}});
    } else if (!txn->succeeded) {
      logging::Default().Warn(
          "shard key not deleted",
          {{"shard", ShardName(s)}, {"token", token}, {"error", "no longer this member's"}});
    }
  }
  if (released > 0) logging::Default().Info("shards released", {{"count", released}});

  // Removed only after deliver above has passed the triggers on, so a pass cut short before that
  // leaves the keys in place.
  for (const auto& zone : triggers) {
    (void)etcd_.DeleteRange(callContext(), keys_.Trigger(zone));
  }
}

// ---- fenced writes ----------------------------------------------------------

Result<TxnResult> Coordinator::Fenced(const Context& ctx, uint32_t shard,
                                      const std::vector<TxnOp>& ops) {
  // Checks ownership and remaining time locally, then lets etcd decide: the operations apply
  // together, and only if the shard key still has this token as its creation revision.
  int64_t token = 0;
  {
    std::lock_guard lock(mu_);
    auto it = owned_.find(shard);
    if (it == owned_.end()) {
      return Failf(ErrorKind::kFailedPrecondition, "shard {} is not held by this member",
                   ShardName(shard));
    }
    if (SteadyClock::now() >= valid_until_) {
      return Failf(ErrorKind::kUnavailable,
                   "the cluster lease may have expired: no write for shard {}", ShardName(shard));
    }
    token = it->second;
  }
  // With token 120 and a key that another member created at 150, the comparison fails and nothing
  // is written.
  const std::vector<Compare> guard = {createdAt(keys_.Shard(shard), token)};
  auto txn = etcd_.Txn(ctx, guard, ops, {}, Repeatable::kYes);
  // The outcome is unknown here, as etcd may have applied the write before the answer was lost;
  // the shard is kept.
  if (!txn) return txn;
  if (!txn->succeeded) {
    {
      std::unique_lock lock(mu_);
      auto it = owned_.find(shard);
      // mu_ was free during the call, so the shard may have been dropped and taken again under a
      // newer token, which must survive.
      if (it != owned_.end() && it->second == token) dropLocked(shard, "guard failed", lock);
    }
    cv_.notify_all();
    return Failf(ErrorKind::kFailedPrecondition,
                 "shard {} is no longer this member's (token {}): write discarded",
                 ShardName(shard), token);
  }
  return txn;
}

// Records the request as a key that the shard's owner sees through its watch, so any member can
// call it. Repeated calls for a zone overwrite one key.
Status Coordinator::Trigger(const Context& ctx, const std::string& zone) {
  int64_t lease = 0;
  {
    std::lock_guard lock(mu_);
    lease = lease_;
  }
  if (lease == 0)
    return Fail("no cluster lease: the trigger is not recorded", ErrorKind::kUnavailable);
  // Bound to this member's lease, so a request nobody answered disappears when that lease ends.
  auto put = etcd_.Put(ctx, keys_.Trigger(zone), options_.member, lease);
  if (!put) return std::unexpected(put.error());
  return {};
}

}  // namespace keyferry::cluster
