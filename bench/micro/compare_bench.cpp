// CompareDS on sets of 1,000 records: aligned (the usual case: both lists
// empty) and disjoint (everything to add and to remove).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dns/compare.h"

namespace keyferry::bench {
namespace {

std::string RandomHex(std::mt19937_64& rng, size_t bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<uint8_t>(rng());
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

struct Sets {
  std::vector<dns::DSRecord> current;
  std::vector<model::KeyRecord> desired;
};

// n DS records served by the parent and n desired records built from CDS and
// CDNSKEY (SHA-256 digests, ECDSA P-256 keys). Aligned: the same keys, the
// desired digests in lower case as decoded; otherwise other digests.
Sets MakeSets(size_t n, bool aligned) {
  std::mt19937_64 rng(42);
  Sets s;
  for (size_t i = 0; i < n; ++i) {
    dns::DSRecord ds;
    ds.Hdr.Name = "example.com.";
    ds.KeyTag = static_cast<uint16_t>(i);
    ds.Algorithm = 13;
    ds.DigestType = 2;
    ds.Digest = RandomHex(rng, 32);
    model::KeyRecord k;
    k.Tag = ds.KeyTag;
    k.Algorithm = 13;
    k.DigestType = 2;
    k.Digest = aligned ? ds.Digest : RandomHex(rng, 32);
    k.Flags = 257;
    k.Protocol = 3;
    k.PublicKey = std::string(88, 'A');
    s.current.push_back(std::move(ds));
    s.desired.push_back(std::move(k));
  }
  return s;
}

void BM_CompareDS(benchmark::State& state, bool aligned) {
  const Sets s = MakeSets(static_cast<size_t>(state.range(0)), aligned);
  for (auto _ : state) {
    auto delta = dns::CompareDS(s.current, s.desired);
    benchmark::DoNotOptimize(delta);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK_CAPTURE(BM_CompareDS, aligned, true)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_CompareDS, disjoint, false)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace keyferry::bench
