#include "dns/transport.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stop_token>

#include "base/text.h"
#include "dns/knot.h"
#include "dns/wire.h"

namespace keyferry::dns {

Result<std::vector<uint8_t>> FrameTCP(std::span<const uint8_t> message) {
  if (message.size() > 65535) {
    return Failf(ErrorKind::kInvalidArgument, "message of {} bytes is too long", message.size());
  }
  std::vector<uint8_t> out(2 + message.size());
  knot_wire_write_u16(out.data(), static_cast<uint16_t>(message.size()));
  std::copy(message.begin(), message.end(), out.begin() + 2);
  return out;
}

Context::Clock::time_point ExchangeDeadline(const Context& ctx, Duration timeout) {
  auto deadline = Context::Clock::now() + timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  return deadline;
}

Result<SocketAddress> NumericAddress(const std::string& server, int type) {
  auto hp = SplitHostPort(server);
  if (!hp) return Fail(hp.error().message(), ErrorKind::kInvalidArgument);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(hp->port);
  const int gai = ::getaddrinfo(hp->host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0 || res == nullptr) {
    const std::string why = gai == EAI_SYSTEM ? ErrnoText(errno) : LowerFirst(gai_strerror(gai));
    return Failf(ErrorKind::kInvalidArgument, "invalid address {}: {}", hp->host, why);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  SocketAddress out;
  out.len = res->ai_addrlen;
  std::memcpy(&out.addr, res->ai_addr, res->ai_addrlen);
  return out;
}

namespace {

using Clock = Context::Clock;

// An eventfd that becomes readable when the token is cancelled, so that a
// wait on a socket ends at once instead of at its deadline.
class CancelWake {
 public:
  explicit CancelWake(std::stop_token token)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), cb_(std::move(token), Notify{fd_.get()}) {}
  int fd() const { return fd_.get(); }

 private:
  struct Notify {
    int fd;
    void operator()() const {
      if (fd < 0) return;
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof(one));
    }
  };
  UniqueFd fd_;  // declared first: outlives the callback that writes to it
  std::stop_callback<Notify> cb_;
};

// Names what failed the way the error texts put it: "read udp 192.0.2.1:53".
struct Op {
  const char* verb;
  const char* net;
  const std::string& server;

  Error Err(std::string_view what, ErrorKind kind) const {
    return Error(fmt::format("{} {} {}: {}", verb, net, server, what), kind);
  }
  Error Errno(int err) const { return Err(ErrnoText(err), KindFromErrno(err)); }
};

// Waits until the socket is ready for the events. Ends with the token's
// error once it is cancelled or past its deadline, and with an i/o timeout
// at the exchange deadline.
Status WaitReady(const Context& ctx, int fd, short events, Clock::time_point deadline,
                 const CancelWake& wake, const Op& op) {
  for (;;) {
    if (auto e = ctx.Err()) return std::unexpected(*e);
    const auto now = Clock::now();
    if (now >= deadline)
      return std::unexpected(op.Err("i/o timeout", ErrorKind::kDeadlineExceeded));
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    pollfd fds[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    const nfds_t n = wake.fd() >= 0 ? 2 : 1;
    const int r = ::ppoll(fds, n, &ts, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(op.Errno(errno));
    }
    if (r > 0 && fds[0].revents != 0) return Ok();
  }
}

// A non-blocking socket of the type for the numeric address, connected (UDP)
// or with its connection under way (TCP, in_progress set).
Result<UniqueFd> OpenSocket(const std::string& server, int type, const Op& dial,
                            bool* in_progress) {
  auto sa = NumericAddress(server, type);
  if (!sa) return std::unexpected(dial.Err(sa.error().message(), sa.error().kind()));
  UniqueFd fd(::socket(sa->addr.ss_family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(dial.Errno(errno));
  *in_progress = false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa->addr), sa->len) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(dial.Errno(errno));
    *in_progress = true;
  }
  return fd;
}

// Writes all of the data before the deadline.
Status WriteAll(const Context& ctx, int fd, std::span<const uint8_t> data,
                Clock::time_point deadline, const CancelWake& wake, const Op& op) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(op.Errno(errno));
    if (auto w = WaitReady(ctx, fd, POLLOUT, deadline, wake, op); !w) return w;
  }
  return Ok();
}

// Reads exactly out.size() bytes of the stream before the deadline.
Status ReadFull(const Context& ctx, int fd, std::span<uint8_t> out, Clock::time_point deadline,
                const CancelWake& wake, const Op& op) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      return std::unexpected(
          op.Err("connection closed before the whole response", ErrorKind::kUnavailable));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(op.Errno(errno));
    if (auto w = WaitReady(ctx, fd, POLLIN, deadline, wake, op); !w) return w;
  }
  return Ok();
}

}  // namespace

