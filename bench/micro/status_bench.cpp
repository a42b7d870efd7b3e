// The status file's Save with 10,000 zone states. Save holds the store's
// lock, so every runner that touches the store waits this long.
//
// Save writes the file, fsyncs it, renames it and fsyncs the directory. It
// is measured in a directory on disk (KEYFERRY_BENCH_DISK_DIR, default
// /var/tmp) and on tmpfs (KEYFERRY_BENCH_TMPFS_DIR, default /dev/shm), where
// fsync costs nothing: the difference is the price of durability. Encoding
// alone is measured apart.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "status/status.h"

namespace keyferry::bench {
namespace {

std::string ZoneKey(int64_t i) { return fmt::format("z{:05}.bench.", i); }

status::ZoneState InProgressState(int64_t i) {
  status::ZoneState st;
  st.InProgress = true;
  st.Group = "bench";
  st.Plugin = "ovh-v1";
  st.Raw = ValueMap{{"task_id", Value(std::to_string(100000000 + i))}};
  return st;
}

std::string DirFromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

void BM_StoreSave(benchmark::State& state, const char* env, const char* fallback, bool want_tmpfs) {
  const std::string base = DirFromEnv(env, fallback);
  struct statfs fs {};
  if (statfs(base.c_str(), &fs) != 0) {
    state.SkipWithError(fmt::format("{} cannot be used", base).c_str());
    return;
  }
  const bool tmpfs = fs.f_type == TMPFS_MAGIC;
  if (tmpfs != want_tmpfs) {
    state.SkipWithError(fmt::format("{} is {}tmpfs", base, tmpfs ? "" : "not ").c_str());
    return;
  }
  const std::string dir = fmt::format("{}/keyferry-bench-status-{}", base, getpid());
  status::Store store(dir + "/status.json");
  for (int64_t i = 0; i < state.range(0); ++i) store.Set(ZoneKey(i), InProgressState(i));
  for (auto _ : state) {
    if (auto st = store.Save(); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  std::error_code ec;
  state.counters["file_bytes"] =
      static_cast<double>(std::filesystem::file_size(dir + "/status.json", ec));
  state.SetLabel(base);
  std::filesystem::remove_all(dir, ec);
}

BENCHMARK_CAPTURE(BM_StoreSave, disk, "KEYFERRY_BENCH_DISK_DIR", "/var/tmp", false)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_StoreSave, tmpfs, "KEYFERRY_BENCH_TMPFS_DIR", "/dev/shm", true)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_EncodeFile(benchmark::State& state) {
  status::File f;
  for (int64_t i = 0; i < state.range(0); ++i) f.Zones[ZoneKey(i)] = InProgressState(i);
  for (auto _ : state) {
    auto bytes = status::EncodeFile(f);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeFile)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace keyferry::bench
