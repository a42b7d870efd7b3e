#include "core/observe/server.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <exception>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/sys.h"
#include "base/text.h"
#include "base/timestamp.h"
#include "core/observe/metrics.h"
#include "core/observe/status_page.h"

namespace keyferry::observe {

namespace {

using asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

// How long the accepting waits after a failed accept (out of descriptors):
// the connection waits in the backlog meanwhile.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr size_t kReadChunk = 2048;
constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
// The largest body taken: the login form's, a token and a little more.
constexpr size_t kMaxBody = 4096;

// Equal texts, in a time that depends on the expected text's length only.
bool constantTimeEqual(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

std::string hostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

void writeTime(JsonWriter& w, const std::optional<WallTime>& t) {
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

void writeZone(JsonWriter& w, const Registry::ZoneView& z) {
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
  writeTime(w, z.since);
  w.Key("last_check");
  writeTime(w, z.last_check);
  w.Key("last_result");
  if (z.last_result) {
    w.String(ResultLabel(*z.last_result));
  } else {
    w.Null();
  }
  w.Key("reason");
  w.String(z.reason);
  w.Key("next_check");
  writeTime(w, z.next_check);
  w.Key("in_progress");
  w.Bool(z.in_progress);
  if (!z.progress.empty()) {
    w.Key("bootstrap");
    w.String(z.progress);
  }
  w.EndObject();
}

// A page size: digits only, 1 or more; above the largest it is the largest.
std::optional<size_t> parseLimit(const std::string& text) {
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

// What a connection is doing, for the choice of the one to close when a new
// one needs its place.
enum class Phase : uint8_t {
  kIdle,       // waiting for the first byte of a request
  kHead,       // reading a request's head
  kAnswering,  // the request is being answered
};

// One connection and the timer bounding its current phase. Only the
// server's thread touches it.
//
// A deadline closes the socket rather than cancelling its operation: a step
// of a composed write that has completed but not yet been handed on would
// escape a cancel.
struct Connection {
  // Idle from its accept: a connection whose serving has not begun yet is
  // the newest, not the oldest.
  explicit Connection(tcp::socket s)
      : sock(std::move(s)), timer(sock.get_executor()), since(std::chrono::steady_clock::now()) {}

  void Close() {
    closed = true;
    asio::error_code ignored;
    timer.cancel();
    sock.close(ignored);
  }

  tcp::socket sock;
  asio::steady_timer timer;
  Phase phase = Phase::kIdle;
  SteadyTime since;     // when the phase began
  uint64_t step = 0;    // bumped for each phase; older timer handlers do nothing
  bool closed = false;  // closed by a deadline, to make room, or by the stop
};

// Enters a phase bounded by the timeout: once it passes, the socket is
// closed. A plain function, not a lambda in the coroutine: GCC 12
// miscompiles lambdas with init-captures written inside coroutine bodies.
void enter(const std::shared_ptr<Connection>& c, Phase phase, Duration timeout) {
  const uint64_t step = ++c->step;
  c->phase = phase;
  c->since = std::chrono::steady_clock::now();
  c->timer.expires_after(timeout);
  c->timer.async_wait([c, step](const asio::error_code& ec) {
    if (ec || c->step != step) return;
    c->Close();
  });
}

// How much of a request's head the bytes received hold.
struct HeadScan {
  enum Kind : uint8_t { kMore, kWhole, kTooLarge, kMalformed } kind = kMore;
  size_t size = 0;  // kWhole: the head with its final empty line
  int status = 0;   // kTooLarge: 414 for the request line, 400 otherwise
};

// Lines end with CRLF and nothing else: a bare CR or LF ends the request.
HeadScan scanHead(std::string_view got, size_t max_head) {
  const size_t n = std::min(got.size(), max_head);
  bool line_ended = false;  // the request line ended within the bound
  for (size_t i = 0; i < n; ++i) {
    if (got[i] == '\n') return {HeadScan::kMalformed};
    if (got[i] != '\r') continue;
    if (i + 1 == got.size()) break;  // its LF may yet come
    if (got[i + 1] != '\n') return {HeadScan::kMalformed};
    if (i + 1 == n) break;  // the LF lies beyond the bound
    line_ended = true;
    if (i >= 2 && got[i - 2] == '\r' && got[i - 1] == '\n') return {HeadScan::kWhole, i + 2};
    ++i;
  }
  if (got.size() < max_head) return {};
  return {HeadScan::kTooLarge, 0, line_ended ? 400 : 414};
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Percent-escapes decoded; a '%' not followed by two hex digits stays.
std::string decodeURL(std::string_view s, bool plus_is_space) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// "a=1&b=2": a query, or the body of a form.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    out.emplace_back(
        decodeURL(pair.substr(0, eq), true),
        eq == std::string_view::npos ? std::string() : decodeURL(pair.substr(eq + 1), true));
  }
  return out;
}

// A request's head: GET, POST for the login form, or another method only to
// be refused.
struct Request {
  std::string_view method;
  std::string path;                                         // decoded
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
  bool http10 = false;
  std::vector<std::pair<std::string_view, std::string_view>> headers;

  // The first header of that name.
  std::optional<std::string_view> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (EqualFold(k, name)) return v;
    }
    return std::nullopt;
  }
  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return &v;
    }
    return nullptr;
  }
};