Result<std::vector<uint8_t>> ExchangeUDP(const Context& ctx, const std::string& server,
                                         std::span<const uint8_t> query, Duration timeout) {
  if (auto e = ctx.Err()) return std::unexpected(*e);
  const Op dial{"dial", "udp", server}, write{"write", "udp", server}, read{"read", "udp", server};
  if (query.size() < kHeaderSize) {
    return std::unexpected(write.Err("query too short", ErrorKind::kInvalidArgument));
  }
  const auto deadline = ExchangeDeadline(ctx, timeout);
  const uint16_t id = knot_wire_get_id(query.data());

  bool in_progress = false;
  auto fd = OpenSocket(server, SOCK_DGRAM, dial, &in_progress);
  if (!fd) return std::unexpected(fd.error());
  const int s = fd->get();
  const CancelWake wake(ctx.token());
  if (auto e = ctx.Err()) return std::unexpected(*e);
  if (auto w = WriteAll(ctx, s, query, deadline, wake, write); !w) {
    return std::unexpected(w.error());
  }

  // One byte more than the largest datagram accepted, so MSG_TRUNC reports
  // anything longer by its real length.
  std::vector<uint8_t> buf(kMaxUDPSize + 1);
  for (;;) {
    if (auto w = WaitReady(ctx, s, POLLIN, deadline, wake, read); !w) {
      return std::unexpected(w.error());
    }
    const ssize_t n = ::recv(s, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(read.Errno(errno));
    }
    const auto len = static_cast<size_t>(n);
    if (len > kMaxUDPSize) {
      return std::unexpected(
          read.Err(fmt::format("oversized datagram of {} bytes", len), ErrorKind::kDataLoss));
    }
    if (len < kHeaderSize) {
      return std::unexpected(
          read.Err(fmt::format("short datagram of {} bytes", len), ErrorKind::kDataLoss));
    }
    if (knot_wire_get_id(buf.data()) != id) continue;  // not the answer to this query
    buf.resize(len);
    return buf;
  }
}

Result<TCPConnection> DialTCP(const Context& ctx, const std::string& server,
                              Duration connect_timeout) {
  if (auto e = ctx.Err()) return std::unexpected(*e);
  const Op dial{"dial", "tcp", server};
  const auto connect_deadline = ExchangeDeadline(ctx, connect_timeout);
  bool in_progress = false;
  auto fd = OpenSocket(server, SOCK_STREAM, dial, &in_progress);
  if (!fd) return std::unexpected(fd.error());
  if (in_progress) {
    const int s = fd->get();
    const CancelWake wake(ctx.token());
    if (auto w = WaitReady(ctx, s, POLLOUT, connect_deadline, wake, dial); !w) {
      return std::unexpected(w.error());
    }
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(dial.Errno(err));
  }
  return TCPConnection(server, std::move(*fd));
}

Result<std::vector<uint8_t>> TCPConnection::Exchange(const Context& ctx,
                                                     std::span<const uint8_t> message,
                                                     Duration io_timeout) {
  if (auto e = ctx.Err()) return std::unexpected(*e);
  const Op write{"write", "tcp", server_}, read{"read", "tcp", server_};
  if (message.size() < kHeaderSize) {
    return std::unexpected(write.Err("message too short", ErrorKind::kInvalidArgument));
  }
  auto framed = FrameTCP(message);
  if (!framed) {
    return std::unexpected(write.Err(framed.error().message(), ErrorKind::kInvalidArgument));
  }
  const uint16_t id = knot_wire_get_id(message.data());
  const int s = fd_.get();
  const CancelWake wake(ctx.token());
  const auto io_deadline = ExchangeDeadline(ctx, io_timeout);
  if (auto w = WriteAll(ctx, s, *framed, io_deadline, wake, write); !w) {
    return std::unexpected(w.error());
  }
  uint8_t prefix[2];
  if (auto r = ReadFull(ctx, s, prefix, io_deadline, wake, read); !r) {
    return std::unexpected(r.error());
  }
  const uint16_t len = knot_wire_read_u16(prefix);
  if (len < kHeaderSize) {
    return std::unexpected(
        read.Err(fmt::format("short message of {} bytes", len), ErrorKind::kDataLoss));
  }
  std::vector<uint8_t> out(len);
  if (auto r = ReadFull(ctx, s, out, io_deadline, wake, read); !r) {
    return std::unexpected(r.error());
  }
  if (const uint16_t got = knot_wire_get_id(out.data()); got != id) {
    return std::unexpected(read.Err(
        fmt::format("response ID {} does not match query ID {}", got, id), ErrorKind::kDataLoss));
  }
  return out;
}

Result<std::vector<uint8_t>> ExchangeTCP(const Context& ctx, const std::string& server,
                                         std::span<const uint8_t> message, Duration connect_timeout,
                                         Duration io_timeout) {
  if (auto e = ctx.Err()) return std::unexpected(*e);
  // A message that cannot be sent fails before any connection is made.
  const Op write{"write", "tcp", server};
  if (message.size() < kHeaderSize) {
    return std::unexpected(write.Err("message too short", ErrorKind::kInvalidArgument));
  }
  if (auto framed = FrameTCP(message); !framed) {
    return std::unexpected(write.Err(framed.error().message(), ErrorKind::kInvalidArgument));
  }
  auto conn = DialTCP(ctx, server, connect_timeout);
  if (!conn) return std::unexpected(conn.error());
  return conn->Exchange(ctx, message, io_timeout);
}

}  // namespace keyferry::dns
