// Loading a configuration whose group takes its zones from a zones_file of
// 1,000,000 lines (z0000001.bench. ...), the whole of config::Load: the TOML
// file, the zone file read and checked line by line, and the validation that
// every zone is in one group only. The files are made once, in /dev/shm.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "config/config.h"

namespace keyferry::bench {
namespace {

struct Files {
  std::string dir, config;
  explicit Files(int64_t zones) {
    dir = fmt::format("/dev/shm/keyferry-config-bench-{}", getpid());
    std::filesystem::create_directories(dir);
    const std::string list = dir + "/zones.txt";
    std::FILE* f = std::fopen(list.c_str(), "w");
    for (int64_t i = 1; i <= zones; ++i) fmt::print(f, "z{:07}.bench.\n", i);
    std::fclose(f);
    config = dir + "/config.toml";
    f = std::fopen(config.c_str(), "w");
    fmt::print(f,
               "[group.bench]\nplugin = \"rfc2136\"\nzones_file = \"{}\"\n"
               "[group.bench.plugin_config]\nserver = \"127.0.0.1\"\n",
               list);
    std::fclose(f);
  }
  ~Files() { std::filesystem::remove_all(dir); }
};

void BM_LoadZonesFile(benchmark::State& state) {
  const Files files(state.range(0));
  for (auto _ : state) {
    auto cfg = config::Load(files.config, [](const std::string&) -> std::optional<std::string> {
      return std::nullopt;
    });
    if (!cfg) {
      state.SkipWithError(cfg.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(cfg->Groups.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadZonesFile)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace keyferry::bench
