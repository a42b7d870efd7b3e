// Log line rendering: the most frequent record of a pass, one with an error
// text that needs quoting, the whole Log call (render, lock, sink) from one
// and from two threads, and the same through the daemon's BatchWriter.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <memory>
#include <string_view>

#include "alloc_count.h"
#include "base/error.h"
#include "logging/batch_writer.h"
#include "logging/logging.h"

namespace keyferry::bench {
namespace {

using logging::Attr;
using logging::Level;

void BM_RenderLine_Aligned(benchmark::State& state) {
  const std::vector<Attr> bound = {{"group", "bench"}, {"zone", "z00001.bench."}};
  for (auto _ : state) {
    auto line = logging::RenderLine(Level::kInfo, "zone is aligned, no changes needed", bound, {});
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_RenderLine_Aligned);

void BM_RenderLine_Error(benchmark::State& state) {
  const std::vector<Attr> bound = {{"group", "bench"}, {"zone", "z00001.bench."}};
  const Error err("querying CDNSKEY: 192.0.2.53:53: rcode SERVFAIL");
  for (auto _ : state) {
    auto line =
        logging::RenderLine(Level::kError, "failed to fetch zone keys", bound, {{"error", err}});
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_RenderLine_Error);

// The whole record through a logger whose sink drops the line.
void BM_LoggerInfo(benchmark::State& state) {
  static const logging::Logger base(
      Level::kInfo, [](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
  const logging::Logger log = base.With({{"group", "bench"}, {"zone", "z00001.bench."}});
  const uint64_t before = ThreadAllocations();
  for (auto _ : state) log.Info("zone is aligned, no changes needed");
  state.counters["allocs_per_line"] =
      static_cast<double>(ThreadAllocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LoggerInfo)->Threads(1)->Threads(2);

// The whole record through a BatchWriter on /dev/null: render, append, and
// the writer thread's write(2) calls competing for the processors.
void BM_LoggerInfoBatched(benchmark::State& state) {
  static const logging::Logger base(Level::kInfo, std::make_shared<logging::BatchWriter>(
                                                      ::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  const logging::Logger log = base.With({{"group", "bench"}, {"zone", "z00001.bench."}});
  for (auto _ : state) log.Info("zone is aligned, no changes needed");
  log.Flush();
}
BENCHMARK(BM_LoggerInfoBatched)->Threads(1)->Threads(2)->Threads(4);

}  // namespace
}  // namespace keyferry::bench
