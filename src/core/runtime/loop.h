// One event loop of the runtime: a thread running an asio::io_context, and
// the zones assigned to it kept as data, each a number and a due time in a
// heap. When zones come due, the loop runs their steps as coroutines, at most
// a bounded number at once; a step's result is the zone's next wait.
//
// The loop knows nothing of what a step does: the engine hands it the
// zones' numbers, a function for each zone's first wait and the step.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"

namespace keyferry::runtime {

class Loop;

// Keeps its loop's stop waiting, as a step under way does, until it goes:
// for work that a step leaves running on the loop after it returns, which
// must end (on the run's cancellation) before the loop does. Taken and
// dropped on the loop's thread.
class LoopHold {
 public:
  LoopHold() = default;  // holds no loop
  LoopHold(LoopHold&& other) noexcept : loop_(std::exchange(other.loop_, nullptr)) {}
  LoopHold& operator=(LoopHold&& other) noexcept;
  LoopHold(const LoopHold&) = delete;
  LoopHold& operator=(const LoopHold&) = delete;
  ~LoopHold();

 private:
  friend class StepSlot;
  explicit LoopHold(Loop* loop);
  Loop* loop_ = nullptr;
};

// A step's place among the loop's steps under way. A step that goes on to
// wait for something other than the network (a plugin, a save) releases it
// early, so that zones of other groups never queue behind that wait.
class StepSlot {
 public:
  StepSlot(const StepSlot&) = delete;
  StepSlot& operator=(const StepSlot&) = delete;
  ~StepSlot() { Release(); }
  // Idempotent.
  void Release();
  // A hold on the step's loop, released or not.
  LoopHold Hold() const { return LoopHold(loop_); }

 private:
  friend class Loop;
  explicit StepSlot(Loop* loop) : loop_(loop) {}
  Loop* loop_;
  bool held_ = true;
};

struct LoopOptions {
  // Steps under way at once; zones due beyond that queue in due order.
  size_t max_active = 256;
  // Timer wake-ups are rounded up to this, so zones due close together are
  // taken in one wake-up; no zone runs before it is due.
  Duration tick = std::chrono::milliseconds(10);
};

class Loop {
 public:
  using ZoneID = uint32_t;
  // The wait before a zone's first step, called once per zone on the loop's
  // thread before any step runs.
  using FirstWait = std::function<Duration(ZoneID)>;
  // One step of the zone: the wait before its next one, or nothing when the
  // run is ending.
  using Step = std::function<asio::awaitable<std::optional<Duration>>(ZoneID, StepSlot&)>;

  // The clock and the functions outlive the loop.
  Loop(const Clock& clock, LoopOptions options = {});
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Stops the loop.
  ~Loop();

  asio::io_context& io() { return io_; }

  // Starts the loop's thread with the zones; returns once every zone has its
  // first due time.
  void Start(std::vector<ZoneID> zones, FirstWait first_wait, Step step);

  // Ends the loop: no step starts any more and no zone is scheduled again;
  // on_stop runs on the loop's thread (to cancel what steps wait for), then
  // the loop runs until every step under way has returned, and its thread is
  // joined. Idempotent; a loop never started just stops.
  void Stop(std::function<void()> on_stop = {});

  // Figures for tests and benchmarks, readable from any thread.
  size_t scheduled() const { return scheduled_.load(); }  // zones waiting in the heap
  size_t active() const { return active_count_.load(); }  // steps holding a slot
  uint64_t wakeups() const { return wakeups_.load(); }    // timer wake-ups that ran steps
  uint64_t steps() const { return steps_.load(); }        // steps finished

 private:
  friend class StepSlot;
  friend class LoopHold;
  struct Due {
    Clock::TimePoint at;
    ZoneID zone;
  };

  void schedule(ZoneID zone, Clock::TimePoint at);
  // Moves every zone due now to the queue of ready ones and starts steps.
  void takeDue();
  void startReady();
  void releaseSlot();
  void hold() { ++live_; }
  void unhold();
  // Sets the timer for the earliest due time unless it is set for it.
  void arm();
  asio::awaitable<void> runStep(ZoneID zone);
  void publish();
  // Ends the loop's run once it is stopping and no step is left.
  void finishIfDone();

  const Clock& clock_;
  const LoopOptions options_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;
  std::thread thread_;
  uint64_t watch_ = 0;
  FirstWait first_wait_;
  Step step_;

  // Loop thread only.
  std::vector<Due> heap_;     // min-heap on at
  std::deque<ZoneID> ready_;  // due, waiting for a slot
  size_t active_ = 0;         // slots held
  size_t live_ = 0;           // steps started or about to, not yet returned, and holds
  bool stopping_ = false;
  std::optional<Clock::TimePoint> armed_for_;

  std::atomic<size_t> scheduled_{0};
  std::atomic<size_t> active_count_{0};
  std::atomic<uint64_t> wakeups_{0};
  std::atomic<uint64_t> steps_{0};
};

}  // namespace keyferry::runtime
