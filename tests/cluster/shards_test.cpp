#include "cluster/shards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keyferry::cluster {
namespace {

TEST(ShardsTest, ShardOfIsFixedAndIgnoresCaseAndTheFinalDot) {
  // Members of different versions must agree: these values never change.
  struct Case {
    std::string zone;
    uint32_t shard;
  };
  const std::vector<Case> cases = {
      {"example.com.", 62}, {"example.com", 62}, {"EXAMPLE.Com.", 62},
      {"a.example.", 193},  {"A.EXAMPLE", 193},  {"xn--bcher-kva.example.", 51},
  };
  for (const auto& c : cases) EXPECT_EQ(ShardOf(c.zone), c.shard) << c.zone;
}

TEST(ShardsTest, RendezvousSharesAreFairAndDisjointAndCoverEveryShard) {
  const std::vector<std::string> members = {"dns-a", "dns-b", "dns-c"};
  ShardSet all{};
  for (const auto& m : members) {
    const ShardSet mine = SharesOf(m, members);
    // Far from a third would mean a broken score, not bad luck.
    EXPECT_GT(Count(mine), 60u) << m;
    EXPECT_LT(Count(mine), 110u) << m;
    for (uint32_t s = 0; s < kShards; ++s) {
      if (!mine[s]) continue;
      EXPECT_FALSE(all[s]) << "shard " << s << " owned twice";
      all[s] = true;
    }
  }
  EXPECT_EQ(Count(all), kShards);
  EXPECT_EQ(OwnerOf(7, members), "dns-b");
  // The order of the list does not matter.
  EXPECT_EQ(OwnerOf(7, {"dns-c", "dns-b", "dns-a"}), "dns-b");
  EXPECT_EQ(Count(SharesOf("dns-z", members)), 0u);
  EXPECT_EQ(OwnerOf(7, {}), "");
  EXPECT_EQ(Count(SharesOf("dns-a", {})), 0u);
}

TEST(ShardsTest, AJoinOrALeaveMovesOnlyThatMembersShare) {
  const std::vector<std::string> three = {"dns-a", "dns-b", "dns-c"};
  const std::vector<std::string> four = {"dns-a", "dns-b", "dns-c", "dns-d"};
  const std::vector<std::string> two = {"dns-a", "dns-c"};
  for (uint32_t s = 0; s < kShards; ++s) {
    const std::string before = OwnerOf(s, three);
    // A member joins: a shard either stays or goes to the newcomer.
    const std::string joined = OwnerOf(s, four);
    EXPECT_TRUE(joined == before || joined == "dns-d") << s;
    // A member leaves: only its shards move.
    const std::string left = OwnerOf(s, two);
    if (before != "dns-b") {
      EXPECT_EQ(left, before) << s;
    }
    // It comes back under the same id: the map is the one before it left.
    EXPECT_EQ(OwnerOf(s, {"dns-c", "dns-a", "dns-b"}), before) << s;
  }
  EXPECT_GT(Count(SharesOf("dns-d", four)), 0u);
}

TEST(ShardsTest, ShardNamesHaveThreeDigits) {
  EXPECT_EQ(ShardName(0), "000");
  EXPECT_EQ(ShardName(7), "007");
  EXPECT_EQ(ShardName(255), "255");
}

}  // namespace
}  // namespace keyferry::cluster
