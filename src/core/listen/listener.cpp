/*
 * Serves NOTIFY messages over UDP and TCP with coroutines that all run on one thread, so the
 * connections, the log budget and the closing flag need no lock. Start binds the addresses, spawns
 * a coroutine per socket and then starts the thread; each TCP connection it keeps gets a coroutine
 * of its own. Both transports pass a message to handle, which has it judged, counts the verdict
 * and returns the answer to send. Stop posts closeAll to that thread, whose run ends once no
 * coroutine or timer is pending.
 */
#include "core/listen/listener.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <set>
#include <span>
#include <thread>

#include "base/sys.h"
#include "dns/mnemonics.h"
#include "dns/name.h"
#include "logging/logging.h"

namespace keyferry::listen {

namespace {

using asio::ip::tcp;
using asio::ip::udp;

constexpr size_t kMaxMessage = 65535;
constexpr int kBacklog = 64;
// A port the kernel picks for UDP may be taken for TCP: a few tries.
constexpr int kPickTries = 8;
// How long the accepting waits after a failed accept (out of descriptors):
// the connection waits in the backlog meanwhile.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// One TCP connection and the timer bounding its current step, reading a
// whole message or writing an answer. Only the listener's thread touches it.
//
// A timeout closes the socket rather than cancelling its operation: a step
// of a composed read that has completed but not yet been handed on would
// escape a cancel.
struct Connection {
  // Members are initialized in the order declared: sock takes the socket over first, and the timer
  // then asks sock for its executor, not the moved-from s.
  explicit Connection(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}

  void Close() {
    asio::error_code ignored;
    timer.cancel();
    sock.close(ignored);
  }

  tcp::socket sock;
  asio::steady_timer timer;
  uint64_t step = 0;  // bumped for each bounded step; older timer handlers do nothing
};

// Bounds the next step: once the timeout passes, the socket is closed. A
// plain function, not a lambda in the coroutine: GCC 12 miscompiles lambdas
// with init-captures written inside coroutine bodies.
void startStep(const std::shared_ptr<Connection>& c, Duration timeout) {
  // expires_after cancels the wait of the step before, but a handler already queued still runs
  // without an error. The number tells it apart: the handler of step 1, run after step 2 has
  // begun, compares 1 with 2 and leaves the socket open.
  const uint64_t step = ++c->step;
  c->timer.expires_after(timeout);
  c->timer.async_wait([c, step](const asio::error_code& ec) {
    if (ec || c->step != step) return;
    asio::error_code ignored;
    c->sock.close(ignored);
  });
}

template <class Endpoint>
std::string sourceOf(const Endpoint& ep) {
  return dns::JoinHostPort(ep.address().to_string(), ep.port());
}

Error bindError(std::string_view transport, const std::string& address,
                const asio::error_code& ec) {
  return Error(fmt::format("listen {} {}: {}", transport, address, ErrnoText(ec.value())),
               ErrorKind::kUnavailable);
}

template <class Socket>
void onlyV6(Socket& s, const asio::ip::address& ip, asio::error_code& ec) {
  if (ip.is_v6()) s.set_option(asio::ip::v6_only(true), ec);
}

}  // namespace

// A window opens with the first call after the last one ended, not on whole clock seconds. With
// 100 a second and a first record at 5.0 s, the 101st at 5.3 s is suppressed, and one at 6.0 s
// opens a new window. suppressed_ carries over from window to window until it is taken.
bool RecordBudget::Take(TimePoint now) {
  if (now >= window_end()) {
    window_start_ = now;
    taken_ = 0;
  }
  if (taken_ < per_second_) {
    ++taken_;
    return true;
  }
  ++suppressed_;
  return false;
}

uint64_t RecordBudget::TakeSuppressed() { return std::exchange(suppressed_, 0); }

struct NotifyListener::Impl {
  // Declared first and so destroyed last, after the sockets, acceptors and flush timer built on
  // it. The hint 1 says that a single thread runs it.
  asio::io_context io{1};
  std::vector<dns::TSIGKey> keys;
  dns::NotifyTrigger trigger;
  Duration tcp_timeout{};
  std::vector<std::string> addresses;  // as bound, ports taken
  std::vector<std::unique_ptr<udp::socket>> udp_sockets;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::thread thread;
  bool stopped = false;  // the thread that calls Stop

  // The listener's thread only.
  std::set<std::shared_ptr<Connection>> connections;
  bool closing = false;
  RecordBudget budget{kMaxRecordsPerSecond};
  asio::steady_timer flush{io};
  bool flush_armed = false;

  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> dropped{0};

