// One DNS exchange of a loop on a shared loopback socket, the hot path of a
// pass: the time and the heap allocations of the calling thread per
// exchange, with many exchanges in flight as in a pass. The server is a
// thread that sends each query back as its own answer (QR set), which the
// exchange accepts: same ID, same question.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "alloc_count.h"
#include "base/context.h"
#include "dns/outbound.h"
#include "dns/wire.h"

namespace keyferry::bench {
namespace {

class EchoServer {
 public:
  EchoServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(fd_);
    ::close(stop_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const ssize_t n =
          ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n < 12) continue;
      buf[2] = static_cast<char>(buf[2] | 0x80);  // QR: an answer
      ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), len);
    }
  }
  int fd_ = -1, stop_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

void BM_LoopbackExchange(benchmark::State& state) {
  const auto in_flight = static_cast<size_t>(state.range(0));
  EchoServer server;
  asio::io_context io;
  dns::Outbound out(io, {server.address()});
  const std::vector<uint8_t> query = *dns::BuildQuery(1, "z0000001.bench.", dns::kTypeCDS);
  uint64_t allocations = 0;
  uint64_t exchanges = 0;
  for (auto _ : state) {
    size_t done = 0;
    const uint64_t before = ThreadAllocations();
    for (size_t i = 0; i < in_flight; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto r =
                co_await out.Exchange(Context::Background(), 0, query, std::chrono::seconds(5));
            benchmark::DoNotOptimize(r);
            ++done;
          },
          asio::detached);
    }
    while (done < in_flight) io.run_one();
    allocations += ThreadAllocations() - before;
    exchanges += in_flight;
  }
  state.SetItemsProcessed(static_cast<int64_t>(exchanges));
  state.counters["allocs_per_exchange"] =
      static_cast<double>(allocations) / static_cast<double>(exchanges);
}
BENCHMARK(BM_LoopbackExchange)->Arg(1)->Arg(100);

}  // namespace
}  // namespace keyferry::bench
