/*
 * Finds the host's resolvers in a resolv.conf file and sends them blocking queries, one server
 * after another, until a response is acceptable. NewDNSClient feeds ReadResolvConf's list to a
 * DNSClient; each query then goes through prepareQuery, ExchangeUDP and acceptAnswer, and the
 * typed queries filter the resulting records. An empty server list is not an error when the client
 * is made, but when it is first asked something.
 */
#include "core/dns/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "dns/mnemonics.h"
#include "dns/name.h"
#include "dns/transport.h"
#include "dns/wire.h"

namespace keyferry::dns {

namespace {

// A line must fit, with its line end, in a buffer of this size.
constexpr size_t kMaxLine = 64 * 1024;

// Splits at runs of white space. For "a  b\r" the first field spans 0 to 1, the search resumes at
// 1 and finds "b" at 3, and the carriage return ends it, so CRLF files work. The views point into
// line and are valid only while it is unchanged.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t i = 0;
  while (true) {
    i = line.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    size_t j = line.find_first_of(kSpace, i);
    // The last field may run to the end of the line with no space after it.
    if (j == std::string_view::npos) j = line.size();
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The keyword must be the whole first field, so "#nameserver" does not match. Fields after the
// address are ignored, and a repeated line gives a repeated server.
void AddServer(std::string_view line, uint16_t port, std::vector<std::string>& servers) {
  const auto f = Fields(line);
  if (f.size() >= 2 && f[0] == "nameserver") servers.push_back(JoinHostPort(f[1], port));
}

}  // namespace

Result<std::vector<std::string>> ReadResolvConf(const std::string& path, uint16_t port) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since building the message could change errno.
    const int err = errno;
    const Error cause(fmt::format("open {}: {}", path, ErrnoText(err)), KindFromErrno(err));
    return WrapFail(fmt::format("reading {}", path), cause);
  }
  std::vector<std::string> servers;
  // Holds the unfinished line between reads, as a line may straddle two chunks of the buffer.
  std::string line;
  char buf[8192];
  bool done = false;
  while (!done) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    // A signal interrupted the read before any data came; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file, or a read error: what was read so far counts, and a
      // last line without a line end is still a line.
      if (n == 0 && !line.empty() && line.size() < kMaxLine) AddServer(line, port, servers);
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        AddServer(line, port, servers);
        line.clear();
        continue;
      }
      line.push_back(buf[i]);
      // The longest line accepted has 65535 characters, which leaves one byte for the line end.
      // The 65536th character stops the reading, and the line is dropped, while servers found
      // earlier are kept.
      if (line.size() >= kMaxLine) {  // the rest of the file is ignored
        // The break leaves only the inner loop; done ends the outer one.
        done = true;
        break;
      }
    }
  }
  ::close(fd);
  return servers;
}

Result<DNSClient> NewDNSClient(Duration timeout, const std::string& resolv_conf_path,
                               uint16_t port) {
  auto servers = ReadResolvConf(resolv_conf_path, port);
  if (!servers) return std::unexpected(servers.error());
  return DNSClient(timeout, std::move(*servers));
}

// The name is checked before the server count, so a bad name is reported as such even when no
// server is configured.
Result<std::vector<uint8_t>> prepareQuery(uint16_t id, std::string_view name, uint16_t type,
                                          size_t servers) {
  const std::string fqdn = Qualify(name);
  auto query = BuildQuery(id, fqdn, type);
  if (!query) return std::unexpected(query.error());
  if (servers == 0) {
    return Failf(ErrorKind::kFailedPrecondition, "no DNS servers configured for {} {}", fqdn,
                 TypeName(type));
  }
  return query;
}

// The rcode is checked before AD, so a failed lookup is reported by its rcode even if AD is
// missing too. NXDOMAIN is therefore an error, while NOERROR without records succeeds with an
// empty list.
Result<std::vector<RR>> acceptAnswer(const std::string& server, std::span<const uint8_t> raw,
                                     bool ad_required) {
  auto msg = ParseMessage(raw);
  if (!msg) return WrapFail(server, msg.error());
  if (msg->Rcode != 0) {
    return Fail(fmt::format("{}: rcode {}", server, RcodeName(msg->Rcode)), RcodeKind(msg->Rcode));
  }
  if (ad_required && !msg->AD) {
    return Fail(fmt::format("{}: AD flag not set", server), ErrorKind::kFailedPrecondition);
  }
  return std::move(msg->Answer);
}

Result<std::vector<RR>> DNSClient::queryInternal(const Context& ctx, std::string_view name,
                                                 uint16_t type, bool ad_required) const {
  // One ID is drawn per call and the message is built once, for all the servers tried.
  auto query = prepareQuery(RandomID(), name, type, servers_.size());
  if (!query) return std::unexpected(query.error());
  std::optional<Error> last;
  for (const std::string& server : servers_) {
    auto raw = ExchangeUDP(ctx, server, *query, timeout_);
    if (!raw) {
      last = raw.error();
      continue;
    }
    auto answer = acceptAnswer(server, *raw, ad_required);
    if (answer) return answer;
    last = answer.error();
  }
  // prepareQuery has refused an empty list, so at least one server was tried and left its error
  // here.
  return std::unexpected(*last);
}

// Records of other types in the answer section are filtered out, so a success can still be an
// empty list. A new T needs its own instantiation below.
template <class T>
Result<std::vector<T>> DNSClient::queryTypedAD(const Context& ctx, std::string_view name,
                                               uint16_t type) const {
  auto answer = queryInternal(ctx, name, type, true);
  if (!answer) return std::unexpected(answer.error());
  return ExtractRR<T>(*answer, type);
}

template Result<std::vector<DSRecord>> DNSClient::queryTypedAD<DSRecord>(const Context&,
                                                                         std::string_view,
                                                                         uint16_t) const;
template Result<std::vector<CDNSKEYRecord>> DNSClient::queryTypedAD<CDNSKEYRecord>(const Context&,
                                                                                   std::string_view,
                                                                                   uint16_t) const;

Result<std::vector<CDNSKEYRecord>> DNSClient::QueryCDNSKEY(const Context& ctx,
                                                           const std::string& zone) const {
  return queryTypedAD<CDNSKEYRecord>(ctx, zone, kTypeCDNSKEY);
}

// CDS records are read as DSRecord; kTypeCDS selects them both in the query and in the filtering.
Result<std::vector<DSRecord>> DNSClient::QueryCDS(const Context& ctx,
                                                  const std::string& zone) const {
  return queryTypedAD<DSRecord>(ctx, zone, kTypeCDS);
}

Result<std::vector<DSRecord>> DNSClient::QueryDS(const Context& ctx,
                                                 const std::string& zone) const {
  return queryTypedAD<DSRecord>(ctx, zone, kTypeDS);
}

}  // namespace keyferry::dns
