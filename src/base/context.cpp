/*
 * Implements cancellation tokens as shared state: a stop source, an optional deadline and a link
 * to the parent. Cancelling a parent runs the child's callback, which stops the child; nothing
 * flows back up. Deadlines are copied down at creation and noticed only when Err is polled, so a
 * passed deadline does not trigger the stop token.
 */
#include "base/context.h"

#include <functional>

namespace keyferry {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's callback target alive
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Context Context::Background() {
  static const auto kBackground = [] {
    auto s = std::make_shared<State>();
    // Without a stop state, Cancel on this shared token does nothing, and WithCancel skips the
    // link.
    s->source = std::stop_source(std::nostopstate);
    return s;
  }();
  return Context(kBackground);
}

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->deadline = parent.s_->deadline;
  s->parent = parent.s_;
  if (parent.s_->source.stop_possible()) {
    // The callback captures the stop source, not the State, which would own itself through link
    // and never be freed.
    std::stop_source child = s->source;
    s->link.emplace(parent.s_->source.get_token(),
                    std::function<void()>([child]() mutable { child.request_stop(); }));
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
  // Cancellation is tested first, so it wins when the deadline has passed too.
  if (s_->source.stop_requested()) return CanceledError();
  if (s_->deadline && Clock::now() >= *s_->deadline) return DeadlineError();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

std::stop_token Context::token() const { return s_->source.get_token(); }

}  // namespace keyferry
