#include "core/runtime/sleep.h"

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <stop_token>

namespace keyferry::runtime {

namespace {

struct Wake {
  explicit Wake(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;  // the loop's thread only
};

// Cuts the timer's wait short, on the loop, so that the sleeper looks at the
// clock and the token again; nothing once the sleeper is gone. Called from
// any thread. Built outside the coroutine: GCC 12 mishandles lambdas with
// init-captures inside coroutine bodies.
std::function<void()> poke(const std::shared_ptr<Wake>& wake) {
  return [ex = wake->timer.get_executor(), weak = std::weak_ptr<Wake>(wake)] {
    asio::post(ex, [weak] {
      if (const auto w = weak.lock()) w->timer.cancel();
    });
  };
}

// Unwatches the clock when the sleeper goes, however it goes.
class Watching {
 public:
  Watching(const Clock& clock, std::function<void()> on_jump)
      : clock_(clock), handle_(clock.Watch(std::move(on_jump))) {}
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
  ~Watching() { clock_.Unwatch(handle_); }

 private:
  const Clock& clock_;
  const uint64_t handle_;
};

}  // namespace

asio::awaitable<bool> SleepFor(const Clock& clock, const Context& ctx, Duration d) {
  if (ctx.Cancelled()) co_return false;
  const Clock::TimePoint until = SaturatingAdd(clock.Now(), d);
  const auto wake = std::make_shared<Wake>(co_await asio::this_coro::executor);
  const Watching watching(clock, poke(wake));
  const std::stop_callback<std::function<void()>> on_cancel(ctx.token(), poke(wake));
  // Whether the steady timer tells anything of the clock: once it expired
  // before the clock reached its time, the clock does not follow steady time
  // (a test's), and only its jumps wake the sleeper.
  bool steady = true;
  for (;;) {
    if (ctx.Cancelled()) co_return false;
    const auto now = clock.Now();
    if (now >= until) co_return true;
    wake->timer.expires_at(steady ? SaturatingAdd(std::chrono::steady_clock::now(), until - now)
                                  : Clock::TimePoint::max());
    std::error_code ec;
    co_await wake->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && clock.Now() < until) steady = false;
  }
}

}  // namespace keyferry::runtime
