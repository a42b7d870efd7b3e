// The EPP registry stand-in, driven by a bare TLS client built here from
// OpenSSL, the framing and the message builders and parser of the plugin.
#include "support/epp_registry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "plugin/epp/epp_frame.h"
#include "plugin/epp/epp_xml.h"
#include "support/daemon.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/test_pki.h"

namespace keyferry::testing {
namespace {

using namespace std::chrono_literals;
using plugin::epp::DomainInfo;
using plugin::epp::DSData;
using plugin::epp::Greeting;
using plugin::epp::Interface;
using plugin::epp::kDomainNS;
using plugin::epp::KeyData;
using plugin::epp::kSecDNSNS;
using plugin::epp::Response;
using plugin::epp::SecDNSChange;

// What a read gives: a message, the peer's close, or nothing in time.
struct Read {
  // Set when a whole frame has been decoded: the XML of one message.
  std::optional<std::string> message;
  // False beside an empty message covers a timeout and also bytes the frame decoder refused, so a
  // test that expects a close fails on both.
  bool closed = false;
};

// An EPP client at its barest: TLS to 127.0.0.1, frames, and nothing else.
class RawClient {
 public:
  struct Identity {
    std::string ca;    // the CA that signs the server's certificate
    std::string cert;  // a client certificate, or none
    std::string key;
  };

  // Nothing is asserted here. When the connection or the handshake fails, handshake_ stays false,
  // the sending methods return false and Next reports a close, so a test has to check the
  // handshake or the greeting before it reads anything into Closed().
  RawClient(int port, const Identity& id) {
    // A write to a server that closed fails instead of ending the test.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(ctx_.get(), id.ca.c_str(), nullptr);
    // Without a callback, SSL_VERIFY_PEER makes SSL_connect fail when the server's chain does not
    // lead to id.ca. ServerCertificatesFromTheTestPKI rests on that.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    // With an empty path no certificate is loaded, so a server that asks for one is given none.
    if (!id.cert.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx_.get(), id.cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_.get(), id.key.c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // No read waits longer than this: a missing answer fails the test.
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Small writes leave at once instead of waiting to be joined with later ones, so a frame sent
    // in two pieces can reach the server as two pieces.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The early return leaves ssl_ null. The other methods look at handshake_ before they touch
    // it.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    ssl_.reset(SSL_new(ctx_.get()));
    SSL_set_fd(ssl_.get(), fd_);
    // Must come before SSL_connect: the certificate then has to be valid for this address as well
    // as signed by the CA, or the handshake fails.
    SSL_set1_host(ssl_.get(), "127.0.0.1");
    handshake_ = SSL_connect(ssl_.get()) == 1;
  }
  // SSL_set_fd does not hand over the descriptor, so it is closed here, after the SSL object that
  // uses it is gone. No SSL_shutdown is made: a client that is dropped looks to the server like a
  // connection cut off without a TLS goodbye.
  ~RawClient() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  bool handshake() const { return handshake_; }

  // handshake_ is tested first, so a null ssl_ is not reached. The bytes go out as given, without
  // a length header, which lets a test send broken frames.
  bool SendRaw(const std::string& bytes) {
    return handshake_ && SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) ==
                             static_cast<int>(bytes.size());
  }
  bool Send(const std::string& xml) { return SendRaw(plugin::epp::EncodeFrame(xml)); }

