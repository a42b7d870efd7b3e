// Loopback ports for tests of failing exchanges.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace keyferry::testing {

// A loopback address whose port (of the socket type) was free a moment
// ago: nothing listens there.
inline std::string ClosedPort(int type = SOCK_DGRAM) {
  const int s = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s);
    throw std::runtime_error("binding a loopback port failed");
  }
  ::close(s);
  return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace keyferry::testing
