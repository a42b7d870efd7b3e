/*
 * Each loop's timer handler beats and then arms the timer again, while the flags of the current
 * round are shared by the loops under a mutex.
 */
#include "core/engine/watchdog.h"

#include <asio/post.hpp>

namespace keyferry::engine {

Watchdog::Watchdog(Duration every, std::function<void()> ping)
    : every_(every), ping_(std::move(ping)) {}

void Watchdog::Start(const std::vector<asio::io_context*>& loops) {
  for (asio::io_context* io : loops) loops_.push_back(std::make_unique<LoopBeat>(*io));
  // Both vectors have their full size before the first post, as a running loop may beat at once.
  beaten_.assign(loops_.size(), false);
  for (size_t i = 0; i < loops_.size(); ++i) {
    asio::post(loops_[i]->timer.get_executor(), [this, i] {
      if (loops_[i]->stopped) return;
      beat(i);
      arm(i);
    });
  }
}

void Watchdog::StopBeat(size_t i) {
  LoopBeat& loop = *loops_[i];
  loop.stopped = true;
  loop.timer.cancel();
}

void Watchdog::arm(size_t i) {
  LoopBeat& loop = *loops_[i];
  loop.timer.expires_after(every_);
  loop.timer.async_wait([this, i](std::error_code ec) {
    // A beat that was due when the loop stopped may still come: stopped
    // tells it apart from a live one.
    if (ec || loops_[i]->stopped) return;
    beat(i);
    arm(i);
  });
}

void Watchdog::beat(size_t i) {
  loops_[i]->beats.fetch_add(1);
  {
    std::lock_guard lock(mu_);
    // A second beat in the same round adds nothing: with two loops, beats of 0, 0, 1 ping only at
    // the third.
    if (!beaten_[i]) {
      beaten_[i] = true;
      ++beaten_count_;
    }
    if (beaten_count_ < beaten_.size()) return;
    beaten_.assign(beaten_.size(), false);
    beaten_count_ = 0;
  }
  // The lock is released by now, so a slow ping does not hold up the other loops' beats.
  pings_.fetch_add(1);
  ping_();
}

}  // namespace keyferry::engine
