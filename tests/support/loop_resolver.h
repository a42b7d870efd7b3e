// The resolver client on a loop of its own that the test's thread drives,
// for tests that ask as a blocking caller would.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "core/resolver/client.h"
#include "dns/outbound.h"

namespace keyferry::testing {

// Runs the call on the loop until it completes. An Outbound's receives keep
// the loop busy for good, so run() would not return.
template <class T>
T Await(asio::io_context& io, asio::awaitable<T> call) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(call), [&](const std::exception_ptr& e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  while (!out) io.run_one();
  return std::move(*out);
}

class LoopResolver {
 public:
  LoopResolver(std::vector<std::string> servers, Duration timeout)
      : out_(io_, std::move(servers)), client_(out_, timeout) {}

  template <class T>
  T Run(asio::awaitable<T> call) {
    return Await(io_, std::move(call));
  }

  const resolver::DNSClient& client() const { return client_; }
  resolver::DNSClient& client() { return client_; }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  dns::Outbound out_;
  resolver::DNSClient client_;
};

}  // namespace keyferry::testing