  // Asks the decoder before the socket, because one TLS read can bring more than one frame, or the
  // end of one and the start of the next. The socket is read when the decoder holds no complete
  // frame, and the loop goes on until there is a message, an error or a close.
  Read Next() {
    while (handshake_) {
      auto next = decoder_.Next();
      // The outer result is a framing error, the inner optional a frame that is not complete yet.
      // An error gives neither a message nor a close.
      if (!next) return {};
      if (*next) return {.message = std::move(**next), .closed = false};
      char buf[16384];
      const int n = SSL_read(ssl_.get(), buf, sizeof buf);
      if (n <= 0) {
        const int err = SSL_get_error(ssl_.get(), n);
        // When SO_RCVTIMEO runs out, the read fails with EAGAIN, which OpenSSL reports as a wish
        // to read again or as a system error. Whatever else ends the read, such as a close, a
        // reset or a TLS alert, counts as closed.
        const bool timed_out =
            err == SSL_ERROR_WANT_READ ||
            (err == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
        // OpenSSL's error queue belongs to the thread, and SSL_get_error looks at it. An entry
        // left here could spoil the verdict on a later read, even one of another client in the
        // same test.
        ERR_clear_error();
        return {.message = std::nullopt, .closed = !timed_out};
      }
      decoder_.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    // Reached when there was no handshake, since the loop above leaves by its returns.
    return {.message = std::nullopt, .closed = true};
  }

  // The greeting that opens a session, or nothing.
  std::optional<Greeting> ReadGreeting() {
    auto r = Next();
    if (!r.message) return std::nullopt;
    // The text is kept before it is parsed, so that a test can look for elements in the XML
    // itself.
    greeting_xml_ = *r.message;
    auto m = plugin::epp::ParseMessage(*r.message);
    if (!m || !std::holds_alternative<Greeting>(*m)) return std::nullopt;
    return std::get<Greeting>(*m);
  }
  const std::string& greeting_xml() const { return greeting_xml_; }

  // Sends the command and reads its response; code 0 when none came.
  Response Call(const std::string& xml) {
    // Returned unchanged on each failure below, so a test that compares the code sees 0 and fails
    // without having to check for a missing answer.
    Response none;
    if (!Send(xml)) return none;
    auto r = Next();
    if (!r.message) return none;
    auto m = plugin::epp::ParseMessage(*r.message);
    if (!m) {
      // XML that the plugin's parser rejects is a failure of its own. A greeting where a response
      // was due gives just the code 0.
      ADD_FAILURE() << m.error().message() << "\n" << *r.message;
      return none;
    }
    if (!std::holds_alternative<Response>(*m)) return none;
    return std::get<Response>(*m);
  }

  // Whether hello is answered with a greeting: the session goes on.
  bool Hello() {
    if (!Send(plugin::epp::HelloCommand())) return false;
    auto r = Next();
    if (!r.message) return false;
    auto m = plugin::epp::ParseMessage(*r.message);
    return m && std::holds_alternative<Greeting>(*m);
  }

  // Whether the server closes the connection (rather than saying anything
  // more, or nothing in time).
  bool Closed() {
    // Takes at most one frame and may wait for the whole receive timeout. A message that still
    // arrives makes the result false, even if a close follows it.
    auto r = Next();
    return !r.message && r.closed;
  }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  // SSL_new takes its own reference to the context, so the order in which these two are released
  // does not matter.
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  int fd_ = -1;
  bool handshake_ = false;
  // Lives as long as the client, because bytes beyond the frame that Next returned stay in it for
  // the following call.
  plugin::epp::FrameDecoder decoder_;
  std::string greeting_xml_;
};

const std::vector<std::string> kObjects = {std::string(kDomainNS)};
const std::vector<std::string> kExtensions = {std::string(kSecDNSNS)};

// The defaults match what a registry with defaultOptions() accepts, so a bare call logs in with
// 1000. The transaction id is the same each time, which makes this unfit for a test that wants ids
// to be unique.
std::string loginCommand(const std::string& password = "kf-password-1",
                         const std::vector<std::string>& objects = kObjects,
                         const std::vector<std::string>& extensions = kExtensions) {
  return plugin::epp::LoginCommand("kf-registrar", password, objects, extensions, "login-1");
}

// The three records differ in key tag and digest, so an expected list cannot match by mistake.
// Their digests are lower case, which the update test sets against the same digest in capitals.
const DSData kDS1{.key_tag = 11111, .alg = 13, .digest_type = 2, .digest = std::string(64, 'a')};
const DSData kDS2{.key_tag = 22222, .alg = 13, .digest_type = 2, .digest = std::string(64, 'b')};
const DSData kDS3{.key_tag = 33333, .alg = 13, .digest_type = 2, .digest = std::string(64, 'c')};
// The two keys differ in pub_key alone, so a comparison that left it out would take them for one
// key.
const KeyData kKey1{.flags = 257, .protocol = 3, .alg = 13, .pub_key = "AAECAwQF"};
const KeyData kKey2{.flags = 257, .protocol = 3, .alg = 13, .pub_key = "BgcICQoL"};

// Changes as the plugin would send them (GCC warns of designated
// initializers that leave fields out).
SecDNSChange addDS(std::vector<DSData> add, std::vector<DSData> remove = {}) {
  // What is not assigned keeps its default, here the keys and remove_all. With both lists filled,
  // one command carries the removals and the additions.
  SecDNSChange c;
  c.add_ds = std::move(add);
  c.remove_ds = std::move(remove);
  return c;
}
SecDNSChange replaceDS(std::vector<DSData> add) {
  SecDNSChange c = addDS(std::move(add));
  // Drops what the registry holds before the additions are made, so the caller need not know the
  // old records.
  c.remove_all = true;
  return c;
}
SecDNSChange addKeys(std::vector<KeyData> add) {
  SecDNSChange c;
  c.add_keys = std::move(add);
  return c;
}

// The certificates are shared by the whole suite, while the registry belongs to one test, so what
// a test does to the domain does not reach the next. start() has to come before connect() and
// newSession(), which take the port from the registry.
class EppRegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without openssl pki_ stays null, and SetUp turns that into a skip of each test instead of a
    // crash.
    if (TestPKI::Available()) pki_ = new TestPKI();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    if (pki_ == nullptr) GTEST_SKIP() << "openssl is not installed";
  }
  // Whatever a test sent, the stand-in's own greetings and answers are
  // valid EPP by the RFCs' schemas.
  void TearDown() override {
    // TearDown also runs after a skip, and then no registry was started.
    if (!registry_) return;
    // Stopping first ends the sessions that could still add to the list, which is read below
    // without the lock. StopEndsIdleAndDelayedSessions has already stopped its registry by now, so
    // a second Stop has to be harmless.
    registry_->Stop();
    for (const auto& e : registry_->sent_schema_errors) ADD_FAILURE() << "the stand-in sent " << e;
  }

