// Bridges from event-loop coroutines to work done elsewhere: an operation
// that reports once through a callback, on any thread, becomes something a
// coroutine co_awaits without holding its loop's thread.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "core/runtime/worker_pool.h"

namespace keyferry::runtime {

// Calls start with a function that must be called exactly once with the
// result, from any thread; completes with that result on the awaiting
// coroutine's executor. Until then the loop counts the operation as work, so
// it does not run out of work while the result is on its way.
template <class T, class Start>
asio::awaitable<T> AwaitCallback(Start start) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [ex, &start](auto handler) {
        auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // The work count is held until the result is posted, so that the
        // loop cannot run out of work while the poster is still inside it,
        // and dropped as the call ends: the caller may keep the function
        // after calling it and destroy it later on its own thread (the
        // status writer keeps its whole batch), when the loop may be gone,
        // so the function then holds nothing of the loop, nor the handler.
        start(std::function<void(T)>([shared, tracked](T value) mutable {
          asio::post(tracked, [handler = std::move(shared), value = std::move(value)]() mutable {
            (*handler)(std::move(value));
          });
          tracked = {};
        }));
      },
      asio::use_awaitable);
}

// Runs fn on the pool and completes with its result on the awaiting
// coroutine's executor.
template <class T>
asio::awaitable<T> RunOn(WorkerPool& pool, std::function<T()> fn) {
  co_return co_await AwaitCallback<T>([&pool, &fn](std::function<void(T)> done) {
    pool.Submit([fn = std::move(fn), done = std::move(done)] { done(fn()); });
  });
}

}  // namespace keyferry::runtime
