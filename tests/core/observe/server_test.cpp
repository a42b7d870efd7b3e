/*
 * Runs a real StatusServer on a loopback port and checks what clients see on the wire. Well-formed
 * requests go through httplib; malformed ones, heads sent in pieces and questions of connection
 * lifetime go through RawClient, which splits the answers itself. The fixture holds the registry,
 * the metrics callback and the health flag that the server reads through Sources, so a test
 * changes them to steer an answer. Start must run before Client() or Raw(), which ask the server
 * for its port. Tests that need an answer held under way block inside the metrics callback until
 * the test releases it.
 */
#include "core/observe/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/observe/metrics.h"
#include "core/observe/status_page.h"

using namespace std::chrono_literals;

namespace keyferry::observe {
namespace {

// How long a test waits for an answer or a close before it fails; never a
// figure the server must meet.
constexpr auto kSafetyLimit = 5s;

// A client on a raw socket, for what an HTTP library would not send.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Bounds each recv, not the whole exchange: every read that brings bytes starts the wait anew.
    // When the limit passes, recv fails with EAGAIN, which Fill reports as no data and no close,
    // so WaitClosed returns false.
    const timeval tv{std::chrono::seconds(kSafetyLimit).count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake into the listen queue, so true here does not prove that
    // the server has accepted the connection or will keep it.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  // A copy would close the same descriptor twice. Raw() can still return by value, because the
  // object is built directly in the caller's variable.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed (a body refused may be cut short).
  bool Send(std::string_view bytes) {
    // send may take only part of the bytes, so the rest is offered again until nothing is left; an
    // empty input sends nothing and succeeds.
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it SIGPIPE
      // would end the whole test program.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  struct Answer {
    std::string status_line;
    std::string head;  // the header lines
    std::string body;
  };
  // The next whole answer, framed by its Content-Length; none when the
  // connection ends first.
  std::optional<Answer> Read() {
    for (;;) {
      // got_ holds only bytes not yet handed out, so position 0 is the start of the next answer,
      // and an answer already buffered is returned without touching the socket.
      const size_t end = got_.find("\r\n\r\n");
      if (end != std::string::npos) {
        Answer a;
        a.status_line = got_.substr(0, got_.find("\r\n"));
        // end + 2 keeps the CRLF of the last header line, so a search for "Connection: close\r\n"
        // also matches when that header comes last. The text starts with the status line.
        a.head = got_.substr(0, end + 2);
        // The name is matched in exactly this spelling. An answer without it counts as having no
        // body, and stoul stops at the CR that follows the digits.
        const size_t cl = a.head.find("Content-Length: ");
        const size_t length = cl == std::string::npos ? 0 : std::stoul(a.head.substr(cl + 16));
        // With the blank line found at 40 and a length of 3, the answer is whole once 47 bytes are
        // there; until then the loop reads more and parses again.
        if (got_.size() >= end + 4 + length) {
          a.body = got_.substr(end + 4, length);
          // Removes this answer alone. Bytes of a second answer that came in the same recv stay
          // for the next Read.
          got_.erase(0, end + 4 + length);
          return a;
        }
      }
      if (!Fill()) return std::nullopt;
    }
  }

  // Whether the server closes the connection (within the safety limit),
  // and whatever it sent before.
  bool WaitClosed() {
    // Drains into got_ all that still arrives, so unread() afterwards shows what no Read has
    // taken. Tests compare it with the empty string to prove that the server closed without
    // sending anything more.
    while (Fill()) {
    }
    return closed_;
  }
  const std::string& unread() const { return got_; }

 private:
  bool Fill() {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      got_.append(buf, static_cast<size_t>(n));
      return true;
    }
    // A reset counts as a close: a server that closes while input is still unread makes the kernel
    // send RST instead of an orderly end. A timeout leaves closed_ false.
    closed_ = n == 0 || errno == ECONNRESET;
    return false;
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// Sends a head one byte a second, until the server closes the connection or
// the client goes; constructed once the first byte is sent.
class SlowClient {
 public:
  SlowClient(uint16_t port, std::string head)
      : thread_([this, port, head = std::move(head)] {
          // The connection belongs to the thread's function, so it closes when the loop ends,
          // before the destructor's join returns.
          RawClient raw(port);
          std::unique_lock lock(mu_);
          for (const char c : head) {
            // The lock is held while sending and given up only inside wait_for, which paces the
            // bytes and also lets the destructor cut the second short.
            if (!raw.Send(std::string_view(&c, 1))) break;
            sent_ = true;
            cv_.notify_all();
            if (cv_.wait_for(lock, 1s, [this] { return done_; })) break;
          }
          // Needed when the loop ends without a byte sent, as with an empty head or a refused
          // connection; otherwise the constructor would wait forever.
          sent_ = true;
          cv_.notify_all();
        }) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return sent_; });
  }
  ~SlowClient() {
    {
      // done_ changes under the lock so that the notification cannot fall between the thread's
      // check and its sleep, which would cost the rest of that second.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool sent_ = false;
  bool done_ = false;
  // Declared last because the thread starts in the initializer list and uses the mutex, the
  // condition variable and both flags at once; they must exist by then.
  std::thread thread_;
};

class StatusServerTest : public ::testing::Test {
 protected:
  // The names are given out of alphabetical order, while the listings are expected as a, b, c, so
  // a server that listed them in the order given would fail. Index 2, used with Record below, is
  // c.example.
  StatusServerTest()
      : names_{"b.example", "a.example", "c.example"},
        registry_({{"main", "rfc2136"}}, {{&names_[0], 0}, {&names_[1], 0}, {&names_[2], 0}},
                  WallTime(std::chrono::seconds(1700000000))) {}
  ~StatusServerTest() override {
    // Stops the server while the registry and callbacks still exist, since the callbacks given to
    // Serve capture this. server_ stays null in a test that binds servers of its own.
    if (server_) server_->Stop();
  }

  void Start(std::optional<std::string> token = std::nullopt, ServerLimits limits = {}) {
    // Port 0 lets the kernel choose a free port, so tests running side by side do not collide;
    // port() tells which one it was.
    auto bound = StatusServer::Bind("127.0.0.1", 0, std::move(token), limits);
    ASSERT_TRUE(bound) << bound.error().message();
    // A second Start in the same test replaces the previous server, so a test that loops over
    // servers stops the old one first.
    server_ = std::move(*bound);
    // The lambdas read metrics_ and healthy_ at the time of each call, not now, so a test can flip
    // healthy_ between two requests.
    server_->Serve(Sources{
        &registry_, [this] { return metrics_(); }, [this] { return healthy_.load(); }, {}, {}});
  }
  // Every call gives a new client and so a new connection; nothing that one request left on a
  // connection can affect the next.
  std::unique_ptr<httplib::Client> Client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    c->set_connection_timeout(kSafetyLimit);
    c->set_read_timeout(kSafetyLimit);
    return c;
  }
  RawClient Raw() const { return RawClient(server_->port()); }

  // registry_ is built from pointers to these strings, so they must be declared before it, and
  // const keeps the vector from moving them.
  const std::vector<std::string> names_;
  Registry registry_;
  // A plain function object that the server calls from its own thread: replace it before Start,
  // never while requests may be running.
  std::function<std::string()> metrics_ = [] { return std::string("keyferry_up 1\n"); };
  // Atomic because the test thread changes it while the server, on another thread, reads it.
  std::atomic<bool> healthy_{true};
  std::unique_ptr<StatusServer> server_;
};

TEST_F(StatusServerTest, RoutesAnswerWithTheirStatusTypeAndBody) {
  Start("sekrit");
  const std::string text = "text/plain; charset=utf-8", json = "application/json";
  const std::string bad_limit = "limit must be a number from 1 to 10000\n";
  using Header = std::pair<std::string, std::string>;
  // The JSON bodies are computed from the same registry, so the table checks routing, parameters
  // and status, not the JSON format itself. In the escaped row, "lim%69t=1&after=a%2Eexample" must
  // be read as limit=1 and after=a.example. An empty type expects no Content-Type header, as a
  // missing header reads as an empty string.
  struct Case {
    const char* name;
    std::string method, path, auth;
    bool healthy;
    int status;
    std::string type, body;
    Header header;
  } cases[] = {
      {"health", "GET", "/healthz", "Bearer sekrit", true, 200, text, "ok\n", {}},
      {"unhealthy", "GET", "/healthz", "Bearer sekrit", false, 503, text, "unhealthy\n", {}},
      {"metrics",
       "GET",
       "/metrics",
       "Bearer sekrit",
       true,
       200,
       "text/plain; version=0.0.4",
       "keyferry_up 1\n",
       {}},
      {"first page",
       "GET",
       "/zones?limit=2",
       "Bearer sekrit",
       true,
       200,
       json,
       PageJSON(registry_.List("", 2)),
       {}},
      {"page after a zone",
       "GET",
       "/zones?after=a.example",
       "Bearer sekrit",
       true,
       200,
       json,
       PageJSON(registry_.List("a.example", kDefaultPageSize)),
       {}},
      {"escaped parameters",
       "GET",
       "/zones?lim%69t=1&after=a%2Eexample",
       "Bearer sekrit",
       true,
       200,
       json,
       PageJSON(registry_.List("a.example", 1)),
       {}},
      {"one zone",
       "GET",
       "/zones/b.example",
       "Bearer sekrit",
       true,
       200,
       json,
       ZoneJSON(*registry_.Find("b.example")),
       {}},
      {"an escaped zone name",
       "GET",
       "/zones/%62.example",
       "Bearer sekrit",
       true,
       200,
       json,
       ZoneJSON(*registry_.Find("b.example")),
       {}},
      {"the scheme in another case",
       "GET",
       "/healthz",
       "bearer sekrit",
       true,
       200,
       text,
       "ok\n",
       {}},
      {"unknown zone",
       "GET",
       "/zones/nope.example",
       "Bearer sekrit",
       true,
       404,
       text,
       "unknown zone\n",
       {}},
      {"no zone name", "GET", "/zones/", "Bearer sekrit", true, 404, "", "", {}},
      {"unknown path", "GET", "/status", "Bearer sekrit", true, 404, "", "", {}},
      {"limit zero", "GET", "/zones?limit=0", "Bearer sekrit", true, 400, text, bad_limit, {}},
      {"limit empty", "GET", "/zones?limit=", "Bearer sekrit", true, 400, text, bad_limit, {}},
      {"no token",
       "GET",
       "/metrics",
       "",
       true,
       401,
       text,
       "unauthorized\n",
       {"WWW-Authenticate", "Bearer"}},
      {"another scheme",
       "GET",
       "/metrics",
       "Basic sekrit",
       true,
       401,
       text,
       "unauthorized\n",
       {"WWW-Authenticate", "Bearer"}},
      {"post",
       "POST",
       "/metrics",
       "Bearer sekrit",
       true,
       405,
       text,
       "method not allowed\n",
       {"Allow", "GET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    healthy_ = c.healthy;
    httplib::Headers h;
    // An empty auth leaves the header out altogether, which is a different case from a header with
    // an empty value.
    if (!c.auth.empty()) h.emplace("Authorization", c.auth);
    auto cli = Client();
    auto r = c.method == "GET" ? cli->Get(c.path, h) : cli->Post(c.path, h, "", "text/plain");
    // False only when no answer came at all; a 4xx or 5xx status still gets past this line and is
    // compared below.
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type);
    EXPECT_EQ(r->body, c.body);
    // A row without an expected header is not checked for one; only the 401 and 405 rows name
    // theirs.
    if (!c.header.first.empty()) {
      EXPECT_EQ(r->get_header_value(c.header.first), c.header.second);
    }
  }
}

// The zones a filtered listing names, in order.
std::vector<std::string> zonesIn(const std::string& json) {
  std::vector<std::string> out;
  for (size_t at = json.find("\"zone\":\""); at != std::string::npos;
       at = json.find("\"zone\":\"", at + 1)) {
    // 8 is the length of "zone":" with its quotes and colon, so from points at the first letter of
    // the name. The name runs to the next quote, which works because the names here contain none.
    const size_t from = at + 8;
    out.push_back(json.substr(from, json.find('"', from) - from));
  }
  return out;
}

TEST_F(StatusServerTest, ZonesAreFilteredByStateGroupAndPartOfTheName) {
  zone::StepReport refused;
  refused.Outcome = zone::StepReport::kRefused;
  refused.Reason = "the chain does not validate";
  refused.Why = zone::StepReport::kChain;
  // Index 2 is c.example, which becomes refused. The other two have no recorded step and therefore
  // count as unchecked.
  registry_.Record(2, refused, WallTime(std::chrono::seconds(1700000100)), 60s);
  Start("sekrit");
  using Names = std::vector<std::string>;
  // An empty state means no filter, and a group or name that matches nothing gives 200 with an
  // empty list, but a state that does not exist is an error. "B.EX" finds b.example: the name
  // filter takes any part of the name and ignores case.
  struct Case {
    std::string query;
    int status;
    Names zones;
  } cases[] = {
      {"", 200, {"a.example", "b.example", "c.example"}},
      {"state=refused", 200, {"c.example"}},
      {"state=unchecked", 200, {"a.example", "b.example"}},
      {"state=unchecked&limit=1", 200, {"a.example"}},
      {"state=unchecked&after=a.example", 200, {"b.example"}},
      {"state=", 200, {"a.example", "b.example", "c.example"}},
      {"group=main", 200, {"a.example", "b.example", "c.example"}},
      {"group=other", 200, {}},
      {"name=B.EX", 200, {"b.example"}},
      {"name=example&state=refused", 200, {"c.example"}},
      {"name=nowhere", 200, {}},
      {"state=gone", 400, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Client()->Get("/zones?" + c.query, {{"Authorization", "Bearer sekrit"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(zonesIn(r->body), c.zones) << r->body;
    } else {
      // Compares only the start of the list of states, so that states added at its end do not
      // break this test.
      EXPECT_NE(r->body.find("state must be one of: unchecked, aligned,"), std::string::npos)
          << r->body;
    }
  }
}

// The inline script and style of a page, and whether the page's policy
// allows exactly them by their hashes.
bool policyAllowsInline(const std::string& html, const std::string& policy, const char* tag) {
  // Finds the first element whose opening tag has no attributes; a tag such as one with a nonce
  // would not be found and the check would fail.
  const std::string open = std::string("<") + tag + ">", close = std::string("</") + tag + ">";
  const size_t from = html.find(open);
  if (from == std::string::npos) return false;
  // The hash covers the exact bytes between the tags, line breaks included, as a browser computes
  // it. Trimming the text here would give another hash.
  const std::string text =
      html.substr(from + open.size(), html.find(close, from) - from - open.size());
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  unsigned char b64[128];
  // The 32 bytes of a SHA-256 digest become 44 base64 characters and a terminating zero, well
  // within the buffer. n does not count the zero.
  const int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
  const std::string source =
      "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n)) + "'";
  // The hash must come directly after the directive's name, so a policy that lists another source
  // before it does not pass.
  return policy.find(std::string(tag) + "-src " + source) != std::string::npos;
}

TEST_F(StatusServerTest, TheStatusPageTakesItsTokenFromTheLoginFormsCookie) {
  Start("sekrit");
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The status is
  // left to the caller, since several calls expect a refusal.
  const auto form = [&](const std::string& body, httplib::Headers h = {}) {
    auto r = Client()->Post("/", h, body, "application/x-www-form-urlencoded");
    EXPECT_TRUE(r);
    return r;
  };
  // Without a token: the login form, under the same policy as the page.
  auto login = Client()->Get("/");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  // The absence of a table shows that the login page gives away no zone, although it is answered
  // with 200 rather than 401.
  EXPECT_EQ(login->body.find("<table"), std::string::npos);
  EXPECT_EQ(login->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(login->body.find("<form method=\"post\" action=\"/\">"), std::string::npos);
  EXPECT_NE(login->body.find("name=\"token\" type=\"password\""), std::string::npos);
  EXPECT_EQ(login->body.find("<script>"), std::string::npos);
  EXPECT_TRUE(
      policyAllowsInline(login->body, login->get_header_value("Content-Security-Policy"), "style"));

  auto wrong = form("token=nope");
  EXPECT_EQ(wrong->status, 401);
  EXPECT_NE(wrong->body.find("That token is not the endpoint's."), std::string::npos);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));

  // "%72" is the letter r, so the body must be decoded as a form before the token is compared.
  auto right = form("token=sek%72it");
  // 303 makes the browser fetch the page with GET, so reloading it does not send the token again.
  ASSERT_EQ(right->status, 303);
  EXPECT_EQ(right->get_header_value("Location"), "/");
  const std::string set = right->get_header_value("Set-Cookie");
  const std::string value = SessionCookieValue("sekrit");
  // The whole header is compared, attributes included: HttpOnly hides the cookie from scripts, and
  // SameSite=Strict keeps browsers from sending it with requests that other sites start.
  EXPECT_EQ(set, "keyferry_session=" + value + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(set.find("sekrit"), std::string::npos) << "the cookie holds the token";
  EXPECT_EQ(value.size(), 64u);

  // Another cookie stands in front, so the server has to pick its own out of the list instead of
  // reading from the start of the header.
  const httplib::Headers with_cookie = {{"Cookie", "other=1; keyferry_session=" + value}};
  auto page = Client()->Get("/", with_cookie);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  const std::string policy = page->get_header_value("Content-Security-Policy");
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos);
  EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_TRUE(policyAllowsInline(page->body, policy, "script"));
  EXPECT_TRUE(policyAllowsInline(page->body, policy, "style"));
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(page->body.find("<option value=\"main\">main</option>"), std::string::npos);
  EXPECT_NE(page->body.find("<option value=\"refused\">refused</option>"), std::string::npos);
  EXPECT_NE(page->body.find("name=\"action\" value=\"logout\""), std::string::npos);
  EXPECT_EQ(page->body.find("http://"), std::string::npos) << "no external asset";

  // The cookie serves the page's own requests, and only its value does.
  auto zones = Client()->Get("/zones?state=unchecked", with_cookie);
  ASSERT_TRUE(zones);
  EXPECT_EQ(zones->status, 200);
  // In order: the token itself in place of the derived value, an empty value, the value without
  // its first character, and the right value under another name. Each must be refused like a
  // request without credentials.
  for (const std::string& bad : std::vector<std::string>{
           "keyferry_session=sekrit", "keyferry_session=", "keyferry_session=" + value.substr(1),
           "session=" + value}) {
    auto r = Client()->Get("/zones", {{"Cookie", bad}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401) << bad;
  }
  auto bearer = Client()->Get("/", {{"Authorization", "Bearer sekrit"}});
  ASSERT_TRUE(bearer);
  EXPECT_EQ(bearer->status, 200);
  // A token in the address would end up in histories and logs, so it is ignored and the login form
  // comes back.
  auto in_url = Client()->Get("/?token=sekrit");
  ASSERT_TRUE(in_url);
  EXPECT_EQ(in_url->body.find("<table"), std::string::npos) << "a token in the URL is taken";
  EXPECT_NE(in_url->body.find("name=\"token\""), std::string::npos);

  // Logging out sends an empty value with Max-Age=0, which tells the browser to drop the cookie.
  // Path must be the same as at login, or the browser would keep the old one.
  auto out = form("action=logout", with_cookie);
  EXPECT_EQ(out->status, 303);
  EXPECT_EQ(out->get_header_value("Set-Cookie"),
            "keyferry_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");

  // What the form refuses.
  EXPECT_EQ(form("token=sekrit", {{"Origin", "http://elsewhere.example"}})->status, 403);
  // The Origin has to include the port: it is part of what makes two origins equal, and the
  // server's port changes with every run.
  auto same_origin =
      form("token=sekrit", {{"Origin", fmt::format("http://127.0.0.1:{}", server_->port())}});
  EXPECT_EQ(same_origin->status, 303);
  auto json = Client()->Post("/", "{\"token\":\"sekrit\"}", "application/json");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->status, 415);
  // The body is 5006 bytes long and is refused for its size, before the question whether the token
  // is right.
  auto big = form("token=" + std::string(5000, 'x'));
  EXPECT_EQ(big->status, 413);
  auto put = Client()->Put("/", "token=sekrit", "application/x-www-form-urlencoded");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);
}

TEST_F(StatusServerTest, ALoginFormsBodyMayComeInPiecesAndItsEndIsWaitedFor) {
  Start("sekrit");
  RawClient c = Raw();
  ASSERT_TRUE(c.connected());
  // Content-Length 12 covers "token=" and "sekrit", six bytes each. Only the first half is sent
  // with the head, so the server has to wait for the rest.
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Type: "
             "application/x-www-form-urlencoded\r\nContent-Length: 12\r\n\r\ntoken="));
  // Gives the server time to read the first part alone; without the pause both writes might arrive
  // together and the waiting would go untested.
  std::this_thread::sleep_for(50ms);
  // The body ends after "sekrit" and the next request starts in the same write. Reading past the
  // twelve bytes would swallow the beginning of that request.
  ASSERT_TRUE(c.Send("sekritGET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status_line, "HTTP/1.1 303 See Other");
  auto second = c.Read();
  ASSERT_TRUE(second);
  // The login set a cookie but did not mark the connection as logged in, and this request carries
  // neither a cookie nor a header.
  EXPECT_EQ(second->status_line, "HTTP/1.1 401 Unauthorized") << "the next request stands alone";

  RawClient no_length = Raw();
  // Without a length the server cannot tell where the body ends and the next request begins, so it
  // must close after the refusal.
  ASSERT_TRUE(no_length.Send("POST / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto refused = no_length.Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_line, "HTTP/1.1 411 Length Required");
  EXPECT_TRUE(no_length.WaitClosed());
}

TEST_F(StatusServerTest, WithoutATokenThePageNeedsNoLogin) {
  Start();
  auto page = Client()->Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<table id=\"zones\">"), std::string::npos);
  EXPECT_EQ(page->body.find("logout"), std::string::npos);
}

TEST_F(StatusServerTest, MalformedRequestsAreRefusedAndTheConnectionClosed) {
  Start();
  // The server runs without a token, so no refusal here can come from authentication. An overlong
  // request line gives 414, but an overlong header gives 400, and the last row expects an answer
  // although 100000 bytes of body are on their way.
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"garbage", "NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"an empty request line", "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a method in lower case", "get /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"an unknown method", "BREW /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"another version", "GET /healthz HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no version", "GET /healthz\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two spaces", "GET  /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a target not a path", "GET healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"lines ended by LF alone", "GET /healthz HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request"},
      {"a CR alone", "GET /healthz HTTP/1.1\r\rHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"a header without a colon", "GET /healthz HTTP/1.1\r\nHost x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a space in a header's name", "GET /healthz HTTP/1.1\r\nHo st: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a folded header", "GET /healthz HTTP/1.1\r\nHost: x\r\n y\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a control character in a value", "GET /healthz HTTP/1.1\r\nHost: x\x01y\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a body", "GET /healthz HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request"},
      {"a chunked body", "GET /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"a request line beyond the head's bound",
       "GET /zones?after=" + std::string(9000, 'x') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"a header beyond the head's bound",
       "GET /healthz HTTP/1.1\r\nX-Big: " + std::string(9000, 'x') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"another method, its body unread",
       "POST /metrics HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'),
       "HTTP/1.1 405 Method Not Allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw = Raw();
    ASSERT_TRUE(raw.connected());
    // The result is ignored on purpose: the server may answer and close before it has taken the
    // whole request, and Read decides whether the answer arrived.
    raw.Send(c.request);
    const auto a = raw.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status_line, c.status_line);
    EXPECT_NE(a->head.find("Connection: close\r\n"), std::string::npos) << a->head;
    EXPECT_TRUE(raw.WaitClosed());
  }
}

TEST_F(StatusServerTest, AConnectionServesRequestsInTurnUntilOneAsksToClose) {
  Start();
  RawClient raw = Raw();
  ASSERT_TRUE(raw.connected());
  // Two requests in one write, the second in two parts.
  raw.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /zones/a.example HTTP/1.1\r\nHo");
  // Must return the first answer although the second request is still incomplete in the server's
  // buffer.
  auto a = raw.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a->body, "ok\n");
  EXPECT_NE(a->head.find("Keep-Alive: timeout=5, max=99\r\n"), std::string::npos) << a->head;
  // Completes the "Ho" sent earlier; the server has to keep the partial head across answering the
  // first request.
  raw.Send("st: x\r\n\r\n");
  a = raw.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, ZoneJSON(*registry_.Find("a.example")));
  raw.Send("GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n");
  a = raw.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "ok\n");
  EXPECT_NE(a->head.find("Connection: close\r\n"), std::string::npos) << a->head;
  EXPECT_TRUE(raw.WaitClosed());
  EXPECT_EQ(raw.unread(), "");

  // HTTP/1.0 keeps a connection only when asked to.
  RawClient old = Raw();
  old.Send("GET /healthz HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old.Read());
  EXPECT_TRUE(old.WaitClosed());
  RawClient kept = Raw();
  kept.Send("GET /healthz HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
  ASSERT_TRUE(kept.Read());
  // This request does not ask to keep the connection, so the server closes it: the choice is made
  // for every request anew, not once per connection.
  kept.Send("GET /healthz HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(kept.Read());
  EXPECT_TRUE(kept.WaitClosed());
}

TEST_F(StatusServerTest, KeepsAnsweringWithManyIdleConnectionsAndASlowClient) {
  Start("sekrit");
  std::vector<std::unique_ptr<RawClient>> idle;
  // These connections send nothing and stay open until the vector is destroyed at the end of the
  // test.
  for (int i = 0; i < 256; ++i) {
    idle.push_back(std::make_unique<RawClient>(server_->port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // The head is 55 bytes, so it would take about 55 seconds to arrive whole; the destructor cuts
  // it off once the rounds are done.
  const SlowClient slow(server_->port(),
                        "GET /healthz HTTP/1.1\r\nAuthorization: Bearer sekrit\r\n\r\n");
  httplib::Headers auth = {{"Authorization", "Bearer sekrit"}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Each request needs a new connection accepted and answered while the others wait; a server
    // stuck on the slow head would run into the client's read limit.
    auto r = Client()->Get("/healthz", auth);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok\n");
    r = Client()->Get("/metrics", auth);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "keyferry_up 1\n");
  }
}

// Makes a keep-alive request and reads its answer: the connection then
// waits idle for the next.
void Idle(RawClient& raw) {
  ASSERT_TRUE(raw.connected());
  raw.Send("GET /healthz HTTP/1.1\r\n\r\n");
  // Taking the answer before returning fixes the order in which connections become idle, on which
  // the test of the full server relies.
  const auto a = raw.Read();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->body, "ok\n");
}

TEST_F(StatusServerTest, AFullServerClosesItsOldestIdleConnectionFirst) {
  ServerLimits limits;
  limits.max_connections = 3;
  // Far beyond the client's own limit, so a close seen in this test cannot come from a timeout.
  limits.idle_timeout = 60s;
  limits.head_timeout = 60s;
  Start(std::nullopt, limits);
  // The oldest connection is in the middle of a head, so it is not idle:
  // of the idle ones, the one idle longest goes.
  RawClient reading = Raw();
  Idle(reading);
  // An unfinished head makes this connection busy. Though opened first, it must not be the one
  // closed.
  reading.Send("GET /heal");
  RawClient older = Raw();
  Idle(older);
  RawClient newer = Raw();
  Idle(newer);

  // The fourth connection goes over the limit of 3. Of the two idle ones, older has waited longer
  // and has to make room.
  RawClient fresh = Raw();
  Idle(fresh);
  EXPECT_TRUE(older.WaitClosed());
  EXPECT_EQ(older.unread(), "");
  // The others still answer.
  Idle(newer);
  reading.Send("thz HTTP/1.1\r\n\r\n");
  const auto a = reading.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "ok\n");
}

TEST_F(StatusServerTest, AFullServerWhoseConnectionsAreAllAnsweredClosesTheNewOne) {
  ServerLimits limits;
  limits.max_connections = 1;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  // More than the sockets' buffers hold: the answer stays under way until
  // the client reads it.
  const std::string big(32 << 20, 'm');
  // Runs on the server's side and holds the answer back until the test sets released. It captures
  // locals by reference, so they are declared before Start.
  metrics_ = [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return big;
  };
  Start(std::nullopt, limits);
  RawClient scrape = Raw();
  scrape.Send("GET /metrics HTTP/1.1\r\n\r\n");
  {
    std::unique_lock lock(mu);
    // Once the callback has been entered, the only slot is taken by a connection being answered; a
    // late client connecting earlier might find it idle.
    cv.wait(lock, [&] { return entered; });
  }
  RawClient late = Raw();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // late is checked before scrape reads anything. As the big body does not fit into the buffers,
  // scrape's answer is still under way and cannot be chosen for closing.
  EXPECT_TRUE(late.WaitClosed());
  EXPECT_EQ(late.unread(), "");
  const auto a = scrape.Read();
  ASSERT_TRUE(a);
  // Compares sizes, so a failure does not print megabytes of text.
  EXPECT_EQ(a->body.size(), big.size());
}

TEST_F(StatusServerTest, DeadlinesCloseConnectionsThatHoldThem) {
  struct Case {
    const char* name;
    // In each row the limit under test is 200 or 300 ms and the other 60 s. The client gives up
    // after 5 s, so only the short one can make a row pass.
    Duration idle_timeout, head_timeout;
    bool answered_first;  // one request answered before
    std::string head;     // sent at once
    // With a head limit of 300 ms and a byte every 20 ms, about 15 bytes go out before the close.
    // A limit that started again with each byte would never run out.
    bool drip;            // then bytes of a header, one every 20 ms
  } cases[] = {
      {"nothing sent", 200ms, 60s, false, "", false},
      {"nothing sent after an answer", 200ms, 60s, true, "", false},
      {"a head in part", 60s, 200ms, false, "GET /healthz HTTP/1.1\r\n", false},
      {"a head in part after an answer", 60s, 200ms, true, "GET /healthz HTTP/1.1\r\n", false},
      {"a head dripping in", 60s, 300ms, false, "GET /healthz HTTP/1.1\r\nX-Slow: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerLimits limits;
    limits.idle_timeout = c.idle_timeout;
    limits.head_timeout = c.head_timeout;
    Start(std::nullopt, limits);
    RawClient raw = Raw();
    if (c.answered_first) Idle(raw);
    raw.Send(c.head);
    std::jthread drip;
    if (c.drip) {
      drip = std::jthread([&raw](const std::stop_token& stop) {
        while (!stop.stop_requested() && raw.Send("x")) std::this_thread::sleep_for(20ms);
      });
    }
    EXPECT_TRUE(raw.WaitClosed());
    // Assigning an empty jthread asks the old one to stop and joins it, so nothing sends on raw
    // while the row is finished.
    drip = {};
    EXPECT_EQ(raw.unread(), "");
    server_->Stop();
  }
}

TEST_F(StatusServerTest, StopWaitsForTheAnswerUnderWayAndClosesTheRest) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  const std::string big(1 << 20, 'm');  // more than the socket buffers hold
  metrics_ = [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return big;
  };
  Start();
  RawClient idle = Raw();
  Idle(idle);
  RawClient scrape = Raw();
  scrape.Send("GET /metrics HTTP/1.1\r\n\r\n");
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> stopping{false};
  // Stop waits for the metrics answer, which this thread has yet to release, so calling it here
  // would block for good; it gets a thread of its own.
  std::jthread stopper([&] {
    stopping = true;
    server_->Stop();
  });
  while (!stopping) std::this_thread::yield();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  const auto a = scrape.Read();
  ASSERT_TRUE(a);
  // The full size shows that Stop let the answer go out to its last byte rather than cutting it
  // off.
  EXPECT_EQ(a->body.size(), big.size());
  EXPECT_TRUE(scrape.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  stopper.join();
  // A second Stop must be harmless, and the fixture's destructor adds a third. After that a
  // connection attempt must fail, because nothing listens on the port.
  server_->Stop();
  EXPECT_FALSE(Raw().connected());
}

TEST_F(StatusServerTest, AServerNeverServedFreesItsPortOnStop) {
  auto bound = StatusServer::Bind("127.0.0.1", 0, std::nullopt);
  ASSERT_TRUE(bound);
  const uint16_t port = (*bound)->port();
  // The port is already taken by a server that was bound but never served, so Bind itself must
  // listen, and its error must name the address.
  auto taken = StatusServer::Bind("127.0.0.1", port, std::nullopt);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": address already in use");
  (*bound)->Stop();
  (*bound)->Stop();
  // Follows two Stops on a server that never ran: neither may hang, and the port must be free
  // again at once.
  auto again = StatusServer::Bind("127.0.0.1", port, std::nullopt);
  EXPECT_TRUE(again) << again.error().message();
}

}  // namespace
}  // namespace keyferry::observe