  EppRegistryOptions defaultOptions() const {
    EppRegistryOptions o;
    o.cert_file = pki_->cert("server");
    o.key_file = pki_->key("server");
    return o;
  }

  // Starts a registry that holds example.com with kDS1 and kKey1.
  EppRegistry& start(EppRegistryOptions options) {
    // A second start() in the same test destroys the registry before it, which is how the loops
    // over options get a new one each round. Clients of the old one should be gone by then.
    registry_ = std::make_unique<EppRegistry>(std::move(options));
    {
      // The domain is filled in before Start, so no client can connect to an empty registry. The
      // lock ends with this block, before the server runs.
      std::lock_guard lock(registry_->mu);
      registry_->domains["example.com"].ds = {kDS1};
      // Both kinds of data are stored whatever interface is configured; info then shows the one
      // that is served.
      registry_->domains["example.com"].keys = {kKey1};
    }
    registry_->Start();
    return *registry_;
  }
  EppRegistry& start() { return start(defaultOptions()); }

  // Gives back a client even when the handshake failed, since some tests expect just that. An
  // identity without a CA gets the one that signs the server's certificate.
  std::unique_ptr<RawClient> connect(RawClient::Identity id = {}) {
    if (id.ca.empty()) id.ca = pki_->cert("ca");
    return std::make_unique<RawClient>(registry_->port(), id);
  }
  // A client past its greeting and login.
  std::unique_ptr<RawClient> newSession() {
    auto c = connect();
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_TRUE(c->ReadGreeting());
    EXPECT_EQ(c->Call(loginCommand()).code, 1000);
    return c;
  }

  static DomainInfo domainInfo(RawClient& c, const std::string& domain = "example.com") {
    Response r = c.Call(plugin::epp::InfoCommand(domain, "info-1"));
    EXPECT_EQ(r.code, 1000) << r.message;
    // An answer without domain data becomes an empty DomainInfo, so the caller's comparison fails
    // instead of reading an empty optional.
    return r.info.value_or(DomainInfo{});
  }

  static TestPKI* pki_;
  std::unique_ptr<EppRegistry> registry_;
};
TestPKI* EppRegistryTest::pki_ = nullptr;

TEST_F(EppRegistryTest, GreetsWithItsServicesOnConnectAndOnHello) {
  auto options = defaultOptions();
  // Two services and two extensions, so the comparison below shows that the greeting follows the
  // options and keeps their order.
  options.objects = {std::string(kDomainNS), "urn:ietf:params:xml:ns:host-1.0"};
  options.extensions = {std::string(kSecDNSNS), "urn:ietf:params:xml:ns:rgp-1.0"};
  auto& r = start(options);
  auto c = connect();
  ASSERT_TRUE(c->handshake());
  auto g = c->ReadGreeting();
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->server_id.empty());
  EXPECT_EQ(g->objects, options.objects);
  EXPECT_EQ(g->extensions, options.extensions);
  // These parts are looked for in the raw text, besides the fields checked on the parsed greeting.
  for (const char* part : {"<svDate>", "<version>1.0</version>", "<lang>en</lang>", "<dcp>"}) {
    EXPECT_NE(c->greeting_xml().find(part), std::string::npos) << part;
  }
  // hello is answered with a greeting before login and after.
  EXPECT_TRUE(c->Hello());
  EXPECT_EQ(c->Call(loginCommand()).code, 1000);
  EXPECT_TRUE(c->Hello());
  const auto hellos = r.Commands("hello");
  ASSERT_EQ(hellos.size(), 2u);
  // A greeting carries no result code, so the log holds 0 for a hello. Sessions are numbered from
  // 1, and this is the registry's first connection.
  EXPECT_EQ(hellos[0].code, 0);
  EXPECT_EQ(hellos[0].session, 1);
}

// Each case is one connection: commands in order, with the codes answered.
TEST_F(EppRegistryTest, LoginStateMachine) {
  const std::string info = plugin::epp::InfoCommand("example.com", "kf-i");
  const std::string other_object = "urn:ietf:params:xml:ns:other-1.0";
  struct Step {
    std::string xml;
    int code;
  };
  struct Case {
    const char* name;
    // Run in order on one connection, so each code depends on the steps before it: info gives 2002
    // before the login and 1000 after it.
    std::vector<Step> steps;
  } cases[] = {
      {"a command before login", {{info, 2002}, {loginCommand(), 1000}, {info, 1000}}},
      {"a second login", {{loginCommand(), 1000}, {loginCommand(), 2002}, {info, 1000}}},
      {"a wrong password, then the right one",
       {{loginCommand("wrong-password"), 2200}, {loginCommand(), 1000}}},
      {"a wrong client id",
       {{plugin::epp::LoginCommand("someone", "kf-password-1", kObjects, kExtensions, "kf-l"),
         2200},
        {info, 2002}}},
      {"no domain service",
       {{loginCommand("kf-password-1", {"urn:ietf:params:xml:ns:host-1.0"}, kExtensions), 2307},
        {info, 2002}}},
      {"an object the greeting did not offer",
       {{loginCommand("kf-password-1", {std::string(kDomainNS), other_object}), 2307}}},
      {"an extension the greeting did not offer",
       {{loginCommand("kf-password-1", kObjects, {other_object}), 2103}}},
      {"logout", {{loginCommand(), 1000}, {plugin::epp::LogoutCommand("kf-o"), 1500}}},
  };
  start();
  for (const auto& c : cases) {
    auto client = connect();
    // The greeting has to be taken off the stream first, or Call would read it as the answer to
    // the first step and give 0.
    ASSERT_TRUE(client->ReadGreeting()) << c.name;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(client->Call(c.steps[i].xml).code, c.steps[i].code) << c.name << ", step " << i;
    }
    // Only logout ends the session.
    if (c.steps.back().code == 1500) {
      EXPECT_TRUE(client->Closed()) << c.name;
    } else {
      // hello needs no login, so it shows an open connection also where the last login was
      // refused.
      EXPECT_TRUE(client->Hello()) << c.name;
    }
  }
}

