// Pings for the service manager's watchdog that come from the event loops
// themselves: each loop beats on a timer of its own, and a ping goes out only
// once every loop has beaten since the last ping. A loop that hangs (a step
// that blocks its thread, a handler that never returns) stops its beats, and
// with them the pings.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/duration.h"

namespace keyferry::engine {

class Watchdog {
 public:
  // Every loop beats at once and then every `every` of real time; ping runs
  // on the thread of the loop whose beat completes a round.
  Watchdog(Duration every, std::function<void()> ping);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // The loops' threads have ended, or every beat was stopped on its loop;
  // the io_contexts outlive the watchdog.
  ~Watchdog() = default;

  // Starts one beat on each io_context, through its queue: the beat runs on
  // the loop's thread like any of its handlers. Called once.
  void Start(const std::vector<asio::io_context*>& loops);
  // Ends the beats of loop i for good. Called on that loop's thread (so a
  // beat never runs beside it), or once the thread has ended.
  void StopBeat(size_t i);

  // Figures for tests, readable from any thread.
  uint64_t beats(size_t i) const { return loops_[i]->beats.load(); }
  uint64_t pings() const { return pings_.load(); }

 private:
  struct LoopBeat {
    explicit LoopBeat(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;  // the loop's thread only
    bool stopped = false;      // the loop's thread only
    std::atomic<uint64_t> beats{0};
  };

  void arm(size_t i);
  void beat(size_t i);

  const Duration every_;
  const std::function<void()> ping_;
  std::vector<std::unique_ptr<LoopBeat>> loops_;  // fixed by Start
  std::mutex mu_;
  std::vector<bool> beaten_;  // guarded by mu_: the loops that beat since the last ping
  size_t beaten_count_ = 0;   // guarded by mu_
  std::atomic<uint64_t> pings_{0};
};

}  // namespace keyferry::engine
