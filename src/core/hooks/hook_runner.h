// The operators' on_change hooks: a program run for each change event of a
// zone, with the event in its environment. A zone step only hands the event
// over; the runner's own threads start the programs, a few at a time, each
// bounded in time, and log how they ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"

namespace keyferry::hooks {

// The search path a hook gets: nothing of the daemon's environment is passed
// on.
inline constexpr const char* kHookPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// One event for one hook.
struct HookEvent {
  std::vector<std::string> Command;  // absolute path of the program, then its arguments
  std::string Event;                 // submitted, finished, removed, failed, refused
  std::string Zone;
  std::string Group;
  std::string Plugin;
  std::string Added;    // DS records in presentation form, one a line
  std::string Removed;  // likewise
  std::string Error;    // for failed and refused
};

// The whole environment of the hook: the KEYFERRY_ variables of the event
// and PATH, as "NAME=value" texts.
std::vector<std::string> HookEnvironment(const HookEvent& ev);

struct HookLimits {
  size_t max_running = 4;                          // hooks running at once
  size_t max_queued = 1000;                        // events waiting beyond those; more are dropped
  Duration time_limit = std::chrono::seconds(10);  // then the hook is killed
  size_t output_lines = 5;                         // of the hook's output, logged
  size_t output_bytes = 1000;                      // at most, of those lines
};

// How one hook ended.
struct HookOutcome {
  bool started = false;
  bool exited = false;  // with exit_status; otherwise killed, or never started
  int exit_status = 0;
  std::string error;   // empty for exit status 0
  std::string output;  // the first lines of standard output and error
};

// Runs one hook to its end: its own process group, standard input from
// /dev/null, standard output and error into a pipe of which the first lines
// are kept, no descriptor of the daemon and the default signal handling. At
// the time limit the process group is killed and the process reaped. Blocks
// the calling thread for at most the time limit (and the reaping).
HookOutcome RunHook(const HookEvent& ev, const HookLimits& limits);

// Where zone steps hand their events; safe from any thread, never waits for
// a hook.
class HookSink {
 public:
  virtual ~HookSink() = default;
  virtual void Enqueue(HookEvent ev) = 0;
};

// The queue of events and the threads that run their hooks.
class HookRunner : public HookSink {
 public:
  explicit HookRunner(HookLimits limits = {});
  ~HookRunner() override { Stop(); }
  HookRunner(const HookRunner&) = delete;
  HookRunner& operator=(const HookRunner&) = delete;

  // Queues the event; with the queue full, or once stopped, drops it with a
  // warning record.
  void Enqueue(HookEvent ev) override;

  // Returns once every event queued so far has run its hook (each within
  // its time limit) and no hook runs; events queued meanwhile count too.
  // For a run that ends when its work is done, before Stop.
  void Drain();

  // Drops the events still queued, each with a warning record, lets the
  // running hooks end (each within its time limit) and joins the threads.
  // Later events are dropped. Safe to call more than once.
  void Stop();

 private:
  void work();
  void logDropped(const HookEvent& ev, const char* why) const;

  const HookLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;  // a thread became idle
  // Guarded by mu_:
  std::deque<HookEvent> queue_;
  std::vector<std::thread> threads_;  // started on demand, up to max_running
  size_t idle_ = 0;                   // threads waiting for an event
  bool stopping_ = false;
};

}  // namespace keyferry::hooks
