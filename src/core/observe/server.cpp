#include "core/observe/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/json.h"
#include "base/sys.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "core/observe/metrics.h"

namespace keyferry::observe {

namespace {

// Requests are a line and a few headers: a body is refused, a request line
// or header line beyond the library's 8 KiB too.
constexpr size_t kMaxBody = 1024;
constexpr size_t kThreads = 2;
constexpr time_t kIOTimeoutSeconds = 5;
constexpr time_t kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveRequests = 100;

// Equal texts, in a time that depends on the expected text's length only.
bool ConstantTimeEqual(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

// Why the library could not bind: it does not say, so the bind is tried
// once more here for its errno.
std::string BindFailure(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) return "invalid address";
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return "invalid address";
    len = sizeof *sa;
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoText(errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  std::string why = "cannot listen";
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    why = ErrnoText(errno);
  } else if (::listen(fd, 1) != 0) {
    why = ErrnoText(errno);
  }
  ::close(fd);
  return why;
}

std::string HostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void WriteTime(JsonWriter& w, const std::optional<WallTime>& t) {
  if (!t) {
    w.Null();
    return;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  Timestamp ts;
  ts.unix_seconds = secs.count();
  // Milliseconds are enough for a check time.
  ts.nanos = static_cast<int32_t>((ns - secs).count() / 1000000 * 1000000);
  ts.offset_seconds = 0;
  w.String(FormatRFC3339(ts));
}

void WriteZone(JsonWriter& w, const Registry::ZoneView& z) {
  w.BeginObject();
  w.Key("zone");
  w.String(z.zone);
  w.Key("group");
  w.String(z.group);
  w.Key("plugin");
  w.String(z.plugin);
  w.Key("state");
  w.String(StateName(z.state));
  w.Key("since");
  WriteTime(w, z.since);
  w.Key("last_check");
  WriteTime(w, z.last_check);
  w.Key("last_result");
  if (z.last_result) {
    w.String(ResultLabel(*z.last_result));
  } else {
    w.Null();
  }
  w.Key("reason");
  w.String(z.reason);
  w.Key("next_check");
  WriteTime(w, z.next_check);
  w.Key("in_progress");
  w.Bool(z.in_progress);
  w.EndObject();
}

// A page size: digits only, 1 or more; above the largest it is the largest.
std::optional<size_t> ParseLimit(const std::string& text) {
  if (text.empty() || text.size() > 9) {
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
      return kMaxPageSize;
    }
    return std::nullopt;
  }
  size_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return std::min(n, kMaxPageSize);
}

void Text(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain; charset=utf-8");
}

}  // namespace

std::string ZoneJSON(const Registry::ZoneView& z) {
  JsonWriter w(false);
  WriteZone(w, z);
  return w.Take();
}

std::string PageJSON(const Registry::Page& page) {
  JsonWriter w(false);
  w.Reserve(page.zones.size() * 256 + 32);
  w.BeginObject();
  w.Key("zones");
  w.BeginArray();
  for (const auto& z : page.zones) WriteZone(w, z);
  w.EndArray();
  w.Key("next");
  if (page.next) {
    w.String(*page.next);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

struct StatusServer::Impl {
  httplib::Server server;
  std::optional<std::string> token;
  Sources sources;
  std::thread thread;
  std::atomic<bool> ended{false};  // listen_after_bind returned

  void Listen() {
    thread = std::thread([this] {
      server.listen_after_bind();
      ended = true;
    });
  }
};

StatusServer::StatusServer(std::unique_ptr<Impl> impl, uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

StatusServer::~StatusServer() { Stop(); }

Result<std::unique_ptr<StatusServer>> StatusServer::Bind(const std::string& host, uint16_t port,
                                                         std::optional<std::string> token) {
  auto impl = std::make_unique<Impl>();
  impl->token = std::move(token);
  auto& s = impl->server;
  s.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  s.set_payload_max_length(kMaxBody);
  s.set_read_timeout(kIOTimeoutSeconds, 0);
  s.set_write_timeout(kIOTimeoutSeconds, 0);
  s.set_keep_alive_timeout(kKeepAliveSeconds);
  s.set_keep_alive_max_count(kKeepAliveRequests);
  int bound = port;
  if (port == 0) {
    bound = s.bind_to_any_port(host);
    if (bound <= 0) bound = -1;
  } else if (!s.bind_to_port(host, port)) {
    bound = -1;
  }
  if (bound < 0) {
    return Failf(ErrorKind::kUnavailable, "listen tcp {}: {}", HostPort(host, port),
                 BindFailure(host, port));
  }
  return std::unique_ptr<StatusServer>(
      new StatusServer(std::move(impl), static_cast<uint16_t>(bound)));
}

void StatusServer::Serve(Sources sources) {
  Impl& impl = *impl_;
  impl.sources = std::move(sources);
  auto& s = impl.server;
  s.set_pre_routing_handler([&impl](const httplib::Request& req, httplib::Response& res) {
    if (impl.token) {
      const std::string auth = req.get_header_value("Authorization");
      constexpr std::string_view kBearer = "Bearer ";
      const bool ok = auth.size() >= kBearer.size() &&
                      EqualFold(std::string_view(auth).substr(0, kBearer.size()), kBearer) &&
                      ConstantTimeEqual(std::string_view(auth).substr(kBearer.size()), *impl.token);
      if (!ok) {
        res.set_header("WWW-Authenticate", "Bearer");
        Text(res, 401, "unauthorized\n");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    if (req.method != "GET") {
      res.set_header("Allow", "GET");
      Text(res, 405, "method not allowed\n");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.Get("/metrics", [&impl](const httplib::Request&, httplib::Response& res) {
    res.set_content(impl.sources.metrics(), kMetricsContentType);
  });
  s.Get("/healthz", [&impl](const httplib::Request&, httplib::Response& res) {
    if (impl.sources.healthy()) {
      Text(res, 200, "ok\n");
    } else {
      Text(res, 503, "unhealthy\n");
    }
  });
  s.Get("/zones", [&impl](const httplib::Request& req, httplib::Response& res) {
    size_t limit = kDefaultPageSize;
    if (req.has_param("limit")) {
      auto n = ParseLimit(req.get_param_value("limit"));
      if (!n) {
        Text(res, 400, fmt::format("limit must be a number from 1 to {}\n", kMaxPageSize));
        return;
      }
      limit = *n;
    }
    const auto page = impl.sources.registry->List(req.get_param_value("after"), limit);
    res.set_content(PageJSON(page), "application/json");
  });
  s.Get(R"(/zones/(.+))", [&impl](const httplib::Request& req, httplib::Response& res) {
    const auto z = impl.sources.registry->Find(req.matches[1].str());
    if (!z) {
      Text(res, 404, "unknown zone\n");
      return;
    }
    res.set_content(ZoneJSON(*z), "application/json");
  });
  impl.Listen();
}

// The library closes its socket only from a server that listens, and stop
// does nothing before the listening thread has started: an unserved socket
// is listened on just to be closed, and the stop waits for that start.
void StatusServer::Stop() {
  if (!impl_ || stopped_) return;
  stopped_ = true;
  if (!impl_->thread.joinable()) impl_->Listen();
  while (!impl_->server.is_running() && !impl_->ended) std::this_thread::yield();
  impl_->server.stop();
  impl_->thread.join();
}

}  // namespace keyferry::observe