  Status bind(const std::string& address);
  asio::awaitable<void> serveUDP(udp::socket& sock);
  asio::awaitable<void> acceptTCP(tcp::acceptor& acceptor);
  asio::awaitable<void> serveTCP(std::shared_ptr<Connection> c, std::string source);
  std::vector<uint8_t> handle(std::span<const uint8_t> message, const std::string& source,
                              std::string_view transport);
  void logVerdict(const dns::NotifyVerdict& v, const std::string& source,
                  std::string_view transport) const;
  void flushSuppressed();
  void closeAll();
};

// Stores the sockets only when both UDP and TCP are bound, so udp_sockets, acceptors and addresses
// keep the same length and order. Each step runs only while ec is clear, so the first error is the
// one reported.
Status NotifyListener::Impl::bind(const std::string& address) {
  auto hp = dns::SplitHostPort(address);
  if (!hp) return WrapFail("listen udp", hp.error());
  asio::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(hp->host, ec);
  if (ec) return Failf(ErrorKind::kInvalidArgument, "listen udp {}: invalid address", address);

  // Repeats only for port 0. If the kernel gives UDP port 40001 and TCP finds it taken, both
  // sockets are closed on leaving the scope and the next try gets a newly picked port; a failure
  // of the eighth try is returned.
  for (int attempt = 1;; ++attempt) {
    auto u = std::make_unique<udp::socket>(io);
    u->open(ip.is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec) onlyV6(*u, ip, ec);
    if (!ec) u->bind(udp::endpoint(ip, hp->port), ec);
    if (!ec) u->non_blocking(true, ec);  // an answer that does not fit the send buffer is dropped
    if (ec) return std::unexpected(bindError("udp", address, ec));
    const uint16_t port = u->local_endpoint().port();
    const std::string bound = dns::JoinHostPort(hp->host, port);

    auto t = std::make_unique<tcp::acceptor>(io);
    t->open(ip.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) onlyV6(*t, ip, ec);
    if (!ec) t->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) t->bind(tcp::endpoint(ip, port), ec);
    if (!ec) t->listen(kBacklog, ec);
    if (ec == asio::error::address_in_use && hp->port == 0 && attempt < kPickTries) continue;
    if (ec) return std::unexpected(bindError("tcp", bound, ec));
    udp_sockets.push_back(std::move(u));
    acceptors.push_back(std::move(t));
    addresses.push_back(bound);
    return Ok();
  }
}

void NotifyListener::Impl::logVerdict(const dns::NotifyVerdict& v, const std::string& source,
                                      std::string_view transport) const {
  const logging::Logger log = logging::Default();
  if (v.Outcome == dns::NotifyOutcome::kAccepted) {
    if (v.Key.empty()) {
      log.Info("NOTIFY accepted",
               {{"source", source}, {"transport", transport}, {"zone", v.Zone}, {"type", v.Type}});
    } else {
      log.Info("NOTIFY accepted", {{"source", source},
                                   {"transport", transport},
                                   {"zone", v.Zone},
                                   {"type", v.Type},
                                   {"key", v.Key}});
    }
    return;
  }
  const std::string rcode = dns::RcodeName(v.Rcode);
  if (v.Key.empty()) {
    log.Warn("NOTIFY refused", {{"source", source},
                                {"transport", transport},
                                {"zone", v.Zone},
                                {"type", v.Type},
                                {"rcode", rcode},
                                {"reason", v.Reason}});
  } else {
    log.Warn("NOTIFY refused", {{"source", source},
                                {"transport", transport},
                                {"zone", v.Zone},
                                {"type", v.Type},
                                {"rcode", rcode},
                                {"reason", v.Reason},
                                {"key", v.Key}});
  }
}

void NotifyListener::Impl::flushSuppressed() {
  flush_armed = false;
  if (const uint64_t n = budget.TakeSuppressed(); n > 0) {
    logging::Default().Warn("NOTIFY records suppressed", {{"count", n}});
  }
}

