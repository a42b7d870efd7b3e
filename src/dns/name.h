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

// The name at which a nameserver's operator publishes the records that
// vouch for a child's first DS (RFC 9615, authenticated bootstrap):
// _dsboot.<child>._signal.<nameserver>, fully qualified. Fails when a name
// is not a domain name or the result would be longer than 255 octets.
Result<std::string> BootstrapSignalName(std::string_view child, std::string_view nameserver);

// The name as zones are compared: ASCII letters in lower case, without the
// final dot ("Example.ORG." and "example.org" are both "example.org").
std::string CanonicalName(std::string_view name);

// Whether name is zone or lies below it, compared without regard to letter
// case; false when either is not a domain name.
bool IsAtOrBelow(std::string_view name, std::string_view zone);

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
