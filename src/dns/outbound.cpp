#include "dns/outbound.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>
#include <unordered_map>

#include "base/sys.h"
#include "base/text.h"
#include "dns/knot.h"
#include "dns/transport.h"
#include "dns/wire.h"

namespace keyferry::dns {

// ---------------------------------------------------------------- InflightLimit

struct InflightLimit::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;  // cancelled to resume the waiter; on the waiter's loop
  // Guarded by the limit's mu_.
  bool queued = false;
  bool granted = false;
  std::list<std::shared_ptr<Waiter>>::iterator place;
};

InflightLimit::Permit::Permit(Permit&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)) {}

InflightLimit::Permit& InflightLimit::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->release();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

InflightLimit::Permit::~Permit() {
  if (owner_ != nullptr) owner_->release();
}

InflightLimit::InflightLimit(size_t limit) : limit_(limit) {}

size_t InflightLimit::in_use() const {
  const std::lock_guard lock(mu_);
  return in_use_;
}

size_t InflightLimit::waiting() const {
  const std::lock_guard lock(mu_);
  return queue_.size();
}

void InflightLimit::release() {
  const std::lock_guard lock(mu_);
  if (queue_.empty()) {
    --in_use_;
    return;
  }
  // The slot goes straight to the oldest waiter, so a newcomer cannot take
  // it first. Posting under the lock means a waiter that has left the queue
  // is never posted to, even when its loop is going away.
  std::shared_ptr<Waiter> w = std::move(queue_.front());
  queue_.pop_front();
  w->queued = false;
  w->granted = true;
  asio::post(w->wake.get_executor(), [w] { w->wake.cancel(); });
}