constexpr std::array<std::string_view, 9> kMethods = {
    "GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// The request line "METHOD /PATH[?QUERY] HTTP/1.x" and "Name: value"
// headers, each ended by CRLF, then the empty line; nothing else is taken.
std::optional<Request> parseHead(std::string_view head) {
  Request req;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  req.method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (std::find(kMethods.begin(), kMethods.end(), req.method) == kMethods.end()) {
    return std::nullopt;
  }
  if (version == "HTTP/1.0") {
    req.http10 = true;
  } else if (version != "HTTP/1.1") {
    return std::nullopt;
  }
  if (target.empty() || target[0] != '/') return std::nullopt;
  for (const char c : target) {
    if (c <= ' ' || c >= 0x7f) return std::nullopt;
  }
  const size_t q = target.find('?');
  req.path = decodeURL(target.substr(0, q), false);
  if (q != std::string_view::npos) req.params = parseQuery(target.substr(q + 1));
  for (;;) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    line = head.substr(start, eol - start);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    for (const char c : value) {
      if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7f) return std::nullopt;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers.emplace_back(name, value);
  }
  return req;
}

// The body a request brings: the login form's only (POST to /), bounded;
// any other request is answered from its head, and one that says it has a
// body is refused there.
struct BodyLength {
  size_t size = 0;
  int status = 0;  // not 0: refused with this status
};
BodyLength bodyLength(const Request& req) {
  if (req.method != "POST" || req.path != "/") return {};
  if (req.header("Transfer-Encoding")) return {0, 400};
  const auto length = req.header("Content-Length");
  if (!length) return {0, 411};
  if (length->empty() || length->size() > 9 ||
      length->find_first_not_of("0123456789") != std::string_view::npos) {
    return {0, 400};
  }
  size_t n = 0;
  for (const char c : *length) n = n * 10 + static_cast<size_t>(c - '0');
  if (n > kMaxBody) return {0, 413};
  return {n, 0};
}

// The value of the cookie of that name; empty when the request has none.
std::string_view cookie(const Request& req, std::string_view name) {
  std::string_view rest = req.header("Cookie").value_or("");
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    const std::string_view pair = TrimSpace(rest.substr(0, semi));
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return {};
}

std::string stateNames() {
  std::string out;
  for (size_t s = 0; s < kZoneStates; ++s) {
    if (!out.empty()) out += ", ";
    out += StateName(static_cast<ZoneState>(s));
  }
  return out;
}

// Whether a comma-separated header holds the token, in any case.
bool hasToken(std::optional<std::string_view> header, std::string_view token) {
  if (!header) return false;
  std::string_view rest = *header;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    if (EqualFold(TrimSpace(rest.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 503:
      return "Service Unavailable";
    default:
      return "Internal Server Error";
  }
}

struct Answer {
  int status = 200;
  std::string_view content_type;  // none with an empty body
  std::string body;
  std::vector<std::pair<std::string_view, std::string>> headers;  // more headers
  bool close = false;  // the request leaves the connection unusable
};

Answer content(int status, std::string_view type, std::string body) {
  Answer a;
  a.status = status;
  a.content_type = type;
  a.body = std::move(body);
  return a;
}

Answer textAnswer(int status, std::string body) {
  return content(status, kTextType, std::move(body));
}

// No body, and the connection closes unless said otherwise.
Answer bareAnswer(int status, bool close = true) {
  Answer a;
  a.status = status;
  a.close = close;
  return a;
}

// The status line, the headers and the body. keep_alive: how many more
// requests the connection takes, and for how long it waits for the next.
std::string render(const Answer& a, std::optional<std::pair<size_t, Duration>> keep_alive) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", a.status, reasonPhrase(a.status));
  for (const auto& [name, value] : a.headers) {
    fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
  }
  if (!a.content_type.empty())
    fmt::format_to(std::back_inserter(out), "Content-Type: {}\r\n", a.content_type);
  fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", a.body.size());
  if (keep_alive) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(keep_alive->second).count();
    fmt::format_to(std::back_inserter(out), "Keep-Alive: timeout={}, max={}\r\n", seconds,
                   keep_alive->first);
  } else {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  out += a.body;
  return out;
}

}  // namespace

