// The cancellation token handed to every DNS and plugin operation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/duration.h"
#include "base/error.h"

namespace keyferry {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A token that is never cancelled and has no deadline.
  static Context Background();
  // A new cancellable token, cancelled also when the parent is.
  static Context WithCancel(const Context& parent);
  // A cancellable token whose deadline is the earlier of the parent's and d.
  static Context WithDeadline(const Context& parent, Clock::time_point d);
  static Context WithTimeout(const Context& parent, Duration d);

  void Cancel() const;
  bool Cancelled() const;
  // "context canceled" or "context deadline exceeded"; nothing while live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  std::stop_token token() const;

  static Error CanceledError();
  static Error DeadlineError();

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace keyferry
