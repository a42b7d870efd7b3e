#include "core/runtime/loop.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <future>

namespace keyferry::runtime {

namespace {

// The earliest due time first.
bool Later(const auto& a, const auto& b) { return a.at > b.at; }

}  // namespace

void StepSlot::Release() {
  if (!std::exchange(held_, false)) return;
  loop_->releaseSlot();
}

LoopHold::LoopHold(Loop* loop) : loop_(loop) {
  if (loop_ != nullptr) loop_->hold();
}

LoopHold& LoopHold::operator=(LoopHold&& other) noexcept {
  if (this != &other) {
    if (loop_ != nullptr) loop_->unhold();
    loop_ = std::exchange(other.loop_, nullptr);
  }
  return *this;
}

LoopHold::~LoopHold() {
  if (loop_ != nullptr) loop_->unhold();
}

Loop::Loop(const Clock& clock, LoopOptions options)
    : clock_(clock),
      options_{std::max<size_t>(options.max_active, 1), options.tick},
      work_(io_.get_executor()),
      timer_(io_) {}

Loop::~Loop() { Stop(); }

void Loop::Start(std::vector<ZoneID> zones, FirstWait first_wait, Step step) {
  first_wait_ = std::move(first_wait);
  step_ = std::move(step);
  std::promise<void> registered;
  auto done = registered.get_future();
  asio::post(io_, [this, zones = std::move(zones), &registered] {
    const auto now = clock_.Now();
    heap_.reserve(zones.size());
    for (ZoneID z : zones) heap_.push_back({SaturatingAdd(now, first_wait_(z)), z});
    std::make_heap(heap_.begin(), heap_.end(), Later<Due, Due>);
    publish();
    registered.set_value();
    takeDue();
  });
  watch_ = clock_.Watch([this] {
    asio::post(io_, [this] {
      armed_for_.reset();
      timer_.cancel();
      takeDue();
    });
  });
  thread_ = std::thread([this] { io_.run(); });
  done.wait();
}

void Loop::Stop(std::function<void()> on_stop) {
  if (!thread_.joinable()) return;
  clock_.Unwatch(watch_);
  asio::post(io_, [this, on_stop = std::move(on_stop)] {
    stopping_ = true;
    heap_.clear();
    ready_.clear();
    publish();
    timer_.cancel();
    armed_for_.reset();
    if (on_stop) on_stop();
    work_.reset();
    // Sockets keep a receive outstanding for good: the loop ends when its
    // last step has, not when it runs out of work.
    finishIfDone();
  });
  thread_.join();
}

void Loop::schedule(ZoneID zone, Clock::TimePoint at) {
  heap_.push_back({at, zone});
  std::push_heap(heap_.begin(), heap_.end(), Later<Due, Due>);
  publish();
  arm();
}

void Loop::takeDue() {
  if (stopping_) return;
  const auto now = clock_.Now();
  bool any = false;
  while (!heap_.empty() && heap_.front().at <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), Later<Due, Due>);
    ready_.push_back(heap_.back().zone);
    heap_.pop_back();
    any = true;
  }
  if (any) {
    wakeups_.fetch_add(1);
    publish();
  }
  startReady();
  arm();
}

void Loop::startReady() {
  while (!stopping_ && active_ < options_.max_active && !ready_.empty()) {
    const ZoneID zone = ready_.front();
    ready_.pop_front();
    ++active_;
    ++live_;
    // Posted, not started here: a step that ends without waiting would
    // otherwise start the next one inside its own frame, and so on.
    asio::post(io_, [this, zone] {
      if (stopping_) {
        --active_;
        --live_;
        publish();
        finishIfDone();
        return;
      }
      asio::co_spawn(io_, runStep(zone), asio::detached);
    });
  }
  publish();
}

void Loop::releaseSlot() {
  --active_;
  startReady();
}

void Loop::unhold() {
  --live_;
  finishIfDone();
}

void Loop::arm() {
  if (stopping_ || heap_.empty()) return;
  const auto at = heap_.front().at;
  if (armed_for_ && *armed_for_ <= at) return;
  armed_for_ = at;
  // The clock's time may not be the timer's (a test clock): the wait is
  // measured on the clock and served by a steady timer, rounded up to the
  // tick so that zones due within one tick share the wake-up.
  const auto wait = std::max(at - clock_.Now(), Clock::TimePoint::duration::zero());
  auto expiry = SaturatingAdd(std::chrono::steady_clock::now(), wait);
  if (options_.tick > Duration::zero() && expiry != Clock::TimePoint::max()) {
    const auto since = expiry.time_since_epoch();
    const auto rounded = (since + options_.tick - Duration(1)) / options_.tick * options_.tick;
    expiry = Clock::TimePoint(std::chrono::duration_cast<Clock::TimePoint::duration>(rounded));
  }
  timer_.expires_at(expiry);
  timer_.async_wait([this](std::error_code ec) {
    if (ec) return;  // set again or stopped
    armed_for_.reset();
    takeDue();
  });
}

asio::awaitable<void> Loop::runStep(ZoneID zone) {
  std::optional<Duration> wait;
  {
    StepSlot slot(this);
    wait = co_await step_(zone, slot);
  }
  steps_.fetch_add(1);
  --live_;
  if (wait && !stopping_) schedule(zone, SaturatingAdd(clock_.Now(), *wait));
  finishIfDone();
}

void Loop::finishIfDone() {
  if (stopping_ && live_ == 0) io_.stop();
}

void Loop::publish() {
  scheduled_.store(heap_.size());
  active_count_.store(active_);
}

}  // namespace keyferry::runtime
