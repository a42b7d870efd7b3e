// The UDP exchange to a server that is not on this host, in a network
// namespace of the test's own where such an address exists (192.0.2.1): a fresh random source port
// per query, and no answer taken from another port or for another question.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dns/knot.h"
#include "dns/outbound.h"
#include "dns/wire.h"

using namespace std::chrono_literals;

namespace keyferry::dns {
namespace {

constexpr const char* kOffHost = "192.0.2.1";

// Set by the suite's set-up when the namespace cannot be made here.
std::string* g_skip = nullptr;

class OffHostServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only this test binary's threads, all started later by this one, live
    // in the namespace; nothing of it reaches the machine's own network.
    if (::geteuid() != 0) {
      g_skip = new std::string("needs root for a network namespace of its own");
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      g_skip = new std::string(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
      return;
    }
    // An address outside 127.0.0.0/8 on the namespace's own loopback
    // device: the daemon's code sees a server off this host.
    const std::string setup =
        std::string("ip link set lo up && ip addr add ") + kOffHost + "/32 dev lo";
    if (std::system(setup.c_str()) != 0)
      g_skip = new std::string("ip could not add " + std::string(kOffHost));
  }

  void SetUp() override {
    if (g_skip != nullptr) GTEST_SKIP() << *g_skip;
  }
};

int BoundUDP(const char* address, uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  socklen_t len = sizeof(sa);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  *port = ntohs(sa.sin_port);
  return fd;
}

// A UDP server on the address that hands each query and its sender to the
// handler, on a thread of its own, until it is destroyed.
class Responder {
 public:
  using Handler =
      std::function<void(int fd, const std::vector<uint8_t>& query, const sockaddr_in& from)>;
  Responder(const char* address, Handler handler) : handler_(std::move(handler)) {
    fd_ = BoundUDP(address, &port_);
    timeval tv{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    thread_ = std::thread([this] {
      std::vector<uint8_t> buf(65536);
      while (!stop_) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n =
            ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < static_cast<ssize_t>(kHeaderSize)) continue;
        handler_(fd_, std::vector<uint8_t>(buf.begin(), buf.begin() + n), from);
      }
    });
  }
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address(const char* host) const {
    return std::string(host) + ":" + std::to_string(port_);
  }

 private:
  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The query turned into its answer: QR set, question and ID kept.
std::vector<uint8_t> AnswerTo(std::vector<uint8_t> query, uint8_t rcode = 0) {
  knot_wire_set_qr(query.data());
  knot_wire_set_rcode(query.data(), rcode);
  return query;
}

void SendTo(int fd, const std::vector<uint8_t>& msg, const sockaddr_in& to) {
  ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

std::vector<Result<std::vector<uint8_t>>> ExchangeMany(const std::string& server, size_t n,
                                                       size_t at_once) {
  asio::io_context io;
  Outbound out(io, {server});
  std::vector<Result<std::vector<uint8_t>>> results;
  for (size_t done = 0; done < n;) {
    const size_t batch = std::min(at_once, n - done);
    std::vector<std::optional<Result<std::vector<uint8_t>>>> got(batch);
    const auto query = *BuildQuery(0, "example.com.", kTypeDS);
    for (size_t i = 0; i < batch; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            got[i].emplace(co_await out.Exchange(Context::Background(), 0, query, 5s));
          },
          asio::detached);
    }
    while (std::any_of(got.begin(), got.end(), [](const auto& g) { return !g; })) io.run_one();
    for (auto& g : got) results.push_back(std::move(*g));
    done += batch;
  }
  return results;
}

TEST_F(OffHostServer, EveryQueryGoesOutFromAFreshRandomPortAndLoopbackKeepsItsFewSockets) {
  std::mutex mu;
  std::vector<uint16_t> ports;  // guarded by mu
  const auto record = [&](int fd, const std::vector<uint8_t>& query, const sockaddr_in& from) {
    {
      const std::lock_guard lock(mu);
      ports.push_back(ntohs(from.sin_port));
    }
    SendTo(fd, AnswerTo(query), from);
  };
  {
    Responder server(kOffHost, record);
    for (const auto& r : ExchangeMany(server.address(kOffHost), 1000, 50)) {
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  ASSERT_EQ(ports.size(), 1000u);
  const std::set<uint16_t> distinct(ports.begin(), ports.end());
  EXPECT_GE(distinct.size(), 900u);
  std::cout << "1000 queries to " << kOffHost << " used " << distinct.size()
            << " distinct source ports\n";

  ports.clear();
  {
    Responder loopback("127.0.0.1", record);
    for (const auto& r : ExchangeMany(loopback.address("127.0.0.1"), 200, 50)) {
      ASSERT_TRUE(r) << r.error().message();
    }
  }
  const std::set<uint16_t> shared(ports.begin(), ports.end());
  EXPECT_LE(shared.size(), kDefaultSocketsPerServer);
}

// The spoofer answers first, every time: with the query's ID and question
// from another port of the server's address, then from the server's own port
// with the query's ID and another question. Only the server's real answer
// (NXDOMAIN, to tell it apart) may be taken.
TEST_F(OffHostServer, SpoofedAnswersSentFirstAreNeverTaken) {
  uint16_t spoof_port = 0;
  const int spoofer = BoundUDP(kOffHost, &spoof_port);
  std::atomic<int> spoofs{0};
  Responder server(kOffHost,
                   [&](int fd, const std::vector<uint8_t>& query, const sockaddr_in& from) {
                     SendTo(spoofer, AnswerTo(query), from);  // right ID and question, wrong port
                     std::vector<uint8_t> other = AnswerTo(query);
                     // The question's type (the two bytes after the name) changed.
                     size_t end = kHeaderSize;
                     while (end < other.size() && other[end] != 0) end += 1 + other[end];
                     other[end + 2] ^= 0x01;
                     SendTo(fd, other, from);  // right port and ID, another question
                     spoofs += 2;
                     std::this_thread::sleep_for(20ms);  // the spoofs arrive well before the answer
                     SendTo(fd, AnswerTo(query, 3), from);
                   });
  for (const auto& r : ExchangeMany(server.address(kOffHost), 20, 5)) {
    ASSERT_TRUE(r) << r.error().message();
    auto m = ParseMessage(*r);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Rcode, 3) << "a spoofed answer was taken";
  }
  EXPECT_EQ(spoofs.load(), 40);
  ::close(spoofer);
}

}  // namespace
}  // namespace keyferry::dns
