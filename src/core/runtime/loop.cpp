#include "core/runtime/loop.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <future>

namespace keyferry::runtime {

namespace {

// Entries left over from before triggered steps that the heap may hold
// beyond two per zone before they are swept out.
constexpr size_t kSlack = 1024;

// The earliest due time first.
bool dueLater(const auto& a, const auto& b) { return a.at > b.at; }

}  // namespace

void StepSlot::Release() {
  if (!std::exchange(held_, false) || loop_ == nullptr) return;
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
      options_{std::max<size_t>(options.max_active, 1), options.tick, options.trigger_min_interval},
      work_(io_.get_executor()),
      timer_(io_) {}

Loop::~Loop() { Stop(); }

void Loop::Start(std::vector<ZoneID> zones, FirstWait first_wait, Step step) {
  Begin(std::move(zones), std::move(first_wait), std::move(step));
  Started();
}

void Loop::Begin(std::vector<ZoneID> zones, FirstWait first_wait, Step step) {
  first_wait_ = std::move(first_wait);
  step_ = std::move(step);
  registered_future_ = registered_.get_future();
  asio::post(io_, [this, zones = std::move(zones)] {
    const auto now = clock_.Now();
    heap_.reserve(zones.size());
    zones_ = zones.size();
    for (ZoneID z : zones) heap_.push_back({SaturatingAdd(now, first_wait_(z)), z, 0});
    std::make_heap(heap_.begin(), heap_.end(), dueLater<Due, Due>);
    publish();
    registered_.set_value();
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
}

void Loop::Started() {
  if (registered_future_.valid()) registered_future_.wait();
}

void Loop::Stop(std::function<void()> on_stop) {
  if (!thread_.joinable()) return;
  clock_.Unwatch(watch_);
  asio::post(io_, [this, on_stop = std::move(on_stop)] {
    stopping_ = true;
    heap_.clear();
    ready_.clear();
    triggers_.clear();
    woken_.clear();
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

void Loop::Trigger(ZoneID zone) {
  asio::post(io_, [this, zone] { onTrigger(zone); });
}

void Loop::Wake(ZoneID zone) {
  asio::post(io_, [this, zone] { onWake(zone); });
}

void Loop::onWake(ZoneID zone) {
  if (stopping_) return;
  if (const auto it = running_.find(zone); it != running_.end()) {
    // A step that has not begun yet answers the wake too.
    if (it->second) woken_.insert(zone);
    return;
  }
  // A new generation: the zone's entries so far are passed over, a trigger
  // queued among them included (this step answers it as well).
  Triggers& t = triggers_[zone];
  ++t.gen;
  t.queued = false;
  schedule(zone, clock_.Now(), t.gen);
  takeDue();
}

uint32_t Loop::generation(ZoneID zone) const {
  const auto it = triggers_.find(zone);
  return it == triggers_.end() ? 0 : it->second.gen;
}

void Loop::onTrigger(ZoneID zone) {
  if (stopping_) return;
  Triggers& t = triggers_[zone];
  const auto now = clock_.Now();
  auto at = now;
  if (t.last) at = std::max(at, SaturatingAdd(*t.last, options_.trigger_min_interval));
  if (const auto it = running_.find(zone); it != running_.end()) {
    // A step that has not begun yet answers the trigger too.
    if (it->second) t.pending = t.pending ? std::min(*t.pending, at) : at;
    return;
  }
  if (t.queued) return;  // an entry already answers it, no later than this one would
  // The zone's own entry stays: whichever comes due first starts the step,
  // and the other is then of an older generation.
  t.queued = true;
  schedule(zone, at, t.gen);
  // Due now: no need to wait for the next tick.
  if (at <= now) takeDue();
}

void Loop::schedule(ZoneID zone, Clock::TimePoint at, uint32_t gen) {
  heap_.push_back({at, zone, gen});
  std::push_heap(heap_.begin(), heap_.end(), dueLater<Due, Due>);
  // Each triggered step leaves the zone's older entry behind; they go
  // before they can outnumber the zones (a zone has at most two entries
  // of its generation: its own and a trigger's).
  if (heap_.size() > 2 * zones_ + kSlack) {
    std::erase_if(heap_, [this](const Due& d) { return d.gen != generation(d.zone); });
    std::make_heap(heap_.begin(), heap_.end(), dueLater<Due, Due>);
  }
  publish();
  arm();
}

void Loop::takeDue() {
  if (stopping_) return;
  const auto now = clock_.Now();
  bool any = false;
  while (!heap_.empty() && heap_.front().at <= now) {
    std::pop_heap(heap_.begin(), heap_.end(), dueLater<Due, Due>);
    const Due due = heap_.back();
    heap_.pop_back();
    if (due.gen == generation(due.zone)) ready_.push_back({due.zone, due.gen});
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
    const Ready r = ready_.front();
    const ZoneID zone = r.zone;
    ready_.pop_front();
    // Two entries of one generation (the zone's own and a trigger's) may
    // both have come due; the first starts the step.
    if (r.gen != generation(zone) || running_.contains(zone)) continue;
    bool triggered = false;
    if (auto it = triggers_.find(zone); it != triggers_.end()) {
      Triggers& t = it->second;
      ++t.gen;
      triggered = std::exchange(t.queued, false);
      if (triggered) t.last = clock_.Now();
    }
    running_.emplace(zone, false);
    ++active_;
    ++live_;
    // Posted, not started here: a step that ends without waiting would
    // otherwise start the next one inside its own frame, and so on.
    asio::post(io_, [this, zone, triggered] {
      if (stopping_) {
        running_.erase(zone);
        --active_;
        --live_;
        publish();
        finishIfDone();
        return;
      }
      asio::co_spawn(io_, runStep(zone, triggered), asio::detached);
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

asio::awaitable<void> Loop::runStep(ZoneID zone, bool triggered) {
  std::optional<Duration> wait;
  running_[zone] = true;
  {
    StepSlot slot(this, triggered);
    wait = co_await step_(zone, slot);
  }
  steps_.fetch_add(1);
  if (triggered) triggered_steps_.fetch_add(1);
  --live_;
  running_.erase(zone);
  const bool woken = woken_.erase(zone) > 0;
  if (wait && !stopping_) {
    const auto now = clock_.Now();
    const uint32_t gen = generation(zone);
    schedule(zone, woken ? now : SaturatingAdd(now, *wait), gen);
    // A trigger that came during the step gets a step of its own.
    if (auto it = triggers_.find(zone); it != triggers_.end() && it->second.pending) {
      Triggers& t = it->second;
      const auto at = std::max(now, *std::exchange(t.pending, std::nullopt));
      t.queued = true;
      schedule(zone, at, gen);
    }
  }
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
