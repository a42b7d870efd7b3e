// keyferry-bench-endpoint: how long the status endpoint takes to answer
// /healthz and /metrics while clients hold connections to it, and what the
// status page asks for (quiet load only).
//
// Starts the daemon's StatusServer on a loopback port with a registry of
// --zones zones in --groups groups and the daemon's metrics text, then, for
// each load:
//
//   quiet   nobody else connected;
//   held    --idle connections opened and left idle, and one client that
//           sends a request's head one byte a second (reconnecting when the
//           server closes it), all open before the first request;
//
// sends --requests requests to each path, one at a time and --interval-ms
// apart (so that the held load lasts past the server's deadline for a head:
// the slow client is cut off and comes back), each on a new connection with
// its token (the way a scraper without keep-alive asks), and times each
// from the connect to the end of the answer. Prints one
// key=value line per figure (milliseconds), and exit status 2 when a
// request fails.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/observe/metrics.h"
#include "core/observe/registry.h"
#include "core/observe/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using keyferry::observe::Registry;

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a new connection; its time in milliseconds, or a negative
// figure when it failed or did not answer 200.
double Request(uint16_t port, const std::string& path, const std::string& token) {
  const auto start = Clock::now();
  const int fd = Connect(port);
  if (fd < 0) return -1;
  const std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
      path, token);
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return got.starts_with("HTTP/1.1 200 ") ? ms : -1;
}

// Opens the connections and keeps the slow client dripping until Stop.
class Load {
 public:
  Load(uint16_t port, int idle) : port_(port) {
    for (int i = 0; i < idle; ++i) idle_.push_back(Connect(port));
    slow_ = std::thread([this] { drip(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return dripping_; });
  }
  ~Load() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    slow_.join();
    for (const int fd : idle_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  int reconnects() const { return reconnects_; }

 private:
  void drip() {
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: bench\r\n\r\n";
    std::unique_lock lock(mu_);
    while (!done_) {
      const int fd = Connect(port_);
      size_t i = 0;
      while (fd >= 0 && !done_ && i < head.size() && ::send(fd, &head[i], 1, MSG_NOSIGNAL) == 1) {
        ++i;
        dripping_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; });
      }
      if (fd >= 0) ::close(fd);
      if (!done_) ++reconnects_;
    }
  }

  uint16_t port_;
  std::vector<int> idle_;
  std::thread slow_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool dripping_ = false;
  bool done_ = false;
  int reconnects_ = 0;
};

struct Figures {
  double min = 0, median = 0, p99 = 0, max = 0;
  int failed = 0;
};

Figures Measure(uint16_t port, const std::string& path, const std::string& token, int n,
                std::chrono::milliseconds interval) {
  std::vector<double> ms;
  Figures f;
  for (int i = 0; i < n; ++i) {
    if (i > 0) std::this_thread::sleep_for(interval);
    const double t = Request(port, path, token);
    if (t < 0) {
      ++f.failed;
    } else {
      ms.push_back(t);
    }
  }
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.min = ms.front();
  f.median = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max = ms.back();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"keyferry-bench-endpoint: the status endpoint's latency under held connections"};
  int zones = 10000, groups = 4, idle = 256, requests = 200, interval_ms = 20;
  app.add_option("--zones", zones, "zones in the registry")->check(CLI::PositiveNumber);
  app.add_option("--groups", groups, "groups of the zones")->check(CLI::PositiveNumber);
  app.add_option("--idle", idle, "idle connections held open")->check(CLI::NonNegativeNumber);
  app.add_option("--requests", requests, "requests per path and load")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(zones));
  for (int i = 0; i < zones; ++i) names.push_back(fmt::format("z{:07}.bench.", i));
  std::vector<Registry::Group> gs;
  for (int g = 0; g < groups; ++g) gs.push_back({fmt::format("group{}", g), "rfc2136"});
  std::vector<Registry::Zone> zs;
  for (int i = 0; i < zones; ++i) zs.push_back({&names[i], static_cast<uint16_t>(i % groups)});
  const Registry registry(std::move(gs), std::move(zs), std::chrono::system_clock::now());

  const std::string token = "bench-token";
  auto bound = keyferry::observe::StatusServer::Bind("127.0.0.1", 0, token);
  if (!bound) {
    fmt::print(stderr, "error={}\n", bound.error().message());
    return 1;
  }
  auto& server = **bound;
  server.Serve(keyferry::observe::Sources{&registry,
                                          [&registry] {
                                            return keyferry::observe::RenderMetrics(
                                                {"bench",
                                                 registry.figures(std::chrono::system_clock::now()),
                                                 {},
                                                 {},
                                                 std::nullopt,
                                                 std::nullopt});
                                          },
                                          [] { return true; },
                                          {},
                                          {}});

  const std::chrono::milliseconds interval(interval_ms);
  int failed = 0;
  const auto report = [&](const char* load, const char* name, const Figures& f) {
    fmt::print(
        "{}_{}_ms_min={:.2f} {}_{}_ms_median={:.2f} {}_{}_ms_p99={:.2f} {}_{}_ms_max={:.2f}\n",
        load, name, f.min, load, name, f.median, load, name, f.p99, load, name, f.max);
    if (f.failed > 0) fmt::print("{}_{}_failed={}\n", load, name, f.failed);
    failed += f.failed;
  };
  report("quiet", "healthz", Measure(server.port(), "/healthz", token, requests, interval));
  // What the status page asks for: the page, its first 100 zones, and two
  // filters that walk every zone (a state no zone is in, a part of a name
  // that one zone in ten thousand holds).
  report("quiet", "page", Measure(server.port(), "/", token, requests, interval));
  report("quiet", "zones_page",
         Measure(server.port(), "/zones?limit=100", token, requests, interval));
  report("quiet", "zones_state",
         Measure(server.port(), "/zones?state=refused&limit=100", token, requests, interval));
  report("quiet", "zones_name",
         Measure(server.port(), "/zones?name=9999.&limit=100", token, requests, interval));
  report("quiet", "metrics", Measure(server.port(), "/metrics", token, requests, interval));
  {
    const Load load(server.port(), idle);
    report("held", "healthz", Measure(server.port(), "/healthz", token, requests, interval));
    report("held", "metrics", Measure(server.port(), "/metrics", token, requests, interval));
    fmt::print("held_slow_client_reconnects={}\n", load.reconnects());
  }
  server.Stop();
  return failed > 0 ? 2 : 0;
}
