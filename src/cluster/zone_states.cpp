/*
 * Reads and writes per-zone state in etcd. Loading walks the whole zone key range, keeps the
 * wanted shards and decodes each value into a map. Writing reduces the changes to one per zone,
 * checks each against the shard and sends them in batches through the coordinator's fenced
 * transactions, stopping at the first error.
 */
#include "cluster/zone_states.h"

#include <algorithm>
#include <map>

namespace keyferry::cluster {
namespace {

constexpr int64_t kPageSize = 500;

}  // namespace

Result<std::map<std::string, status::ZoneState>> LoadZones(EtcdClient& etcd, const Context& ctx,
                                                           const Keys& keys,
                                                           const std::optional<ShardSet>& shards) {
  const std::string prefix = keys.Zones();
  auto all = etcd.RangeAll(ctx, prefix, PrefixEnd(prefix), kPageSize);
  if (!all) return WrapFail("reading the zones' state", all.error());
  std::map<std::string, status::ZoneState> out;
  for (const auto& kv : all->kvs) {
    std::string zone = kv.key.substr(prefix.size());
    // The shard is a hash of the name, so no key range can select it and the filter runs here.
    // Coming before the decode, it keeps a bad value in another shard from failing this load.
    if (shards && !(*shards)[ShardOf(zone)]) continue;
    auto state = status::DecodeZone(kv.value);
    if (!state) {
      return Failf(ErrorKind::kDataLoss, "the state of zone {} in etcd does not decode: {}", zone,
                   state.error().message());
    }
    out.emplace(std::move(zone), std::move(*state));
  }
  return out;
}

Status WriteZones(Coordinator& coordinator, const Context& ctx, uint32_t shard,
                  const std::vector<ZoneChange>& changes) {
  std::vector<TxnOp> ops;
  ops.reserve(std::min(changes.size(), kMaxTxnOps));
  auto flush = [&]() -> Status {
    if (ops.empty()) return Ok();
    auto txn = coordinator.Fenced(ctx, shard, ops);
    ops.clear();
    if (!txn) return std::unexpected(txn.error());
    return Ok();
  };
  // etcd refuses a transaction that names a key twice: of two changes of
  // one zone, the later stands.
  std::map<std::string, const ZoneChange*> last;
  for (const auto& change : changes) last[change.zone] = &change;
  for (const auto& [zone, change_ptr] : last) {
    const ZoneChange& change = *change_ptr;
    // The check runs zone by zone, so batches already flushed stay written when it or a later step
    // fails.
    if (ShardOf(change.zone) != shard) {
      return Failf(ErrorKind::kInvalidArgument, "zone {} is not of shard {}", change.zone,
                   ShardName(shard));
    }
    const std::string key = coordinator.keys().Zone(change.zone);
    if (!change.state) {
      ops.push_back(TxnOp::DeleteRange(key));
    } else {
      auto bytes = status::EncodeZone(*change.state);
      if (!bytes) return std::unexpected(bytes.error());
      ops.push_back(TxnOp::Put(key, std::move(*bytes)));
    }
    // 300 different zones go out as 128, 128 and 44, the last by the final flush.
    if (ops.size() == kMaxTxnOps) {
      if (auto st = flush(); !st) return st;
    }
  }
  return flush();
}

}  // namespace keyferry::cluster
