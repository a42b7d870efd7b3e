// What every DNS exchange needs: TCP framing, numeric socket addresses and
// the deadline of one exchange. The exchanges themselves are Outbound's.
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

}  // namespace keyferry::dns