// The limit counts logins and not connections: the third client still gets its greeting with two
// sessions open, and its login is what is refused.
TEST_F(EppRegistryTest, LoginBeyondTheSessionLimitIsRefusedAndClosed) {
  auto options = defaultOptions();
  options.session_limit = 2;
  auto& r = start(options);
  auto a = newSession();
  auto b = newSession();
  EXPECT_EQ(r.sessions(), 2);
  auto c = connect();
  ASSERT_TRUE(c->ReadGreeting());
  EXPECT_EQ(c->Call(loginCommand()).code, 2502);
  EXPECT_TRUE(c->Closed());
  // The refused login has not been counted, nor has it pushed out one of the other two.
  EXPECT_EQ(r.sessions(), 2);

  // A session that ends makes room.
  EXPECT_EQ(a->Call(plugin::epp::LogoutCommand("bye")).code, 1500);
  // The close is read before the count is checked, so the server has got as far as ending this
  // session.
  EXPECT_TRUE(a->Closed());
  EXPECT_EQ(r.sessions(), 1);
  auto d = connect();
  ASSERT_TRUE(d->ReadGreeting());
  EXPECT_EQ(d->Call(loginCommand()).code, 1000);
}

TEST_F(EppRegistryTest, UpdateRemovesThenAddsAndInfoShowsTheResult) {
  auto& r = start();
  std::vector<std::pair<std::string, EppDomainState>> changes;
  {
    std::lock_guard lock(r.mu);
    // The hook holds a reference to a local of this test, so it must not be called once the test
    // body is over. No update can come then, since the client is gone too.
    r.on_change = [&](const std::string& d, const EppDomainState& s) {
      changes.emplace_back(d, s);
    };
  }
  // The same record as kDS1 but for the case of its digest; adding it must not make a second
  // entry.
  const DSData kDS1Upper{.key_tag = kDS1.key_tag,
                         .alg = kDS1.alg,
                         .digest_type = kDS1.digest_type,
                         .digest = std::string(64, 'A')};
  auto c = newSession();
  // Capitals and a final dot still find the domain, and the answer gives the name in lower case
  // without the dot.
  DomainInfo before = domainInfo(*c, "Example.COM.");
  EXPECT_EQ(before.name, "example.com");
  EXPECT_EQ(before.statuses, std::vector<std::string>{"ok"});
  EXPECT_EQ(before.ds, std::vector<DSData>{kDS1});
  EXPECT_TRUE(before.keys.empty()) << "the DS interface shows no key data";

  struct Case {
    const char* name;
    SecDNSChange change;
    // What the registry should hold after this case, each building on the last: from {1} to
    // {1,2,3}, then 2 goes and 1 is already there, leaving {1,3}. Removing the absent 2 changes
    // nothing, and the replacement leaves {2}.
    std::vector<DSData> after;
  } cases[] = {
      {"add two", addDS({kDS2, kDS3}), {kDS1, kDS2, kDS3}},
      {"remove one, add one already there (digest in capitals)",
       addDS({kDS1Upper}, {kDS2}),
       {kDS1, kDS3}},
      {"remove a record it does not hold", addDS({}, {kDS2}), {kDS1, kDS3}},
      {"remove all, then add", replaceDS({kDS2}), {kDS2}},
  };
  std::set<std::string> sv_trids;
  for (const auto& k : cases) {
    const std::string cl_trid = std::string("upd-") + k.name;
    Response u = c->Call(plugin::epp::UpdateCommand("example.com", k.change, cl_trid));
    EXPECT_EQ(u.code, 1000) << k.name << ": " << u.message;
    EXPECT_EQ(u.cl_trid, cl_trid) << k.name;
    // insert reports false for a value already in the set, so a server id used twice fails here.
    EXPECT_TRUE(sv_trids.insert(u.sv_trid).second) << k.name << ": svTRID " << u.sv_trid;
    EXPECT_EQ(domainInfo(*c).ds, k.after) << k.name;
  }
  // One call for each of the four updates, including the third, which removes a record that is not
  // there and changes nothing.
  ASSERT_EQ(changes.size(), std::size(cases));
  EXPECT_EQ(changes.back().first, "example.com");
  EXPECT_EQ(changes.back().second.ds, std::vector<DSData>{kDS2});

  const auto updates = r.Commands("update", "example.com");
  ASSERT_EQ(updates.size(), std::size(cases));
  EXPECT_EQ(updates[0].code, 1000);
  EXPECT_EQ(updates[0].cl_trid, "upd-add two");
  EXPECT_NE(updates[0].xml.find("secDNS:update"), std::string::npos);
  EXPECT_EQ(updates[0].session, 1);
  EXPECT_TRUE(r.WaitFor("update", std::size(cases), 0ms));
  // The counterpart of the call above: one update more than were sent must not be found, and the
  // wait has to give up in time.
  EXPECT_FALSE(r.WaitFor("update", std::size(cases) + 1, 10ms));

  EXPECT_EQ(c->Call(plugin::epp::InfoCommand("unknown.example", "kf-x")).code, 2303);
  EXPECT_EQ(c->Call(plugin::epp::UpdateCommand("unknown.example", addDS({kDS1}), "kf-y")).code,
            2303);
}

