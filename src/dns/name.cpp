#include "dns/name.h"

#include <fmt/format.h>

#include <charconv>

namespace keyferry::dns {

std::string Qualify(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out.back() == '.') {
    // A final dot preceded by an odd number of backslashes is escaped: it
    // belongs to the last label and does not end the name.
    size_t backslashes = 0;
    for (size_t i = out.size() - 1; i > 0 && out[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 0) return out;
  }
  out.push_back('.');
  return out;
}

std::optional<std::string> ParentName(std::string_view name) {
  const std::string fqdn = Qualify(name);
  if (fqdn == ".") return std::nullopt;
  // The first unescaped dot ends the first label; a backslash escapes the
  // character after it ("\\." or the first digit of "\\046").
  size_t i = 0;
  while (i < fqdn.size() && fqdn[i] != '.') i += fqdn[i] == '\\' ? 2 : 1;
  return i + 1 >= fqdn.size() ? "." : fqdn.substr(i + 1);
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<HostPort> SplitHostPort(std::string_view address) {
  HostPort hp;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return Failf(ErrorKind::kInvalidArgument, "address {}: missing port or closing bracket",
                   address);
    }
    hp.host = std::string(address.substr(1, close - 1));
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return Failf(ErrorKind::kInvalidArgument, "address {}: missing port", address);
    if (address.substr(0, colon).find(':') != std::string_view::npos) {
      return Failf(ErrorKind::kInvalidArgument, "address {}: too many colons", address);
    }
    hp.host = std::string(address.substr(0, colon));
    port = address.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return Failf(ErrorKind::kInvalidArgument, "address {}: invalid port", address);
  }
  hp.port = static_cast<uint16_t>(value);
  return hp;
}

}  // namespace keyferry::dns
