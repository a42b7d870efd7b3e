// The floor of the one-thread-per-zone start: creating N threads with the
// runners' stack size (512 KiB, as the engine sets it) that block at once,
// as runners do when they wait their initial jitter. Only the creation is
// timed; the threads are released and joined outside the timing.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace keyferry::bench {
namespace {

constexpr size_t kRunnerStackSize = 512 * 1024;

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

void* WaitAtGate(void* arg) {
  auto* g = static_cast<Gate*>(arg);
  std::unique_lock lock(g->mu);
  g->cv.wait(lock, [g] { return g->open; });
  return nullptr;
}

void BM_SpawnBlockedThreads(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    Gate gate;
    std::vector<pthread_t> threads;
    threads.reserve(n);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kRunnerStackSize);
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; ++i) {
      pthread_t t;
      if (pthread_create(&t, &attr, WaitAtGate, &gate) != 0) {
        state.SkipWithError("pthread_create failed");
        break;
      }
      threads.push_back(t);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    pthread_attr_destroy(&attr);
    {
      std::lock_guard lock(gate.mu);
      gate.open = true;
    }
    gate.cv.notify_all();
    for (pthread_t t : threads) pthread_join(t, nullptr);
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SpawnBlockedThreads)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace keyferry::bench