asio::awaitable<Result<InflightLimit::Permit>> InflightLimit::Acquire(const Context& ctx) {
  if (auto e = ctx.Err()) co_return std::unexpected(*e);
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  bool now = false;
  {
    const std::lock_guard lock(mu_);
    if (queue_.empty() && in_use_ < limit_) {
      ++in_use_;
      now = true;
    } else {
      w->place = queue_.insert(queue_.end(), w);
      w->queued = true;
    }
  }
  if (now) co_return Permit(this);

  // Leaves the queue however the wait ends, also when the loop destroys the
  // suspended coroutine; a slot granted meanwhile is passed on.
  struct Leave {
    InflightLimit* self;
    Waiter* w;
    bool keep = false;
    ~Leave() {
      bool pass_on = false;
      {
        const std::lock_guard lock(self->mu_);
        if (w->queued) {
          self->queue_.erase(w->place);
          w->queued = false;
        } else {
          pass_on = w->granted && !keep;
        }
      }
      if (pass_on) self->release();
    }
  } leave{this, w.get()};

  if (auto d = ctx.Deadline()) {
    w->wake.expires_at(*d);
  } else {
    w->wake.expires_at(asio::steady_timer::time_point::max());
  }
  const std::stop_callback on_cancel(
      ctx.token(), [w] { asio::post(w->wake.get_executor(), [w] { w->wake.cancel(); }); });
  for (;;) {
    {
      const std::lock_guard lock(mu_);
      if (w->granted) break;
    }
    if (auto e = ctx.Err()) co_return std::unexpected(*e);
    asio::error_code ec;
    co_await w->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  leave.keep = true;
  co_return Permit(this);
}

// ---------------------------------------------------------------- Outbound

namespace {

bool isLoopback(const asio::ip::address& a) {
  if (a.is_loopback()) return true;
  if (!a.is_v6()) return false;
  const auto v6 = a.to_v6();
  return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
}

// "read udp 192.0.2.1:53: i/o timeout": the texts of the one-socket exchange.
Error netError(std::string_view verb, const std::string& server, std::string_view what,
               ErrorKind kind) {
  return Error(fmt::format("{} udp {}: {}", verb, server, what), kind);
}

Error netErrno(std::string_view verb, const std::string& server, int err) {
  return netError(verb, server, ErrnoText(err), KindFromErrno(err));
}

// What makes a query unfit to send, or nothing: too short for a header, or
// without a whole question section.
std::optional<std::string_view> queryProblem(std::span<const uint8_t> query) {
  if (query.size() < kHeaderSize) return "query too short";
  if (!SameQuestion(query, query)) return "query without a whole question section";
  return std::nullopt;
}

// An exchange waiting on a socket. Only the loop's thread touches it.
struct Pending {
  Pending(const asio::any_io_executor& ex, std::vector<uint8_t> w)
      : wake(ex), wire(std::move(w)), query(wire) {}

  // The first outcome wins; the exchange resumes when the loop next runs.
  void Finish(Result<std::vector<uint8_t>> r) {
    if (outcome) return;
    outcome = std::move(r);
    wake.cancel();
  }

  asio::steady_timer wake;         // expires at the exchange's deadline
  std::vector<uint8_t> wire;       // the query as sent, with the socket's ID
  std::span<const uint8_t> query;  // all of wire
  std::optional<Result<std::vector<uint8_t>>> outcome;
};

}  // namespace

struct Outbound::Socket : std::enable_shared_from_this<Outbound::Socket> {
  Socket(asio::io_context& io, const std::string& server_name, bool many)
      : sock(io), server(server_name), shared(many) {}

  // Keeps one receive outstanding until the socket is closed. The handler
  // holds the socket, so an Outbound may go while a receive is under way.
  void Receive() {
    sock.async_receive(asio::buffer(buf.get(), kBufSize), MSG_TRUNC,
                       [self = shared_from_this()](const asio::error_code& ec, size_t n) {
                         self->received(ec, n);
                       });
  }

  void FailAll(const Error& e) {
    // Finish leaves the table alone: each exchange takes its own ID out.
    for (auto& [id, p] : pending) p->Finish(std::unexpected(e));
  }

  // Sends the query when the loop next runs, with the others queued on this
  // socket meanwhile: one sendmmsg for a turn's queries instead of one send
  // each, and one wake-up of the server for them. A query whose exchange
  // has ended by then is not sent.
  void Queue(std::shared_ptr<Pending> p) {
    outq.push_back(std::move(p));
    if (flush_posted || write_wait) return;
    flush_posted = true;
    asio::post(sock.get_executor(), [self = shared_from_this()] {
      self->flush_posted = false;
      self->flush();
    });
  }

  void Close() {
    closed = true;
    asio::error_code ignored;
    sock.close(ignored);
  }

  asio::ip::udp::socket sock;
  const std::string server;
  std::unordered_map<uint16_t, Pending*> pending;  // by the message ID they were sent with
  // One byte more than the largest datagram accepted: with MSG_TRUNC the
  // kernel reports anything longer by its real length.
  static constexpr size_t kBufSize = kMaxUDPSize + 1;
  // Left uninitialised: a socket of one query does not clear 4 KiB for it.
  std::unique_ptr<uint8_t[]> buf{new uint8_t[kBufSize]};
  std::vector<uint8_t> batch;  // drain's slots of buf's size, made at its first use
  const bool shared;           // a loopback server's, for many queries
  bool closed = false;
  std::vector<std::shared_ptr<Pending>> outq;  // queued by Queue, oldest first
  bool flush_posted = false;                   // a flush is posted to the loop
  bool write_wait = false;                     // waiting for the socket to take more

 private:
  void flush() {
    constexpr size_t kBatch = 64;
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::erase_if(outq, [](const auto& p) { return p->outcome.has_value(); });
    size_t i = 0;
    while (i < outq.size() && !closed) {
      const size_t n = std::min(kBatch, outq.size() - i);
      for (size_t k = 0; k < n; ++k) {
        auto& wire = outq[i + k]->wire;
        iov[k] = {wire.data(), wire.size()};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      const int sent = ::sendmmsg(sock.native_handle(), msgs.data(), static_cast<unsigned>(n), 0);
      if (sent > 0) {
        i += static_cast<size_t>(sent);
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        // The socket's send buffer is full: the rest goes once it takes more.
        outq.erase(outq.begin(), outq.begin() + static_cast<std::ptrdiff_t>(i));
        write_wait = true;
        sock.async_wait(asio::ip::udp::socket::wait_write,
                        [self = shared_from_this()](const asio::error_code& ec) {
                          self->write_wait = false;
                          if (ec) {
                            self->failQueued(netErrno("write", self->server, ec.value()));
                          } else {
                            self->flush();
                          }
                        });
        return;
      }
      if (err == ECONNREFUSED) {
        // The error an earlier datagram left on the socket: the resolver's
        // port is closed for every query on it, those queued included.
        FailAll(netErrno("read", server, err));
        break;
      }
      outq[i]->Finish(std::unexpected(netErrno("write", server, err)));
      ++i;
    }
    outq.clear();
  }

  void failQueued(const Error& e) {
    for (auto& p : outq) p->Finish(std::unexpected(e));
    outq.clear();
  }

  void received(const asio::error_code& ec, size_t n) {
    if (closed || ec == asio::error::operation_aborted) return;
    if (ec) {
      // An ICMP error on a connected socket: the resolver cannot be reached
      // from here, for every query waiting on this socket.
      FailAll(netErrno("read", server, ec.value()));
    } else {
      deliver(std::span<const uint8_t>(buf.get(), kBufSize), n);
      // A socket of one query expects nothing more.
      if (shared) drain();
    }
    Receive();
  }

  // The datagrams that came with the first, taken a batch per recvmmsg
  // instead of one receive and one turn of the loop each.
  void drain() {
    constexpr size_t kBatch = 16;
    constexpr size_t kSlot = kMaxUDPSize + 1;
    if (batch.empty()) batch.resize(kBatch * kSlot);
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    for (;;) {
      for (size_t k = 0; k < kBatch; ++k) {
        iov[k] = {batch.data() + k * kSlot, kSlot};
        msgs[k] = {};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      // MSG_TRUNC: each length is the datagram's own, as for the first.
      const int got =
          ::recvmmsg(sock.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
      if (got <= 0) {
        // Nothing more (EAGAIN); an error on the socket is reported to
        // the outstanding receive, which comes next.
        return;
      }
      for (int k = 0; k < got && !closed; ++k) {
        deliver(std::span<uint8_t>(batch.data() + static_cast<size_t>(k) * kSlot, kSlot),
                msgs[static_cast<size_t>(k)].msg_len);
      }
      if (closed || static_cast<size_t>(got) < kBatch) return;
    }
  }

  // A datagram of n bytes, of which what fits is in room.
  void deliver(std::span<const uint8_t> room, size_t n) {
    const std::span<const uint8_t> d(room.data(), std::min(n, room.size()));
    if (n < 2) return;  // carries no ID: nobody to blame
    const auto it = pending.find(knot_wire_get_id(d.data()));
    if (it == pending.end()) return;
    Pending* p = it->second;
    if (n < kHeaderSize) {
      // Too short to show a question, but its ID names a query in flight:
      // it fails that query as it failed a one-socket exchange.
      p->Finish(std::unexpected(netError(
          "read", server, fmt::format("short datagram of {} bytes", n), ErrorKind::kDataLoss)));
      return;
    }
    if (!SameQuestion(p->query, d)) return;  // a late answer to an earlier use of the ID
    if (n > kMaxUDPSize) {
      p->Finish(std::unexpected(netError(
          "read", server, fmt::format("oversized datagram of {} bytes", n), ErrorKind::kDataLoss)));
      return;
    }
    p->Finish(std::vector<uint8_t>(d.begin(), d.end()));
  }
};

struct Outbound::Server {
  std::string name;
  std::optional<Error> address_error;  // the address does not parse: for good
  asio::ip::udp::endpoint endpoint;
  bool loopback = false;                         // on this host: shared sockets
  std::vector<std::shared_ptr<Socket>> sockets;  // a loopback server's; empty until opened
  size_t next = 0;                               // where the search for a socket starts
};

namespace {

// Asked of the kernel for each socket, which caps it at net.core.rmem_max:
// answers to many queries may arrive between two turns of the loop.
constexpr int kReceiveBuffer = 1 << 20;

constexpr size_t kIDBatch = 256;

}  // namespace

bool IsLoopbackServer(const std::string& server) {
  auto sa = NumericAddress(server, SOCK_DGRAM);
  if (!sa) return false;
  asio::ip::udp::endpoint endpoint;
  std::memcpy(endpoint.data(), &sa->addr, sa->len);
  endpoint.resize(sa->len);
  return isLoopback(endpoint.address());
}

Outbound::Outbound(asio::io_context& io, std::vector<std::string> servers,
                   size_t sockets_per_server, InflightLimit* limit, ExchangeObserver* observer)
    : io_(io),
      names_(std::move(servers)),
      limit_(limit),
      observer_(observer),
      sockets_per_server_(std::max<size_t>(sockets_per_server, 1)) {
  for (const std::string& name : names_) {
    auto s = std::make_unique<Server>();
    s->name = name;
    if (auto sa = NumericAddress(name, SOCK_DGRAM); !sa) {
      s->address_error = netError("dial", name, sa.error().message(), sa.error().kind());
    } else {
      std::memcpy(s->endpoint.data(), &sa->addr, sa->len);
      s->endpoint.resize(sa->len);
      s->loopback = isLoopback(s->endpoint.address());
      // A failure is kept for the first exchange, which tries again.
      if (s->loopback) (void)open(*s);
    }
    servers_.push_back(std::move(s));
  }
}

Outbound::~Outbound() {
  for (auto& s : servers_) {
    for (auto& sock : s->sockets) {
      sock->FailAll(Context::CanceledError());
      sock->Close();
    }
  }
}

void Outbound::CancelAll() {
  // Each token's callbacks post the ends of their exchanges to the loop.
  for (const Context& c : active_) c.Cancel();
}

Result<std::shared_ptr<Outbound::Socket>> Outbound::openSocket(const Server& s, bool shared) {
  const bool v6 = s.endpoint.protocol() == asio::ip::udp::v6();
  const asio::ip::udp::endpoint any(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0);
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(netErrno("dial", s.name, errno));
  auto sock = std::make_shared<Socket>(io_, s.name, shared);
  asio::error_code ec;
  sock->sock.assign(any.protocol(), fd, ec);  // the socket object owns fd from here on
  if (ec) {
    ::close(fd);
    return std::unexpected(netErrno("dial", s.name, ec.value()));
  }
  sock->sock.non_blocking(true, ec);
  if (ec) return std::unexpected(netErrno("dial", s.name, ec.value()));
  if (shared) {
    // Best effort: the kernel's default still works, with drops under load.
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
  }
  // Connecting binds the socket to a random free port of the kernel's
  // ephemeral range, as a bind to port 0 would.
  if (::connect(fd, s.endpoint.data(), s.endpoint.size()) != 0) {
    return std::unexpected(netErrno("dial", s.name, errno));
  }
  sock->Receive();
  return sock;
}

Status Outbound::open(Server& s) {
  if (s.address_error) return std::unexpected(*s.address_error);
  if (!s.sockets.empty()) return Ok();
  std::vector<std::shared_ptr<Socket>> sockets;
  for (size_t i = 0; i < sockets_per_server_; ++i) {
    auto sock = openSocket(s, true);
    if (!sock) {
      for (auto& opened : sockets) opened->Close();
      return std::unexpected(sock.error());
    }
    sockets.push_back(std::move(*sock));
  }
  s.sockets = std::move(sockets);
  return Ok();
}

uint16_t Outbound::randomID() {
  if (ids_.empty()) {
    ids_.resize(kIDBatch);
    auto* p = reinterpret_cast<uint8_t*>(ids_.data());
    const size_t want = ids_.size() * sizeof(uint16_t);
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::getrandom(p + got, want - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      got += static_cast<size_t>(n);
    }
    // getrandom cannot fail once the pool is ready; should it, whole IDs
    // still come from the kernel, one call each.
    ids_.resize(got / sizeof(uint16_t));
    if (ids_.empty()) return RandomID();
  }
  const uint16_t id = ids_.back();
  ids_.pop_back();
  return id;
}

std::optional<uint16_t> Outbound::drawID(const Socket& s) {
  constexpr size_t kIDs = 65536;
  if (s.pending.size() >= kIDs) return std::nullopt;
  // Uniform over the free IDs: draw again while the ID is taken, which
  // takes few draws unless the socket is nearly full.
  for (int tries = 0; tries < 64; ++tries) {
    const uint16_t id = randomID();
    if (!s.pending.contains(id)) return id;
  }
  uint16_t id = randomID();
  while (s.pending.contains(id)) ++id;
  return id;
}

std::shared_ptr<Outbound::Socket> Outbound::pickSocket(Server& s) {
  // The least busy socket, ties broken in turn, keeps the ID spaces sparse.
  const size_t n = s.sockets.size();
  size_t best = s.next % n;
  for (size_t i = 1; i < n; ++i) {
    const size_t j = (s.next + i) % n;
    if (s.sockets[j]->pending.size() < s.sockets[best]->pending.size()) best = j;
  }
  s.next = best + 1;
  return s.sockets[best];
}

namespace {

// What ended the exchange; nothing for a cancelled one, which says nothing
// about the server.
template <class T>
std::optional<ExchangeOutcome> outcomeOf(const Result<T>& r) {
  if (r) return ExchangeOutcome::kOk;
  if (r.error().Is(ErrorKind::kCancelled)) return std::nullopt;
  if (r.error().Is(ErrorKind::kDeadlineExceeded)) return ExchangeOutcome::kTimeout;
  return ExchangeOutcome::kError;
}

template <class T>
void tell(ExchangeObserver* observer, const Result<T>& r,
          std::chrono::steady_clock::time_point start) {
  if (observer == nullptr) return;
  if (auto outcome = outcomeOf(r)) {
    observer->ExchangeEnded(
        *outcome, std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start));
  }
}

}  // namespace

asio::awaitable<Result<std::vector<uint8_t>>> Outbound::Exchange(const Context& ctx, size_t server,
                                                                 std::span<const uint8_t> query,
                                                                 Duration timeout) {
  std::array<Result<std::vector<uint8_t>>, 1> out;
  const std::array<std::span<const uint8_t>, 1> queries = {query};
  co_await ExchangeTogether(ctx, server, queries, timeout, out);
  co_return std::move(out[0]);
}

asio::awaitable<Result<std::vector<std::vector<uint8_t>>>> Outbound::ExchangeTCP(
    const Context& ctx, const std::string& server, std::vector<std::vector<uint8_t>> queries,
    Duration timeout, TCPOptions options) {
  const auto start = std::chrono::steady_clock::now();
  auto r = co_await exchangeTCP(ctx, server, std::move(queries), timeout, options);
  tell(observer_, r, start);
  co_return r;
}

asio::awaitable<void> Outbound::ExchangeTogether(const Context& ctx, size_t server,
                                                 std::span<const std::span<const uint8_t>> queries,
                                                 Duration timeout,
                                                 std::span<Result<std::vector<uint8_t>>> out) {
  const auto start = std::chrono::steady_clock::now();
  const size_t n = std::min(queries.size(), out.size());
  // Every query ends with the same outcome; each is told to the observer.
  const auto all = [&](const Error& e) {
    for (size_t i = 0; i < n; ++i) out[i] = std::unexpected(e);
  };
  struct Tell {
    ExchangeObserver* observer;
    std::span<Result<std::vector<uint8_t>>> out;
    std::chrono::steady_clock::time_point start;
    ~Tell() {
      for (const auto& r : out) tell(observer, r, start);
    }
  } told{observer_, out.first(n), start};

  if (n > kMaxExchangeBatch) {
    all(Error(fmt::format("more than {} queries at once", kMaxExchangeBatch),
              ErrorKind::kInvalidArgument));
    co_return;
  }
  if (auto e = ctx.Err()) {
    all(*e);
    co_return;
  }
  if (server >= servers_.size()) {
    all(Error(fmt::format("no DNS server number {} among {}", server, servers_.size()),
              ErrorKind::kInvalidArgument));
    co_return;
  }
  Server& srv = *servers_[server];
  const std::string& name = srv.name;
  // The queries that may go: a query unfit to send ends at once, alone.
  std::array<bool, kMaxExchangeBatch> live{};
  size_t live_count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (auto problem = queryProblem(queries[i])) {
      out[i] = std::unexpected(netError("write", name, *problem, ErrorKind::kInvalidArgument));
    } else {
      live[i] = true;
      ++live_count;
    }
  }
  if (live_count == 0) co_return;
  const auto fail_live = [&](const Error& e) {
    for (size_t i = 0; i < n; ++i) {
      if (live[i]) out[i] = std::unexpected(e);
    }
  };
  if (srv.address_error) {
    fail_live(*srv.address_error);
    co_return;
  }
  if (srv.loopback) {
    if (auto opened = open(srv); !opened) {
      fail_live(opened.error());
      co_return;
    }
  }

  const auto deadline = ExchangeDeadline(ctx, timeout);
  // The exchanges' own token: it reaches its deadline with them, and
  // CancelAll cancels it.
  active_.push_front(Context::WithDeadline(ctx, deadline));
  const Context op = active_.front();
  struct Leave {
    std::list<Context>& active;
    std::list<Context>::iterator it;
    ~Leave() { active.erase(it); }
  } leave{active_, active_.begin()};
  // What ended a wait that got no outcome.
  const auto ended = [&]() -> Error {
    if (auto e = ctx.Err()) return *e;
    if (op.token().stop_requested()) return Context::CanceledError();
    return netError("read", name, "i/o timeout", ErrorKind::kDeadlineExceeded);
  };

  // One slot of the cap for each query.
  std::array<InflightLimit::Permit, kMaxExchangeBatch> permits;
  if (limit_ != nullptr) {
    for (size_t i = 0; i < n; ++i) {
      if (!live[i]) continue;
      auto got = co_await limit_->Acquire(op);
      if (!got || op.Err()) {
        fail_live(ended());
        co_return;
      }
      permits[i] = std::move(*got);
    }
  }

  // Each query registered on its socket under an ID of its own. The guard
  // holds the sockets, so the IDs are given back even after a close; a
  // socket of one query alone is closed with it.
  struct Entry {
    std::shared_ptr<Socket> sock;
    std::shared_ptr<Pending> pending;
    uint16_t id = 0;
  };
  struct Unregister {
    std::array<Entry, kMaxExchangeBatch> entries;
    bool own = false;
    ~Unregister() {
      for (auto& e : entries) {
        if (!e.pending) continue;
        e.sock->pending.erase(e.id);
        if (own) e.sock->Close();
      }
    }
  } reg;
  reg.own = !srv.loopback;
  for (size_t i = 0; i < n; ++i) {
    if (!live[i]) continue;
    std::shared_ptr<Socket> sock;
    if (srv.loopback) {
      sock = pickSocket(srv);
    } else {
      auto fresh = openSocket(srv, false);
      if (!fresh) {
        out[i] = std::unexpected(fresh.error());
        live[i] = false;
        continue;
      }
      sock = std::move(*fresh);
    }
    const auto id = drawID(*sock);
    if (!id) {
      out[i] = std::unexpected(
          netError("write", name, "no free message ID", ErrorKind::kResourceExhausted));
      live[i] = false;
      if (!srv.loopback) sock->Close();
      continue;
    }
    std::vector<uint8_t> msg(queries[i].begin(), queries[i].end());
    knot_wire_set_id(msg.data(), *id);
    auto pending = std::make_shared<Pending>(io_.get_executor(), std::move(msg));
    sock->pending.emplace(*id, pending.get());
    reg.entries[i] = Entry{std::move(sock), std::move(pending), *id};
  }
  // The callback's own type, not std::function: nothing allocated for it.
  std::array<std::shared_ptr<Pending>, kMaxExchangeBatch> pendings;
  for (size_t i = 0; i < n; ++i) pendings[i] = reg.entries[i].pending;
  const std::stop_callback on_cancel(op.token(), [ex = io_.get_executor(), pendings] {
    asio::post(ex, [pendings] {
      for (const auto& p : pendings) {
        if (p) p->Finish(std::unexpected(Context::CanceledError()));
      }
    });
  });

  for (size_t i = 0; i < n; ++i) {
    if (!live[i]) continue;
    Entry& e = reg.entries[i];
    if (srv.loopback) {
      e.sock->Queue(e.pending);
      continue;
    }
    asio::error_code ec;
    e.sock->sock.send(asio::buffer(e.pending->wire), 0, ec);
    if (ec == asio::error::would_block) {
      ec = {};
      co_await e.sock->sock.async_send(asio::buffer(e.pending->wire),
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec == asio::error::connection_refused) {
      // The error an earlier datagram left on the socket: the server's port
      // is closed.
      e.sock->FailAll(netErrno("read", name, ec.value()));
    } else if (ec) {
      e.pending->Finish(std::unexpected(netErrno("write", name, ec.value())));
    }
  }

  // Sent together, waited for together: each wait ends with its answer or
  // at the deadline they share.
  for (size_t i = 0; i < n; ++i) {
    if (!live[i]) continue;
    Pending& p = *reg.entries[i].pending;
    if (!p.outcome) {
      p.wake.expires_at(deadline);
      asio::error_code wait_ec;
      co_await p.wake.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
    }
    if (p.outcome) {
      out[i] = std::move(*p.outcome);
    } else {
      out[i] = std::unexpected(ended());
    }
  }
}

// ---------------------------------------------------------------- TCP

namespace {

// "read tcp 192.0.2.1:53: i/o timeout": the texts of the TCP exchange.
Error tcpError(std::string_view verb, const std::string& server, std::string_view what,
               ErrorKind kind) {
  return Error(fmt::format("{} tcp {}: {}", verb, server, what), kind);
}

Error tcpErrorCode(std::string_view verb, const std::string& server, const asio::error_code& ec) {
  if (ec == asio::error::eof) {
    return tcpError(verb, server, "connection closed before the whole response",
                    ErrorKind::kUnavailable);
  }
  if (ec.category() == asio::system_category()) {
    return tcpError(verb, server, ErrnoText(ec.value()), KindFromErrno(ec.value()));
  }
  return tcpError(verb, server, LowerFirst(ec.message()), ErrorKind::kUnavailable);
}

// One TCP exchange's connection and the timer bounding its current step.
// Handlers that may run after the exchange is gone (the timer's, the
// token's) hold it by shared_ptr. Only the loop's thread touches it.
//
// A deadline or a cancellation closes the socket rather than cancelling its
// operation: a step of a composed read or write that has completed but not
// yet been handed on would escape a cancel, and the next step would wait
// for good. On a closed socket every operation fails at once.
struct TCPCall {
  explicit TCPCall(asio::io_context& io) : sock(io), timer(io) {}

  void Close() {
    asio::error_code ignored;
    timer.cancel();
    sock.close(ignored);
  }

  asio::ip::tcp::socket sock;
  asio::steady_timer timer;
  uint64_t step = 0;       // bumped for each bounded step; older timer handlers do nothing
  bool timed_out = false;  // a step's deadline passed, which closed the socket
};

// Bounds the next step by the deadline: once it passes, timed_out is set
// and the socket closed. Plain functions, not lambdas in the coroutine,
// build the handlers: GCC 12 miscompiles lambdas with init-captures written
// inside coroutine bodies.
void startStep(const std::shared_ptr<TCPCall>& call, Context::Clock::time_point deadline) {
  const uint64_t step = ++call->step;
  call->timer.expires_at(deadline);
  call->timer.async_wait([call, step](const asio::error_code& ec) {
    if (ec || call->step != step) return;
    call->timed_out = true;
    asio::error_code ignored;
    call->sock.close(ignored);
  });
}

// For the token's stop callback, which may run on any thread: the socket is
// closed on the loop.
std::function<void()> closeOnLoop(asio::io_context& io, std::shared_ptr<TCPCall> call) {
  return [ex = io.get_executor(), call = std::move(call)] {
    asio::post(ex, [call] {
      asio::error_code ignored;
      call->sock.close(ignored);
    });
  };
}

// The token's error, or "context canceled" once the exchange's own token
// was cancelled (CancelAll); nothing while both are live.
std::optional<Error> tokenDone(const Context& ctx, const Context& op) {
  if (auto e = ctx.Err()) return e;
  if (op.token().stop_requested()) return Context::CanceledError();
  return std::nullopt;
}

// What ended a step that failed with ec: a token, whose close is what the
// step met, then the step's deadline, then the socket's own error.
Error stepFailed(const Context& ctx, const Context& op, const TCPCall& call, std::string_view verb,
                 const std::string& server, const asio::error_code& ec) {
  if (auto e = tokenDone(ctx, op)) return *e;
  if (call.timed_out) return tcpError(verb, server, "i/o timeout", ErrorKind::kDeadlineExceeded);
  return tcpErrorCode(verb, server, ec);
}

}  // namespace

asio::awaitable<Result<std::vector<std::vector<uint8_t>>>> Outbound::exchangeTCP(
    const Context& ctx, const std::string& server, std::vector<std::vector<uint8_t>> queries,
    Duration timeout, TCPOptions options) {
  if (auto e = ctx.Err()) co_return std::unexpected(*e);
  // Queries that cannot be sent fail before any connection is made.
  for (const auto& q : queries) {
    if (auto problem = queryProblem(q)) {
      co_return std::unexpected(tcpError("write", server, *problem, ErrorKind::kInvalidArgument));
    }
    if (auto framed = FrameTCP(q); !framed) {
      co_return std::unexpected(
          tcpError("write", server, framed.error().message(), ErrorKind::kInvalidArgument));
    }
  }
  if (queries.empty()) co_return std::vector<std::vector<uint8_t>>{};
  auto sa = NumericAddress(server, SOCK_STREAM);
  if (!sa) {
    co_return std::unexpected(tcpError("dial", server, sa.error().message(), sa.error().kind()));
  }
  asio::ip::tcp::endpoint endpoint;
  std::memcpy(endpoint.data(), &sa->addr, sa->len);
  endpoint.resize(sa->len);

  const auto connect_deadline = ExchangeDeadline(ctx, options.connect_timeout.value_or(timeout));
  // The exchange's own token, which CancelAll cancels.
  active_.push_front(Context::WithCancel(ctx));
  const Context op = active_.front();
  struct Leave {
    std::list<Context>& active;
    std::list<Context>::iterator it;
    ~Leave() { active.erase(it); }
  } leave{active_, active_.begin()};

  // One slot for the whole conversation; its wait counts toward the connect.
  InflightLimit::Permit permit;
  if (limit_ != nullptr) {
    const Context wait = Context::WithDeadline(op, connect_deadline);
    auto got = co_await limit_->Acquire(wait);
    if (auto e = tokenDone(ctx, op)) co_return std::unexpected(*e);
    if (!got || wait.Err()) {
      co_return std::unexpected(
          tcpError("dial", server, "i/o timeout", ErrorKind::kDeadlineExceeded));
    }
    permit = std::move(*got);
  }

  const auto call = std::make_shared<TCPCall>(io_);
  // Closes the connection however the call ends, also when the loop
  // destroys the suspended coroutine.
  struct Hangup {
    TCPCall* call;
    ~Hangup() { call->Close(); }
  } hangup{call.get()};
  const std::stop_callback<std::function<void()>> on_cancel(op.token(), closeOnLoop(io_, call));
  // A cancellation before this point has posted its close already, which
  // would run only once the connect is under way and read as a dial error.
  if (auto e = tokenDone(ctx, op)) co_return std::unexpected(*e);

  asio::error_code ec;
  call->sock.open(endpoint.protocol(), ec);
  if (ec) co_return std::unexpected(tcpErrorCode("dial", server, ec));
  startStep(call, connect_deadline);
  co_await call->sock.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(stepFailed(ctx, op, *call, "dial", server, ec));
  if (options.connected != nullptr) *options.connected = true;

  std::vector<std::vector<uint8_t>> answers;
  answers.reserve(queries.size());
  for (auto& query : queries) {
    uint16_t id = knot_wire_get_id(query.data());
    if (!options.keep_ids) {
      id = randomID();
      knot_wire_set_id(query.data(), id);
    }
    const auto framed = FrameTCP(query);  // its size was checked above

    // The query and its answer: one step.
    startStep(call, ExchangeDeadline(ctx, timeout));
    co_await asio::async_write(call->sock, asio::buffer(*framed),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(stepFailed(ctx, op, *call, "write", server, ec));
    uint8_t prefix[2];
    co_await asio::async_read(call->sock, asio::buffer(prefix),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(stepFailed(ctx, op, *call, "read", server, ec));
    const uint16_t len = knot_wire_read_u16(prefix);
    if (len < kHeaderSize) {
      co_return std::unexpected(tcpError(
          "read", server, fmt::format("short message of {} bytes", len), ErrorKind::kDataLoss));
    }
    std::vector<uint8_t> answer(len);
    co_await asio::async_read(call->sock, asio::buffer(answer),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(stepFailed(ctx, op, *call, "read", server, ec));

    if (const uint16_t got = knot_wire_get_id(answer.data()); got != id) {
      co_return std::unexpected(tcpError(
          "read", server, fmt::format("response ID {} does not match query ID {}", got, id),
          ErrorKind::kDataLoss));
    }
    if (!AnswersQuestion(query, answer)) {
      co_return std::unexpected(tcpError(
          "read", server, "response question does not match the query's", ErrorKind::kDataLoss));
    }
    answers.push_back(std::move(answer));
  }
  co_return answers;
}

// ---------------------------------------------------------------- blocking

namespace {

// Runs the call on a loop of the calling thread, with an Outbound of its own
// over the servers, until the call ends. The Outbound goes before its loop;
// handlers still queued then are dropped with the loop.
template <class T, class Call>
Result<T> runBlocking(std::vector<std::string> servers, Call call) {
  asio::io_context io(1);
  std::optional<Result<T>> got;
  {
    Outbound out(io, std::move(servers), 1);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got.emplace(co_await call(out)); }, asio::detached);
    while (!got) io.run_one();
  }
  return std::move(*got);
}

}  // namespace

Result<std::vector<uint8_t>> BlockingExchange(const Context& ctx, const std::string& server,
                                              std::span<const uint8_t> query, Duration timeout) {
  return runBlocking<std::vector<uint8_t>>(
      {server}, [&](Outbound& out) { return out.Exchange(ctx, 0, query, timeout); });
}

Result<std::vector<std::vector<uint8_t>>> BlockingExchangeTCP(
    const Context& ctx, const std::string& server, std::vector<std::vector<uint8_t>> queries,
    Duration timeout, TCPOptions options) {
  return runBlocking<std::vector<std::vector<uint8_t>>>({}, [&](Outbound& out) {
    return out.ExchangeTCP(ctx, server, std::move(queries), timeout, options);
  });
}

}  // namespace keyferry::dns