std::string ZoneJSON(const Registry::ZoneView& z) {
  JsonWriter w(false);
  writeZone(w, z);
  return w.Take();
}

std::string PageJSON(const Registry::Page& page) {
  JsonWriter w(false);
  w.Reserve(page.zones.size() * 256 + 32);
  w.BeginObject();
  w.Key("zones");
  w.BeginArray();
  for (const auto& z : page.zones) writeZone(w, z);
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
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::optional<std::string> token;
  std::string session;  // the session cookie's value for the token
  ServerLimits limits;
  Sources sources;
  std::thread thread;
  bool stopped = false;  // the thread that calls Stop

  // The server's thread only.
  std::set<std::shared_ptr<Connection>> connections;
  bool closing = false;

  asio::awaitable<void> accept();
  asio::awaitable<void> serve(std::shared_ptr<Connection> c);
  bool makeRoom();
  Answer route(const Request& req, std::string_view body) const;
  Answer statusPage(const Request& req, std::string_view body, bool authorized) const;
  Answer answer(const std::optional<Request>& req, std::string_view body) const;
  void closeAll();
};

// The oldest idle connection, else the one whose head began first; none
// when every connection is being answered.
bool StatusServer::Impl::makeRoom() {
  std::shared_ptr<Connection> victim;
  for (const auto& c : connections) {
    if (c->phase == Phase::kAnswering) continue;
    if (!victim || std::pair(c->phase != Phase::kIdle, c->since) <
                       std::pair(victim->phase != Phase::kIdle, victim->since)) {
      victim = c;
    }
  }
  if (!victim) return false;
  victim->Close();
  connections.erase(victim);
  return true;
}

