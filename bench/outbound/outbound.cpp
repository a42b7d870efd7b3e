// What the transport's care costs: queries through one Outbound to a
// resolver on this host (127.0.0.1: a few shared sockets) and to one off it
// (192.0.2.1 on the loopback device of a network namespace made here: a fresh
// socket on a random port per query), both answered at once by a responder
// thread. Root only (the namespace). Prints queries a second and the time a
// query for each; run it a few times, the machine is shared.
#include "dns/outbound.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dns/knot.h"
#include "dns/wire.h"

using namespace std::chrono_literals;
namespace dns = keyferry::dns;

namespace {

// Answers every query at once with its own question, ID and QR set.
class Responder {
 public:
  explicit Responder(const char* address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &sa.sin_addr);
    socklen_t len = sizeof(sa);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::perror("bind");
      std::exit(1);
    }
    const int big = 1 << 22;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    timeval tv{0, 100'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    address_ = fmt::format("{}:{}", address, ntohs(sa.sin_port));
    thread_ = std::thread([this] {
      uint8_t buf[4096];
      while (!stop_) {
        sockaddr_in from{};
        socklen_t from_len = sizeof(from);
        const ssize_t n =
            ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < static_cast<ssize_t>(dns::kHeaderSize)) continue;
        knot_wire_set_qr(buf);
        ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  double seconds = 0;
  size_t failed = 0;
};

Figures Run(const std::string& server, size_t queries, size_t in_flight) {
  asio::io_context io;
  dns::Outbound out(io, {server});
  const auto query = *dns::BuildQuery(0, "example.com.", dns::kTypeDS);
  size_t started = 0, ended = 0, failed = 0;
  const auto start = std::chrono::steady_clock::now();
  std::function<void()> next = [&] {
    if (started == queries) return;
    ++started;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto r = co_await out.Exchange(keyferry::Context::Background(), 0, query, 2s);
          if (!r) ++failed;
          ++ended;
          next();
        },
        asio::detached);
  };
  for (size_t i = 0; i < in_flight; ++i) next();
  while (ended < queries) io.run_one();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), failed};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("keyferry-bench-outbound: UDP queries through the transport");
  size_t queries = 100000, in_flight = 200, rounds = 5;
  app.add_option("--queries", queries, "queries a round");
  app.add_option("--in-flight", in_flight, "queries in flight at once");
  app.add_option("--rounds", rounds, "rounds for each server");
  CLI11_PARSE(app, argc, argv);
  if (::geteuid() != 0) {
    fmt::print(stderr, "needs root: a network namespace of its own\n");
    return 77;
  }
  if (::unshare(CLONE_NEWNET) != 0 ||
      std::system("ip link set lo up && ip addr add 192.0.2.1/32 dev lo") != 0) {
    fmt::print(stderr, "could not make the network namespace\n");
    return 1;
  }
  for (const char* address : {"127.0.0.1", "192.0.2.1"}) {
    Responder responder(address);
    std::vector<double> qps;
    size_t failed = 0;
    for (size_t r = 0; r < rounds; ++r) {
      const Figures f = Run(responder.address(), queries, in_flight);
      qps.push_back(static_cast<double>(queries) / f.seconds);
      failed += f.failed;
    }
    std::sort(qps.begin(), qps.end());
    const double median = qps[qps.size() / 2];
    fmt::print(
        "{:<10} {} rounds of {} queries, {} in flight: median {:.0f} queries/s ({:.1f} µs a "
        "query), best {:.0f}, worst {:.0f}, failed {}\n",
        address, rounds, queries, in_flight, median, 1e6 / median, qps.back(), qps.front(), failed);
  }
  return 0;
}
