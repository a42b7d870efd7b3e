// Domain names and server addresses in text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace keyferry::dns {

// The name made fully qualified: "." appended unless it already ends with
// an unescaped dot ("a\\." ends in an escaped one); an empty name becomes
// the root ".".
std::string Qualify(std::string_view name);

// The name one label up, fully qualified ("b.example." for "a.b.example");
// nothing for the root. An escaped dot ("a\\.b") does not end a label.
std::optional<std::string> ParentName(std::string_view name);

// "host:port", with the host in square brackets when it holds a colon
// (192.0.2.53:53, [2001:db8::53]:53, [fe80::1%eth0]:53).
std::string JoinHostPort(std::string_view host, uint16_t port);

struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};
// The reverse of JoinHostPort; fails for text of another form.
Result<HostPort> SplitHostPort(std::string_view address);

}  // namespace keyferry::dns