asio::awaitable<void> StatusServer::Impl::accept() {
  asio::error_code ec;
  while (!closing) {
    tcp::socket sock(io);
    co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (closing) break;
    if (ec) {
      asio::steady_timer pause(io, kAcceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    if (connections.size() >= limits.max_connections && !makeRoom()) {
      sock.close(ec);
      continue;
    }
    auto c = std::make_shared<Connection>(std::move(sock));
    connections.insert(c);
    asio::co_spawn(io, serve(std::move(c)), asio::detached);
  }
}

asio::awaitable<void> StatusServer::Impl::serve(std::shared_ptr<Connection> c) {
  asio::error_code ec;
  std::string pending;  // received and not yet answered: a head, or the start of the next
  std::array<char, kReadChunk> chunk;
  for (size_t served = 0; served < limits.max_requests && !closing;) {
    if (pending.empty()) {
      enter(c, Phase::kIdle, limits.idle_timeout);
    } else {
      enter(c, Phase::kHead, limits.head_timeout);
    }
    HeadScan scan = scanHead(pending, limits.max_head);
    while (scan.kind == HeadScan::kMore) {
      const size_t n = co_await c->sock.async_read_some(
          asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || c->closed) break;
      // The deadline of a head runs from its first byte, and more bytes do
      // not move it.
      if (c->phase == Phase::kIdle) enter(c, Phase::kHead, limits.head_timeout);
      pending.append(chunk.data(), n);
      scan = scanHead(pending, limits.max_head);
    }
    if (scan.kind == HeadScan::kMore) break;
    Answer a;
    if (scan.kind == HeadScan::kWhole) {
      // Only the login form has a body; it comes within the head's deadline.
      BodyLength body;
      if (const auto req = parseHead(std::string_view(pending).substr(0, scan.size))) {
        body = bodyLength(*req);
      }
      if (body.status != 0) {
        a = bareAnswer(body.status);
      } else {
        while (pending.size() < scan.size + body.size && !c->closed) {
          const size_t n = co_await c->sock.async_read_some(
              asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
          if (ec || c->closed) break;
          pending.append(chunk.data(), n);
        }
        if (pending.size() < scan.size + body.size) break;
        // Parsed again: the request's views point into pending, which the
        // body's bytes may have moved.
        const std::string_view all(pending);
        a = answer(parseHead(all.substr(0, scan.size)), all.substr(scan.size, body.size));
      }
      pending.erase(0, std::min(pending.size(), scan.size + body.size));
    }
    enter(c, Phase::kAnswering, limits.write_timeout);
    if (scan.kind != HeadScan::kWhole) {
      a.status = scan.kind == HeadScan::kTooLarge ? scan.status : 400;
      a.close = true;
    }
    ++served;
    const bool last = a.close || closing || served == limits.max_requests;
    const std::string out = render(
        a, last ? std::nullopt
                : std::optional(std::pair(limits.max_requests - served, limits.idle_timeout)));
    co_await asio::async_write(c->sock, asio::buffer(out),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || c->closed || last) break;
  }
  if (!c->closed) c->sock.shutdown(tcp::socket::shutdown_send, ec);
  c->Close();
  connections.erase(c);
}

Answer StatusServer::Impl::answer(const std::optional<Request>& req, std::string_view body) const {
  if (!req) return bareAnswer(400);
  Answer a;
  try {
    a = route(*req, body);
  } catch (const std::exception&) {
    // A source that failed: the connection goes with the answer.
    return bareAnswer(500);
  }
  if (req->http10 ? !hasToken(req->header("Connection"), "keep-alive")
                  : hasToken(req->header("Connection"), "close")) {
    a.close = true;
  }
  return a;
}

Answer StatusServer::Impl::route(const Request& req, std::string_view body) const {
  bool authorized = true;
  if (token) {
    const std::string_view auth = req.header("Authorization").value_or("");
    constexpr std::string_view kBearer = "Bearer ";
    authorized =
        (auth.size() >= kBearer.size() && EqualFold(auth.substr(0, kBearer.size()), kBearer) &&
         constantTimeEqual(auth.substr(kBearer.size()), *token)) ||
        constantTimeEqual(cookie(req, kSessionCookie), session);
  }
  if (req.path == "/") return statusPage(req, body, authorized);
  if (token) {
    if (!authorized) {
      Answer a = textAnswer(401, "unauthorized\n");
      a.headers.emplace_back("WWW-Authenticate", "Bearer");
      return a;
    }
  }
  if (req.method != "GET") {
    // Its body, if any, is not read: the connection goes.
    Answer a = textAnswer(405, "method not allowed\n");
    a.headers.emplace_back("Allow", "GET");
    a.close = true;
    return a;
  }
  const auto length = req.header("Content-Length");
  if (req.header("Transfer-Encoding") || (length && *length != "0")) {
    return bareAnswer(400);
  }
  if (req.path == "/metrics") {
    return content(200, kMetricsContentType, sources.metrics());
  }
  if (req.path == "/healthz") {
    return sources.healthy() ? textAnswer(200, "ok\n") : textAnswer(503, "unhealthy\n");
  }
  if (req.path == "/zones") {
    size_t limit = kDefaultPageSize;
    if (const std::string* text = req.param("limit")) {
      auto n = parseLimit(*text);
      if (!n)
        return textAnswer(400, fmt::format("limit must be a number from 1 to {}\n", kMaxPageSize));
      limit = *n;
    }
    const std::string* after = req.param("after");
    Registry::Filter filter;
    if (const std::string* state = req.param("state"); state && !state->empty()) {
      filter.state = StateNamed(*state);
      if (!filter.state) return textAnswer(400, "state must be one of: " + stateNames() + "\n");
    }
    if (const std::string* group = req.param("group")) filter.group = *group;
    if (const std::string* name = req.param("name")) filter.name = *name;
    const auto page =
        sources.registry->List(after ? *after : std::string(), limit, sources.owned, filter);
    return content(200, "application/json", PageJSON(page));
  }
  if (req.path == "/cluster" && sources.cluster) {
    return content(200, "application/json", sources.cluster());
  }
  constexpr std::string_view kZonePrefix = "/zones/";
  if (req.path.size() > kZonePrefix.size() && req.path.starts_with(kZonePrefix)) {
    const auto z = sources.registry->Find(std::string_view(req.path).substr(kZonePrefix.size()));
    if (!z) return textAnswer(404, "unknown zone\n");
    if (sources.owned && !sources.owned(z->zone)) {
      return textAnswer(404, "zone of another member\n");
    }
    return content(200, "application/json", ZoneJSON(*z));
  }
  return bareAnswer(404, false);
}

// GET: the page to a client that may see it, the login form to one that
// may not. POST: the login form's token, or the log-out button.
Answer StatusServer::Impl::statusPage(const Request& req, std::string_view body,
                                      bool authorized) const {
  const auto page = [](int status, std::string html) {
    Answer a = content(status, kHTMLType, std::move(html));
    a.headers.emplace_back("Content-Security-Policy", StatusPagePolicy());
    a.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // same-origin, not no-referrer: under no-referrer browsers post the
    // form with "Origin: null", which the origin check refuses.
    a.headers.emplace_back("Referrer-Policy", "same-origin");
    a.headers.emplace_back("Cache-Control", "no-store");
    return a;
  };
  const auto to_page = [](std::string cookie_header) {
    Answer a = bareAnswer(303, false);
    a.headers.emplace_back("Location", "/");
    if (!cookie_header.empty()) a.headers.emplace_back("Set-Cookie", std::move(cookie_header));
    a.headers.emplace_back("Cache-Control", "no-store");
    return a;
  };
  if (req.method == "GET") {
    if (!authorized) return page(200, LoginPageHTML(false));
    std::vector<std::string> groups;
    for (const auto& g : sources.registry->groups()) groups.push_back(g.name);
    return page(200, StatusPageHTML(groups, token.has_value()));
  }
  if (req.method != "POST") {
    Answer a = textAnswer(405, "method not allowed\n");
    a.headers.emplace_back("Allow", "GET, POST");
    a.close = true;
    return a;
  }
  // A form posted from another site's page is refused (with SameSite=Strict
  // cookies, a login it forced would be of little use, but nothing else may
  // post here either).
  if (const auto origin = req.header("Origin")) {
    const std::string_view host = req.header("Host").value_or("");
    if (*origin != fmt::format("http://{}", host) && *origin != fmt::format("https://{}", host)) {
      return textAnswer(403, "a form of another origin\n");
    }
  }
  const std::string_view type = req.header("Content-Type").value_or("");
  if (!EqualFold(TrimSpace(type.substr(0, type.find(';'))), "application/x-www-form-urlencoded")) {
    return textAnswer(415, "a form (application/x-www-form-urlencoded) is expected\n");
  }
  const auto form = parseQuery(body);
  const auto field = [&](std::string_view name) -> const std::string* {
    for (const auto& [k, v] : form) {
      if (k == name) return &v;
    }
    return nullptr;
  };
  if (const std::string* action = field("action"); action && *action == "logout") {
    return to_page(
        fmt::format("{}=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0", kSessionCookie));
  }
  if (!token) return to_page("");
  const std::string* given = field("token");
  if (given == nullptr || !constantTimeEqual(*given, *token)) {
    return page(401, LoginPageHTML(true));
  }
  return to_page(fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kSessionCookie, session));
}

// The connections waiting for a request go at once; those being answered
// end with their answer.
void StatusServer::Impl::closeAll() {
  closing = true;
  asio::error_code ignored;
  acceptor.close(ignored);
  std::vector<std::shared_ptr<Connection>> waiting;
  for (const auto& c : connections) {
    if (c->phase != Phase::kAnswering) waiting.push_back(c);
  }
  for (const auto& c : waiting) {
    c->Close();
    connections.erase(c);
  }
}

StatusServer::StatusServer(std::unique_ptr<Impl> impl, uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

StatusServer::~StatusServer() { Stop(); }

Result<std::unique_ptr<StatusServer>> StatusServer::Bind(const std::string& host, uint16_t port,
                                                         std::optional<std::string> token,
                                                         ServerLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->token = std::move(token);
  if (impl->token) impl->session = SessionCookieValue(*impl->token);
  impl->limits = limits;
  asio::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) {
    return Failf(ErrorKind::kUnavailable, "listen tcp {}: invalid address", hostPort(host, port));
  }
  const tcp::endpoint endpoint(ip, port);
  tcp::acceptor& a = impl->acceptor;
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Failf(ErrorKind::kUnavailable, "listen tcp {}: {}", hostPort(host, port),
                 ErrnoText(ec.value()));
  }
  const uint16_t bound = a.local_endpoint().port();
  return std::unique_ptr<StatusServer>(new StatusServer(std::move(impl), bound));
}

void StatusServer::Serve(Sources sources) {
  Impl* p = impl_.get();
  p->sources = std::move(sources);
  asio::co_spawn(p->io, p->accept(), asio::detached);
  p->thread = std::thread([p] { p->io.run(); });
}

void StatusServer::Stop() {
  Impl* p = impl_.get();
  if (p->stopped) return;
  p->stopped = true;
  if (!p->thread.joinable()) {  // never served
    asio::error_code ignored;
    p->acceptor.close(ignored);
    return;
  }
  asio::post(p->io, [p] { p->closeAll(); });
  p->thread.join();
}

}  // namespace keyferry::observe
