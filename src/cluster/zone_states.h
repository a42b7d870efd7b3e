// The zones' state where a cluster keeps it: one etcd key per zone,
// /keyferry/<name>/zones/<zone>, holding the zone's entry as a status file
// would. Only the shard's owner writes it, under the shard's fencing token.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cluster/coordinator.h"
#include "cluster/etcd_client.h"
#include "status/status.h"

namespace keyferry::cluster {

// One zone's new state, or its removal.
struct ZoneChange {
  std::string zone;
  std::optional<status::ZoneState> state;  // none: the key is deleted
};

// The state of every zone stored for the cluster, or only of the zones of
// some shards, read in pages at one revision. A value that does not decode
// is an error that names the zone: its owner must not go on without it.
Result<std::map<std::string, status::ZoneState>> LoadZones(
    EtcdClient& etcd, const Context& ctx, const Keys& keys,
    const std::optional<ShardSet>& shards = std::nullopt);

// Writes the changes of zones of one shard, each transaction guarded by the
// shard's token and holding at most kMaxTxnOps of them. A failed guard
// stops at that transaction: what it and the later ones held is discarded
// (the coordinator has dropped the shard), and the error says so.
Status WriteZones(Coordinator& coordinator, const Context& ctx, uint32_t shard,
                  const std::vector<ZoneChange>& changes);

}  // namespace keyferry::cluster