// The registry takes one interface; data of the other is refused and
// changes nothing.
TEST_F(EppRegistryTest, OnlyTheConfiguredInterfaceIsServed) {
  struct Case {
    Interface iface;
    SecDNSChange own;
    // Sent first, so that the check on the records afterwards also shows that the refused change
    // left no trace.
    SecDNSChange other;
  } cases[] = {
      {Interface::kDS, addDS({kDS2}), addKeys({kKey2})},
      {Interface::kKey, addKeys({kKey2}), addDS({kDS2})},
  };
  for (const auto& k : cases) {
    const bool ds = k.iface == Interface::kDS;
    auto options = defaultOptions();
    options.iface = k.iface;
    // Replaces the registry of the previous round, whose client went out of scope with the loop
    // body.
    start(options);
    auto c = newSession();
    Response refused = c->Call(plugin::epp::UpdateCommand("example.com", k.other, "kf-o"));
    EXPECT_EQ(refused.code, 2306) << ds;
    // The reason has to name the form this registry takes: dsData when it refused key data,
    // keyData when it refused a DS.
    EXPECT_NE(refused.reason.find(ds ? "dsData" : "keyData"), std::string::npos) << refused.reason;
    EXPECT_EQ(c->Call(plugin::epp::UpdateCommand("example.com", k.own, "kf-w")).code, 1000) << ds;
    DomainInfo info = domainInfo(*c);
    if (ds) {
      EXPECT_EQ(info.ds, (std::vector<DSData>{kDS1, kDS2}));
      EXPECT_TRUE(info.keys.empty());
    } else {
      EXPECT_EQ(info.keys, (std::vector<KeyData>{kKey1, kKey2}));
      EXPECT_TRUE(info.ds.empty());
    }
  }
}

TEST_F(EppRegistryTest, StatusesThatProhibitUpdatesAreNamed) {
  struct Case {
    std::vector<std::string> statuses;
    int code;
  } cases[] = {
      {{"clientUpdateProhibited"}, 2304},
      {{"serverUpdateProhibited", "clientUpdateProhibited"}, 2304},
      {{"clientDeleteProhibited", "clientTransferProhibited"}, 1000},
  };
  auto& r = start();
  auto c = newSession();
  for (const auto& k : cases) {
    {
      // Each round resets the records, because an accepted update would leave two behind. The open
      // session sees the new statuses, so they are looked up for each command and not at login.
      std::lock_guard lock(r.mu);
      r.domains["example.com"].statuses = k.statuses;
      r.domains["example.com"].ds = {kDS1};
    }
    EXPECT_EQ(domainInfo(*c).statuses, k.statuses);
    Response u = c->Call(plugin::epp::UpdateCommand("example.com", addDS({kDS2}), "kf-u"));
    EXPECT_EQ(u.code, k.code) << k.statuses[0];
    for (const auto& s : k.statuses) {
      // The reason must name each status that stops the update. The last case has none of these,
      // so nothing is asked of its reason.
      if (s.find("UpdateProhibited") != std::string::npos) {
        EXPECT_NE(u.reason.find(s), std::string::npos) << u.reason;
      }
    }
    // An accepted update adds kDS2 to kDS1 and makes two records; a refused one leaves one.
    EXPECT_EQ(domainInfo(*c).ds.size(), k.code == 1000 ? 2u : 1u) << k.statuses[0];
  }
}

