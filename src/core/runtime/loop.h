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
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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
  // A slot of no loop, for a step run on its own (a test, a tool).
  static StepSlot Detached(bool triggered = false) { return StepSlot(nullptr, triggered); }
  // Idempotent.
  void Release();
  // Whether the step answers a trigger (Loop::Trigger) rather than the
  // zone's own due time.
  bool triggered() const { return triggered_; }
  // A hold on the step's loop, released or not.
  LoopHold Hold() const { return LoopHold(loop_); }

 private:
  friend class Loop;
  StepSlot(Loop* loop, bool triggered) : loop_(loop), triggered_(triggered) {}
  Loop* loop_;
  bool triggered_;
  bool held_ = true;
};

struct LoopOptions {
  // Steps under way at once; zones due beyond that queue in due order.
  size_t max_active = 256;
  // Timer wake-ups are rounded up to this, so zones due close together are
  // taken in one wake-up; no zone runs before it is due.
  Duration tick = std::chrono::milliseconds(10);
  // The least time between the starts of two steps that answer triggers of
  // one zone; a trigger sooner than that waits for it.
  Duration trigger_min_interval = std::chrono::seconds(5);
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
  // Start in two halves, so that several loops take their zones at once:
  // Begin starts the thread, Started waits until every zone has its first
  // due time. first_wait runs on the loop's thread.
  void Begin(std::vector<ZoneID> zones, FirstWait first_wait, Step step);
  void Started();

  // Ends the loop: no step starts any more and no zone is scheduled again;
  // on_stop runs on the loop's thread (to cancel what steps wait for), then
  // the loop runs until every step under way has returned, and its thread is
  // joined. Idempotent; a loop never started just stops.
  void Stop(std::function<void()> on_stop = {});

  // Asks for a step of the zone now, from any thread: the zone's wait ends
  // (a step under way is followed by another as soon as it returns), but
  // never sooner than trigger_min_interval after the start of the zone's
  // last triggered step. Triggers coalesce: however many come meanwhile,
  // one step answers them all. The zone must be one the loop was started
  // with.
  void Trigger(ZoneID zone);

  // Brings the zone's step forward to now, from any thread, as if its wait
  // had ended: not a trigger (no minimum interval applies, and the step is
  // not told it answers one). A step under way is followed by another as
  // soon as it returns. The zone must be one the loop was started with.
  void Wake(ZoneID zone);

  // Figures for tests and benchmarks, readable from any thread.
  size_t scheduled() const { return scheduled_.load(); }  // zones waiting in the heap
  size_t active() const { return active_count_.load(); }  // steps holding a slot
  uint64_t wakeups() const { return wakeups_.load(); }    // timer wake-ups that ran steps
  uint64_t steps() const { return steps_.load(); }        // steps finished
  uint64_t triggered_steps() const { return triggered_steps_.load(); }  // of them, triggered

 private:
  friend class StepSlot;
  friend class LoopHold;
  // A zone in the heap or among the ready ones. A zone has one generation
  // at a time (0 until its first trigger); an entry of an older one is left
  // over from before the zone's last step started and is passed over.
  struct Due {
    Clock::TimePoint at;
    ZoneID zone;
    uint32_t gen = 0;
  };
  struct Ready {
    ZoneID zone;
    uint32_t gen = 0;
  };
  // What the loop keeps of a zone once it has been triggered.
  struct Triggers {
    uint32_t gen = 0;
    bool queued = false;  // an entry of the current generation answers a trigger
    std::optional<Clock::TimePoint> pending;  // a trigger came while the step ran
    std::optional<Clock::TimePoint> last;     // the last triggered step's start
  };

  void schedule(ZoneID zone, Clock::TimePoint at, uint32_t gen);
  void onTrigger(ZoneID zone);
  void onWake(ZoneID zone);
  uint32_t generation(ZoneID zone) const;
  // Moves every zone due now to the queue of ready ones and starts steps.
  void takeDue();
  void startReady();
  void releaseSlot();
  void hold() { ++live_; }
  void unhold();
  // Sets the timer for the earliest due time unless it is set for it.
  void arm();
  asio::awaitable<void> runStep(ZoneID zone, bool triggered);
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
  std::vector<Due> heap_;          // min-heap on at
  size_t zones_ = 0;               // the zones given to Start
  std::promise<void> registered_;  // set once they are on the heap
  std::future<void> registered_future_;
  std::deque<Ready> ready_;                        // due, waiting for a slot
  std::unordered_map<ZoneID, bool> running_;       // steps started, not yet returned: begun
  std::unordered_map<ZoneID, Triggers> triggers_;  // zones ever triggered or woken
  std::unordered_set<ZoneID> woken_;               // woken while their step ran
  size_t active_ = 0;                              // slots held
  size_t live_ = 0;  // steps started or about to, not yet returned, and holds
  bool stopping_ = false;
  std::optional<Clock::TimePoint> armed_for_;

  std::atomic<size_t> scheduled_{0};
  std::atomic<size_t> active_count_{0};
  std::atomic<uint64_t> wakeups_{0};
  std::atomic<uint64_t> steps_{0};
  std::atomic<uint64_t> triggered_steps_{0};
};

}  // namespace keyferry::runtime
