#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/sys.h"
#include "core/resolver/client.h"
#include "dns/name.h"
#include "dns/outbound.h"

namespace keyferry::resolver {

namespace {

// A line must fit, with its line end, in a buffer of this size.
constexpr size_t kMaxLine = 64 * 1024;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t i = 0;
  while (true) {
    i = line.find_first_not_of(kSpace, i);
    if (i == std::string_view::npos) break;
    size_t j = line.find_first_of(kSpace, i);
    if (j == std::string_view::npos) j = line.size();
    out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

void addServer(std::string_view line, uint16_t port, std::vector<std::string>& servers) {
  const auto f = fields(line);
  if (f.size() >= 2 && f[0] == "nameserver") servers.push_back(dns::JoinHostPort(f[1], port));
}

}  // namespace

Result<std::vector<std::string>> ReadResolvConf(const std::string& path, uint16_t port) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    const Error cause(fmt::format("open {}: {}", path, ErrnoText(err)), KindFromErrno(err));
    return WrapFail(fmt::format("reading {}", path), cause);
  }
  std::vector<std::string> servers;
  std::string line;
  char buf[8192];
  bool done = false;
  while (!done) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file, or a read error: what was read so far counts, and a
      // last line without a line end is still a line.
      if (n == 0 && !line.empty() && line.size() < kMaxLine) addServer(line, port, servers);
      break;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        addServer(line, port, servers);
        line.clear();
        continue;
      }
      line.push_back(buf[i]);
      if (line.size() >= kMaxLine) {  // the rest of the file is ignored
        done = true;
        break;
      }
    }
  }
  ::close(fd);
  return servers;
}

std::vector<std::string> OffHostResolvers(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const std::string& server : servers) {
    if (dns::IsLoopbackServer(server)) continue;
    auto hp = dns::SplitHostPort(server);
    std::string host = hp ? hp->host : server;
    if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(std::move(host));
  }
  return out;
}

}  // namespace keyferry::resolver