TEST_F(EppRegistryTest, PendingUpdateIsAppliedWhenCompletedAndReportedByPoll) {
  auto& r = start();
  {
    std::lock_guard lock(r.mu);
    r.pending_updates = true;
  }
  auto c = newSession();
  Response u = c->Call(plugin::epp::UpdateCommand("example.com", addDS({kDS2}), "pend-1"));
  // 1001 is a success whose action is still pending, so the records below must be the old ones.
  ASSERT_EQ(u.code, 1001) << u.message;
  DomainInfo held = domainInfo(*c);
  EXPECT_EQ(held.ds, std::vector<DSData>{kDS1});
  EXPECT_EQ(held.statuses, std::vector<std::string>{"pendingUpdate"});
  Response again = c->Call(plugin::epp::UpdateCommand("example.com", addDS({kDS3}), "kf-p2"));
  EXPECT_EQ(again.code, 2304);
  EXPECT_NE(again.reason.find("pendingUpdate"), std::string::npos) << again.reason;
  // The queue stays empty until the update is completed: accepting it puts no message there.
  EXPECT_EQ(c->Call(plugin::epp::PollRequestCommand("poll-0")).code, 1300);

  EXPECT_TRUE(r.CompletePending("example.com"));
  // The first call used up the pending change, so there is nothing left to complete.
  EXPECT_FALSE(r.CompletePending("example.com"));
  DomainInfo done = domainInfo(*c);
  EXPECT_EQ(done.ds, (std::vector<DSData>{kDS1, kDS2}));
  EXPECT_EQ(done.statuses, std::vector<std::string>{"ok"});

  Response poll = c->Call(plugin::epp::PollRequestCommand("poll-1"));
  ASSERT_EQ(poll.code, 1301);
  ASSERT_TRUE(poll.queue);
  EXPECT_EQ(poll.queue->count, 1);
  ASSERT_TRUE(poll.pending);
  EXPECT_EQ(poll.pending->name, "example.com");
  EXPECT_TRUE(poll.pending->succeeded);
  // The message carries both ids of the update it reports on, not those of the poll that fetched
  // it.
  EXPECT_EQ(poll.pending->cl_trid, "pend-1");
  EXPECT_EQ(poll.pending->sv_trid, u.sv_trid);

  // A digit added to the id makes one that is not in the queue. The refusal must not remove the
  // real message, which the next command acknowledges.
  EXPECT_EQ(c->Call(plugin::epp::PollAckCommand(poll.queue->id + "0", "ack-0")).code, 2303);
  Response ack = c->Call(plugin::epp::PollAckCommand(poll.queue->id, "ack-1"));
  EXPECT_EQ(ack.code, 1000);
  ASSERT_TRUE(ack.queue);
  // The count in the answer is taken after the removal, so the one message becomes 0.
  EXPECT_EQ(ack.queue->count, 0);
  EXPECT_EQ(c->Call(plugin::epp::PollRequestCommand("poll-2")).code, 1300);
}

TEST_F(EppRegistryTest, DropAfterApplyChangesTheDataAndClosesUnanswered) {
  auto& r = start();
  {
    std::lock_guard lock(r.mu);
    r.drop_after_apply.insert("example.com");
  }
  auto c = newSession();
  // Send and not Call, because no response will come; the next line then needs a close with no
  // message before it.
  ASSERT_TRUE(c->Send(plugin::epp::UpdateCommand("example.com", addDS({kDS2}), "drop")));
  EXPECT_TRUE(c->Closed());
  {
    std::lock_guard lock(r.mu);
    EXPECT_EQ(r.domains["example.com"].ds, (std::vector<DSData>{kDS1, kDS2}));
    EXPECT_TRUE(r.drop_after_apply.empty());
  }
  // Waits for the log entry instead of assuming that it is there as soon as the client sees the
  // close.
  ASSERT_TRUE(r.WaitFor("update", 1, 5s));
  // 0 marks a command that was carried out but never answered.
  EXPECT_EQ(r.Commands("update")[0].code, 0);
  // Only the next update was dropped.
  auto d = newSession();
  EXPECT_EQ(d->Call(plugin::epp::UpdateCommand("example.com", addDS({kDS3}), "kf-u")).code, 1000);
}

