/*
 * Puts a length prefix on messages for a stream, turns numeric host:port text into a socket
 * address, and works out when an exchange must end; the three functions are independent and keep
 * no state.
 */
#include "dns/transport.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/sys.h"
#include "base/text.h"
#include "dns/knot.h"
#include "dns/wire.h"

namespace keyferry::dns {

Result<std::vector<uint8_t>> FrameTCP(std::span<const uint8_t> message) {
  // The length must fit the two-byte prefix: a 300-byte message becomes 302 bytes starting 0x01
  // 0x2C.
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
  // With a 5 s timeout and a token that expires in 2 s, the result is 2 s away; a token already
  // expired gives a time in the past.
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
    // For EAI_SYSTEM the reason is in errno, so it is read before other calls can change it.
    const std::string why = gai == EAI_SYSTEM ? ErrnoText(errno) : LowerFirst(gai_strerror(gai));
    return Failf(ErrorKind::kInvalidArgument, "invalid address {}: {}", hp->host, why);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  SocketAddress out;
  out.len = res->ai_addrlen;
  std::memcpy(&out.addr, res->ai_addr, res->ai_addrlen);
  return out;
}

}  // namespace keyferry::dns
