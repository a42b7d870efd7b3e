// DNS exchanges over UDP and TCP with deadlines and cancellation. Each
// exchange opens its own socket and closes it before returning.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/sys.h"
#include "dns/name.h"

namespace keyferry::dns {

// The message with its two-byte big-endian length in front (RFC 1035
// section 4.2.2); fails for a message longer than 65535 bytes.
Result<std::vector<uint8_t>> FrameTCP(std::span<const uint8_t> message);

// A socket address resolved from its numeric text.
struct SocketAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// The address of a numeric host:port for sockets of the type (SOCK_DGRAM,
// SOCK_STREAM), without any name lookup. Fails, with kind kInvalidArgument,
// with the text that follows "dial udp <server>: " in a dial error:
// "invalid address HOST: reason", or SplitHostPort's.
Result<SocketAddress> NumericAddress(const std::string& server, int type);

// The earlier of now + timeout and the token's deadline.
Context::Clock::time_point ExchangeDeadline(const Context& ctx, Duration timeout);

// Sends one query datagram to the server (a numeric address in host:port
// form) from a socket connected to it, then waits for the datagram whose
// message ID equals the query's; datagrams with another ID are skipped.
// Sending and receiving end by ExchangeDeadline(ctx, timeout). A token that
// is already cancelled or past its deadline fails before anything is sent,
// with the token's error; one cancelled during the wait ends it with that
// error. A datagram shorter than a header or longer than 4096 bytes is an
// error. Returns the raw response; the caller decodes it.
Result<std::vector<uint8_t>> ExchangeUDP(const Context& ctx, const std::string& server,
                                         std::span<const uint8_t> query, Duration timeout);

// A TCP connection to a DNS server, open until the object goes.
class TCPConnection {
 public:
  TCPConnection(std::string server, UniqueFd fd) : server_(std::move(server)), fd_(std::move(fd)) {}

  // Writes the framed message and reads one framed response, both by
  // ExchangeDeadline(ctx, io_timeout). A response whose message ID differs
  // from the message's is an error. The token behaves as for ExchangeUDP.
  Result<std::vector<uint8_t>> Exchange(const Context& ctx, std::span<const uint8_t> message,
                                        Duration io_timeout);

 private:
  std::string server_;  // host:port, for the error texts
  UniqueFd fd_;
};

// Connects to the server (a numeric address in host:port form) over TCP by
// ExchangeDeadline(ctx, connect_timeout). Every failure reads "dial tcp
// <server>: ...", or is the token's error.
Result<TCPConnection> DialTCP(const Context& ctx, const std::string& server,
                              Duration connect_timeout);

// DialTCP, then TCPConnection::Exchange with io_timeout counted from the
// moment of connection. A message that cannot be framed fails first.
Result<std::vector<uint8_t>> ExchangeTCP(const Context& ctx, const std::string& server,
                                         std::span<const uint8_t> message, Duration connect_timeout,
                                         Duration io_timeout);

}  // namespace keyferry::dns
