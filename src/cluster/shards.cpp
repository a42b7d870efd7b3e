/*
 * Turns a zone name into a shard number and picks a shard's owner by scoring each listed member
 * and keeping the best, with no state held between calls.
 */
#include "cluster/shards.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace keyferry::cluster {
namespace {

// The array has room for the largest digest; SHA-256 fills the first 32 bytes and the rest stay
// zero.
std::array<unsigned char, EVP_MAX_MD_SIZE> sha256(std::string_view input) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md.data(), &len, EVP_sha256(), nullptr);
  return md;
}

}  // namespace

uint32_t ShardOf(std::string_view zone) {
  std::string name(zone);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name.empty() || name.back() != '.') name.push_back('.');
  // One byte already spans 0 to 255, so with 256 shards the modulo changes nothing; shards beyond
  // 256 would never get a zone.
  return sha256(name)[0] % kShards;
}

uint64_t Score(uint32_t shard, std::string_view member) {
  const auto md = sha256(fmt::format("{}/{}", shard, member));
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | md[i];
  return v;
}

std::string OwnerOf(uint32_t shard, const std::vector<std::string>& members) {
  const std::string* best = nullptr;
  uint64_t best_score = 0;
  for (const auto& m : members) {
    const uint64_t s = Score(shard, m);
    if (best == nullptr || s > best_score || (s == best_score && m < *best)) {
      best = &m;
      best_score = s;
    }
  }
  return best ? *best : std::string();
}

ShardSet SharesOf(std::string_view member, const std::vector<std::string>& members) {
  ShardSet out{};
  // With no members OwnerOf returns an empty string, which would equal an empty member name and
  // give it every shard.
  for (uint32_t s = 0; s < kShards; ++s) out[s] = !members.empty() && OwnerOf(s, members) == member;
  return out;
}

uint32_t Count(const ShardSet& shards) {
  return static_cast<uint32_t>(std::count(shards.begin(), shards.end(), true));
}

std::string ShardName(uint32_t shard) { return fmt::format("{:03}", shard); }

}  // namespace keyferry::cluster