TEST_F(EppRegistryTest, ScriptedFailuresAnswerTheNextCommandOfTheVerb) {
  struct Case {
    int code;
    // 2400 fails one command and leaves the session usable, while 2500 and 2501 end it.
    bool closes;
  } cases[] = {{2400, false}, {2500, true}, {2501, true}};
  auto& r = start();
  for (const auto& k : cases) {
    {
      std::lock_guard lock(r.mu);
      // Kept by verb, so the login that follows is not affected and the failure waits for the
      // first info.
      r.fail_next["info"] = k.code;
    }
    auto c = newSession();
    Response failed = c->Call(plugin::epp::InfoCommand("example.com", "kf-f"));
    EXPECT_EQ(failed.code, k.code);
    EXPECT_FALSE(failed.message.empty());
    if (k.closes) {
      EXPECT_TRUE(c->Closed()) << k.code;
    } else {
      // A second info on the same session succeeds, which shows that the scripted failure was used
      // up by the first.
      EXPECT_EQ(domainInfo(*c).ds, std::vector<DSData>{kDS1}) << k.code;
    }
  }
}

TEST_F(EppRegistryTest, WhatIsNotEPPEndsTheConnection) {
  const std::string info = plugin::epp::InfoCommand("example.com", "kf-i");
  // The first case cuts this after three bytes, inside the four-byte length, so the server has to
  // keep a partial header until the rest comes.
  const std::string frame = plugin::epp::EncodeFrame(info);
  struct Case {
    const char* name;
    // The bare headers are built with an explicit size of 4, because a string made from the
    // literal alone would end at its first zero byte.
    std::vector<std::string> writes;
    bool answered;
  } cases[] = {
      {"a frame in two writes", {frame.substr(0, 3), frame.substr(3)}, true},
      {"a length under 5", {std::string("\0\0\0\4", 4)}, false},
      {"a length over the limit", {std::string("\x7f\0\0\0", 4)}, false},
      {"not XML", {plugin::epp::EncodeFrame("<epp")}, false},
      {"another root", {plugin::epp::EncodeFrame("<html xmlns=\"x\"/>")}, false},
      {"a document type",
       {plugin::epp::EncodeFrame("<!DOCTYPE epp [<!ENTITY a \"b\">]><epp "
                                 "xmlns=\"urn:ietf:params:xml:ns:epp-1.0\"><hello/></epp>")},
       false},
  };
  start();
  for (const auto& k : cases) {
    auto c = newSession();
    for (const auto& w : k.writes) ASSERT_TRUE(c->SendRaw(w)) << k.name;
    auto got = c->Next();
    EXPECT_EQ(got.message.has_value(), k.answered) << k.name;
    // A missing message could also be a timeout, so the close is checked by itself.
    if (!k.answered) {
      EXPECT_TRUE(got.closed) << k.name;
    }
  }
}

TEST_F(EppRegistryTest, ClientCertificatesAreRequiredWhenAsked) {
  struct Case {
    const char* name;
    // Empty means that the client presents no certificate at all.
    std::string cert;
    std::string key;
    bool served;
  } cases[] = {
      {"none", "", "", false},
      {"signed by another CA", pki_->cert("other-client"), pki_->key("other-client"), false},
      {"signed by the CA", pki_->cert("client"), pki_->key("client"), true},
  };
  auto options = defaultOptions();
  options.client_ca_file = pki_->cert("ca");
  start(options);
  for (const auto& k : cases) {
    auto c = connect({.ca = pki_->cert("ca"), .cert = k.cert, .key = k.key});
    // With TLS 1.3 the client's handshake may end before the server has
    // checked the certificate: the refusal shows on the first read.
    const bool served = c->handshake() && c->ReadGreeting().has_value();
    EXPECT_EQ(served, k.served) << k.name;
  }
}

TEST_F(EppRegistryTest, ServerCertificatesFromTheTestPKI) {
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    bool trusted;
  } cases[] = {
      {"for localhost", pki_->cert("localhost"), pki_->key("localhost"), true},
      {"of an unrelated CA", pki_->cert("other-server"), pki_->key("other-server"), false},
  };
  for (const auto& k : cases) {
    auto options = defaultOptions();
    options.cert_file = k.cert;
    options.key_file = k.key;
    start(options);
    auto c = connect();
    EXPECT_EQ(c->handshake(), k.trusted) << k.name;
  }
}

