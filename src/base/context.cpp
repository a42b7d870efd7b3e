/*
 * A Context is a handle on a shared State, so its copies are cancelled and expire together. Cancel
 * requests a stop on the state's source, and stop callbacks carry it down to derived contexts, not
 * up. A deadline is inherited at creation and compared with the clock when Err runs; reaching it
 * does not stop the token.
 */
#include "base/context.h"

namespace keyferry {

namespace {

// Passes a parent's stop on to its child: a type of its own, so that the
// callback costs no allocation (a std::function would hold it on the heap).
struct StopChild {
  std::stop_source child;
  void operator()() noexcept { child.request_stop(); }
};

}  // namespace

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's callback target alive
  // Declared last, so destroyed first: the callback is deregistered before the parent reference is
  // let go.
  std::optional<std::stop_callback<StopChild>> link;
};

Context Context::Background() {
  static const auto kBackground = [] {
    auto s = std::make_shared<State>();
    // Without a stop state, Cancel on this shared instance does nothing.
    s->source = std::stop_source(std::nostopstate);
    return s;
  }();
  return Context(kBackground);
}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.s_->deadline;
  s->parent = parent.s_;
  // If the parent is already stopped, the callback runs inside emplace and the child starts out
  // cancelled.
  if (parent.s_->source.stop_possible()) {
    s->link.emplace(parent.s_->source.get_token(), StopChild{s->source});
  }
  return Context(s);
}

Context Context::WithDeadline(const Context& parent, Clock::time_point d) {
  Context c = WithCancel(parent);
  if (!c.s_->deadline || d < *c.s_->deadline) c.s_->deadline = d;
  return c;
}

Context Context::WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

void Context::Cancel() const { s_->source.request_stop(); }

bool Context::Cancelled() const { return Err().has_value(); }

Error Context::CanceledError() { return Error("context canceled", ErrorKind::kCancelled); }

Error Context::DeadlineError() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

std::optional<Error> Context::Err() const {
  // An explicit cancel is reported even when the deadline has passed too.
  if (s_->source.stop_requested()) return CanceledError();
  if (s_->deadline && Clock::now() >= *s_->deadline) return DeadlineError();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::stop_token Context::token() const { return s_->source.get_token(); }

}  // namespace keyferry
