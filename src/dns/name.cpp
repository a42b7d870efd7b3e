#include "dns/name.h"

#include <fmt/format.h>

#include <charconv>

#include "base/text.h"
#include "dns/knot.h"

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

namespace {

// The name in wire form and lower case in storage; false when it is not a
// domain name (a label over 63 octets, the whole over 255, bad escapes).
bool wireName(std::string_view name, knot_dname_storage_t storage) {
  const std::string fqdn = Qualify(name);
  if (knot_dname_from_str(storage, fqdn.c_str(), KNOT_DNAME_MAXLEN) == nullptr) return false;
  knot_dname_to_lower(storage);
  return true;
}

}  // namespace

Result<std::string> BootstrapSignalName(std::string_view child, std::string_view nameserver) {
  knot_dname_storage_t check;
  if (!wireName(child, check)) return Failf("{} is not a domain name", Quote(child));
  if (!wireName(nameserver, check)) return Failf("{} is not a domain name", Quote(nameserver));
  const std::string qualified_child = Qualify(child);
  // The root as child or nameserver adds no label of its own.
  std::string name = "_dsboot.";
  if (qualified_child != ".") name += qualified_child;
  name += "_signal.";
  if (const std::string ns = Qualify(nameserver); ns != ".") name += ns;
  if (!wireName(name, check)) {
    return Failf("the bootstrap signal name of {} under {} is longer than 255 octets",
                 qualified_child, Qualify(nameserver));
  }
  return name;
}

std::string CanonicalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool IsAtOrBelow(std::string_view name, std::string_view zone) {
  knot_dname_storage_t n, z;
  if (!wireName(name, n) || !wireName(zone, z)) return false;
  return knot_dname_in_bailiwick(n, z) >= 0;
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