TEST_F(EppRegistryTest, StopEndsIdleAndDelayedSessions) {
  auto& r = start();
  // Declared before the clients, so that a Stop that hangs on them fails the
  // test when they go instead of hanging it.
  std::future<void> stopped;
  auto idle = newSession();
  auto waiting = newSession();
  {
    std::lock_guard lock(r.mu);
    // Set after both logins, so that it does not hold them up. It is longer than the 20 seconds
    // allowed below, so Stop has to cut the delay short and cannot just wait it out.
    r.delay = std::chrono::seconds(60);
  }
  ASSERT_TRUE(waiting->Send(plugin::epp::InfoCommand("example.com", "slow")));
  ASSERT_TRUE(r.WaitFor("login", 2, 5s));
  // A future from std::async waits in its destructor for the call to end, which is why its place
  // among the locals matters.
  stopped = std::async(std::launch::async, [&] { r.Stop(); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(idle->Closed());
  EXPECT_EQ(r.sessions(), 0);
}

// Debian's libnet-epp-perl, a client written without this code in view,
// logs in with what the greeting offers, reads and replaces the DS set.
TEST_F(EppRegistryTest, IndependentClientNetEPP) {
  // Loading the module and running an empty program tells whether it is installed; any other exit
  // code than 0 skips the test.
  if (RunProcess({"/usr/bin/perl", "-MNet::EPP::Simple", "-e", "1"}).exit_code != 0) {
    GTEST_SKIP() << "Net::EPP is not installed (Debian package libnet-epp-perl)";
  }
  auto& r = start();
  TempDir dir;
  const std::string password_file = dir.Write("password", "kf-password-1\n");
  const auto run =
      RunProcess({"/usr/bin/perl", KEYFERRY_NET_EPP_CLIENT, std::to_string(r.port()),
                  pki_->cert("ca"), password_file, "example.com", "22222 13 2 " + kDS2.digest});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The whole output is compared. The second info shows kDS2 without kDS1, so the set was replaced
  // and not added to.
  EXPECT_EQ(run.out,
            "login 1000\n"
            "info 1000 status=ok ds=11111 13 2 " +
                kDS1.digest +
                "\n"
                "update 1000 clTRID=net-epp-update-1\n"
                "info 1000 ds=22222 13 2 " +
                kDS2.digest +
                "\n"
                "logout\n");
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.domains["example.com"].ds, std::vector<DSData>{kDS2});
}

// ---- the program ------------------------------------------------------------

TEST_F(EppRegistryTest, ProgramServesAppliesAndNeverPrintsThePassword) {
  TempDir dir;
  const std::string password = "s3cret-Pass";
  const std::string password_file = dir.Write("password", password + "\n");
  const std::string state = dir / "state";
  const std::string applied = dir / "applied";
  // The command gets the domain and the state file; it copies both.
  const std::string apply =
      "sh -c 'echo \"$1\" > " + applied + " && cat \"$2\" >> " + applied + "' apply";
  // Port 0 lets the system choose a free one, which the program prints. The domain is given once
  // with capitals and a dot and once plain, and both must mean the same entry.
  Daemon p({KEYFERRY_FAKE_EPP,
            "--port",
            "0",
            "--cert",
            pki_->cert("server"),
            "--key",
            pki_->key("server"),
            "--client-id",
            "kf-registrar",
            "--password-file",
            password_file,
            "--domain",
            "Example.COM.",
            "--ds",
            "example.com",
            "11111 13 2 " + kDS1.digest,
            "--state",
            state,
            "--apply",
            apply},
           {"PATH=/usr/bin:/bin"});
  auto listening = p.WaitForOutput("listening on ", 10s);
  ASSERT_TRUE(listening) << p.Err();
  // Waits for the end of the line as well, or a port printed in two pieces could be read as a
  // shorter number.
  ASSERT_TRUE(p.WaitForOutput("\n", 5s, *listening));
  const int port = std::stoi(p.Out().substr(*listening));
  RawClient c(port, {.ca = pki_->cert("ca"), .cert = "", .key = ""});
  ASSERT_TRUE(c.ReadGreeting());
  // A failed login first, so that the log has a refusal to show and the connection is seen to
  // survive it.
  EXPECT_EQ(c.Call(plugin::epp::LoginCommand("kf-registrar", "wrong-password", kObjects,
                                             kExtensions, "kf-l"))
                .code,
            2200);
  EXPECT_EQ(
      c.Call(plugin::epp::LoginCommand("kf-registrar", password, kObjects, kExtensions, "kf-l"))
          .code,
      1000);
  Response info = c.Call(plugin::epp::InfoCommand("example.com", "kf-i"));
  EXPECT_EQ(info.info.value_or(DomainInfo{}).ds, std::vector<DSData>{kDS1});
  EXPECT_EQ(c.Call(plugin::epp::UpdateCommand("example.com", replaceDS({kDS2}), "kf-u")).code,
            1000);
  // The command runs on its own after the update, so its exit has to be seen before the file it
  // writes is read.
  ASSERT_TRUE(p.WaitForOutput("apply exited with 0", 10s)) << p.Out() << p.Err();
  const std::string record = "example.com. IN DS 22222 13 2 " + kDS2.digest + "\n";
  std::ifstream in(applied);
  std::stringstream got;
  got << in.rdbuf();
  // The first line is the domain passed as $1, the second the content of the state file passed as
  // $2, where the name ends in a dot.
  EXPECT_EQ(got.str(), "example.com\n" + record);
  // A login concerns no domain, so its line has a dash in that place.
  for (const char* line :
       {"login - 2200", "login - 1000", "info example.com 1000", "update example.com 1000"}) {
    EXPECT_NE(p.Out().find(line), std::string::npos) << line << " in\n" << p.Out();
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
  // Looked for after the exit, so that what is printed while stopping is covered too.
  EXPECT_EQ(p.Out().find(password), std::string::npos);
  EXPECT_EQ(p.Err().find(password), std::string::npos);
}

}  // namespace
}  // namespace keyferry::testing