// Returns the bytes to send, or nothing when no answer is due. It never suspends, so the caller's
// buffer stays unchanged meanwhile, but no other socket is served until the judging and the
// trigger are done.
std::vector<uint8_t> NotifyListener::Impl::handle(std::span<const uint8_t> message,
                                                  const std::string& source,
                                                  std::string_view transport) {
  dns::NotifyVerdict v = dns::HandleNotify(message, keys, trigger);
  switch (v.Outcome) {
    case dns::NotifyOutcome::kDropped:
      dropped.fetch_add(1, std::memory_order_relaxed);
      return {};
    case dns::NotifyOutcome::kAccepted:
      accepted.fetch_add(1, std::memory_order_relaxed);
      break;
    case dns::NotifyOutcome::kRefused:
      refused.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  // A flood must not stall the process logger: past the budget, records
  // are counted and the count logged when the second ends.
  if (budget.Take(std::chrono::steady_clock::now())) {
    logVerdict(v, source, transport);
  } else if (!flush_armed && !closing) {
    // Not armed once closing is set: a new wait could keep io.run() going for up to a second, and
    // the thread logs the remaining count itself after the run.
    flush_armed = true;
    flush.expires_at(budget.window_end());
    flush.async_wait([this](const asio::error_code& ec) {
      if (!ec) flushSuppressed();
    });
  }
  // A member is not moved implicitly on return; without std::move the answer would be copied.
  return std::move(v.Answer);
}

asio::awaitable<void> NotifyListener::Impl::serveUDP(udp::socket& sock) {
  std::vector<uint8_t> buf(kMaxMessage);
  udp::endpoint from;
  asio::error_code ec;
  while (!closing) {
    const size_t n = co_await sock.async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    // A datagram that arrived just before the close comes without an error, but is no longer
    // handled.
    if (closing) break;
    if (ec) continue;
    const auto answer = handle({buf.data(), n}, sourceOf(from), "udp");
    if (!answer.empty()) sock.send_to(asio::buffer(answer), from, 0, ec);
  }
}

asio::awaitable<void> NotifyListener::Impl::acceptTCP(tcp::acceptor& acceptor) {
  asio::error_code ec;
  while (!closing) {
    tcp::socket sock(io);
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (closing) break;
    if (ec) {
      // Without the pause, the connection still waiting would make the accept fail again at once,
      // in a busy loop. closeAll does not cancel this timer, so a stop may have to wait for it,
      // about 100 ms.
      asio::steady_timer pause(io, kAcceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Fails when the peer has already gone. At the limit of 32, a connection is accepted and
    // closed rather than left waiting in the backlog.
    const auto peer = sock.remote_endpoint(ec);
    if (ec || connections.size() >= kMaxConnections) {
      sock.close(ec);
      continue;
    }
    auto c = std::make_shared<Connection>(std::move(sock));
    // Inserted before the spawn, so that the limit above and closeAll both take it into account.
    connections.insert(c);
    asio::co_spawn(io, serveTCP(std::move(c), sourceOf(peer)), asio::detached);
  }
}

asio::awaitable<void> NotifyListener::Impl::serveTCP(std::shared_ptr<Connection> c,
                                                     std::string source) {
  asio::error_code ec;
  std::vector<uint8_t> message;
  for (size_t i = 0; i < kMaxMessagesPerConnection && !closing; ++i) {
    // One timeout covers the idle wait, the prefix and the body together, so a peer sending byte
    // by byte cannot stretch it.
    startStep(c, tcp_timeout);
    uint8_t prefix[2];
    co_await asio::async_read(c->sock, asio::buffer(prefix),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // The length is big-endian: bytes 1 and 44 give 1 * 256 + 44 = 300. With a length of 0 the
    // next read completes at once and handle gets an empty message.
    message.resize(size_t{prefix[0]} << 8 | prefix[1]);
    co_await asio::async_read(c->sock, asio::buffer(message),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closing) break;
    std::vector<uint8_t> answer = handle(message, source, "tcp");
    if (answer.empty()) continue;
    // No longer than the message, so its length fits the prefix.
    const auto len = static_cast<uint16_t>(answer.size());
    answer.insert(answer.begin(), {static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    startStep(c, tcp_timeout);
    co_await asio::async_write(c->sock, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  // The pending timer's handler holds a reference: without the cancel in Close, it would keep the
  // connection and io.run() alive until the timeout.
  c->Close();
  connections.erase(c);
}

// Closing only makes pending operations complete with an error later, from io.run(). No coroutine
// resumes inside these loops, so none erases from connections while it is being iterated.
void NotifyListener::Impl::closeAll() {
  closing = true;
  asio::error_code ignored;
  for (auto& s : udp_sockets) s->close(ignored);
  for (auto& a : acceptors) a->close(ignored);
  for (const auto& c : connections) c->Close();
  flush.cancel();
}

NotifyListener::NotifyListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NotifyListener::~NotifyListener() { Stop(); }

Result<std::unique_ptr<NotifyListener>> NotifyListener::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->keys = std::move(options.keys);
  impl->trigger = std::move(options.trigger);
  impl->tcp_timeout = options.tcp_timeout;
  for (const auto& address : options.addresses) {
    if (auto bound = impl->bind(address); !bound) return std::unexpected(bound.error());
  }
  // Spawned before the thread starts, as io.run() returns at once when it finds no work. Until
  // then none of the coroutines runs.
  for (auto& s : impl->udp_sockets) asio::co_spawn(impl->io, impl->serveUDP(*s), asio::detached);
  for (auto& a : impl->acceptors) asio::co_spawn(impl->io, impl->acceptTCP(*a), asio::detached);
  // The thread uses the raw pointer, which stays valid when impl moves into the listener; Stop
  // joins the thread before Impl is destroyed.
  Impl* p = impl.get();
  impl->thread = std::thread([p] {
    p->io.run();
    p->flushSuppressed();  // what the last second still counted
  });
  return std::unique_ptr<NotifyListener>(new NotifyListener(std::move(impl)));
}

const std::vector<std::string>& NotifyListener::addresses() const { return impl_->addresses; }

Stats NotifyListener::stats() const {
  return {.accepted = impl_->accepted.load(std::memory_order_relaxed),
          .refused = impl_->refused.load(std::memory_order_relaxed),
          .dropped = impl_->dropped.load(std::memory_order_relaxed)};
}

// stopped is a plain bool, so calls from different threads must not overlap. The destructor calls
// this too and returns early after an explicit stop.
void NotifyListener::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  Impl* p = impl_.get();
  asio::post(p->io, [p] { p->closeAll(); });
  p->thread.join();
}

}  // namespace keyferry::listen
