// Key tag of a CDNSKEY record (RFC 4034 Appendix B) for the usual key sizes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "dns/wire.h"

namespace keyferry::bench {
namespace {

void BM_KeyTag(benchmark::State& state, uint8_t algorithm) {
  std::vector<uint8_t> key(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 131 + 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(dns::KeyTag(257, 3, algorithm, key));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ECDSA P-256 (64-byte key), Ed25519 (32), RSA-2048 (260 with its exponent).
BENCHMARK_CAPTURE(BM_KeyTag, ecdsap256, uint8_t{13})->Arg(64);
BENCHMARK_CAPTURE(BM_KeyTag, ed25519, uint8_t{15})->Arg(32);
BENCHMARK_CAPTURE(BM_KeyTag, rsasha256, uint8_t{8})->Arg(260);

// The CDNSKEY path: base64 text of a P-256 key decoded, then the tag.
void BM_KeyTagFromBase64(benchmark::State& state) {
  std::vector<uint8_t> key(64);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 131 + 7);
  const std::string text = dns::Base64Encode(key);
  for (auto _ : state) {
    auto bytes = dns::Base64Decode(text);
    benchmark::DoNotOptimize(dns::KeyTag(257, 3, 13, *bytes));
  }
}
BENCHMARK(BM_KeyTagFromBase64);

}  // namespace
}  // namespace keyferry::bench
