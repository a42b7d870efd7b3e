// Which member of a cluster owns which zone: zones fall into a fixed number
// of shards by a hash of their name, and each shard goes to the live member
// that scores highest for it (rendezvous hashing). Both depend on names only,
// so every member computes the same map from the same member list, a member
// joining or leaving moves only its own share, and a member that comes back
// under the same id gets its former share back.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace keyferry::cluster {

inline constexpr uint32_t kShards = 256;

// The shard of a zone: the first byte of the SHA-256 of its name in lower
// case with a final dot ("Example.COM" and "example.com." are one zone). The
// value is part of what members agree on and must never change.
uint32_t ShardOf(std::string_view zone);

// The rendezvous score of a member for a shard: the first eight bytes of the
// SHA-256 of "<shard>/<member>", big-endian.
uint64_t Score(uint32_t shard, std::string_view member);

// The member that owns the shard among members (ids, in any order): the one
// with the highest score, the smaller id on a tie; empty when there is none.
std::string OwnerOf(uint32_t shard, const std::vector<std::string>& members);

// The shards the member owns among members (it need not be one of them:
// then none), as a bit per shard.
using ShardSet = std::array<bool, kShards>;
ShardSet SharesOf(std::string_view member, const std::vector<std::string>& members);

// How many shards the set holds.
uint32_t Count(const ShardSet& shards);

// The shard's key suffix: three digits, "007".
std::string ShardName(uint32_t shard);

}  // namespace keyferry::cluster
