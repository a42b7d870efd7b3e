/*
 * Tests an API client that signs its requests, from its helper functions up to whole exchanges
 * over HTTP. Endpoint lookup, signing, path escaping, JSON and clock offset are checked as plain
 * functions. ClientTest then talks to a fake registrar that records requests and failures, while
 * the Client tests script their own local servers for odd replies, cancellation and TLS. Those
 * servers offer /auth/time as well, because the client learns the server's clock in order to sign
 * its calls.
 */
#include "plugin/ovhv1/ovhv1_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "plugin/ovhv1/ovhv1_types.h"
#include "support/fake_registrar.h"

namespace keyferry::plugin::ovhv1 {
namespace {

using keyferry::testing::FakeRegistrar;

// A known alias maps to its base URL. Text with a slash is taken as a URL unchanged, with its
// trailing slash and without a check of its form; a name with neither is an error.
TEST(ResolveEndpoint, AliasesAndURLs) {
  struct Case {
    const char* endpoint;
    const char* base;
  } cases[] = {
      {"ovh-eu", "https://eu.api.ovh.com/1.0"},
      {"ovh-ca", "https://ca.api.ovh.com/1.0"},
      {"ovh-us", "https://api.us.ovhcloud.com/1.0"},
      {"kimsufi-eu", "https://eu.api.kimsufi.com/1.0"},
      {"kimsufi-ca", "https://ca.api.kimsufi.com/1.0"},
      {"soyoustart-eu", "https://eu.api.soyoustart.com/1.0"},
      {"soyoustart-ca", "https://ca.api.soyoustart.com/1.0"},
      {"http://127.0.0.1:1/x/", "http://127.0.0.1:1/x/"},
      {"not a url/but has a slash", "not a url/but has a slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(*ResolveEndpoint(c.endpoint), c.base);
  auto bad = ResolveEndpoint("ovh-fr");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "unknown endpoint 'ovh-fr', consider checking 'Endpoints' list of using an URL");
}

// The signature is "$1$" followed by the SHA-1, in 40 hex digits, of the six fields joined by plus
// signs, which makes 43 characters. The empty body still has its place, hence the two plus signs
// in a row before the timestamp.
TEST(Signature, CoversSecretConsumerMethodURLBodyAndTimestamp) {
  const std::string sig =
      Signature("s", "c", "GET", "https://eu.api.ovh.com/1.0/me", "", 1700000000);
  ASSERT_EQ(sig.size(), 43u);
  EXPECT_EQ(sig.substr(0, 3), "$1$");
  // The digest is computed a second time by a separate program. printf '%s' adds no newline, which
  // would otherwise be hashed too.
  FILE* p = popen("printf '%s' 's+c+GET+https://eu.api.ovh.com/1.0/me++1700000000' | sha1sum", "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {0};
  // sha1sum prints a file name after the digest, so only the first 40 characters are read.
  ASSERT_EQ(fread(buf, 1, 40, p), 40u);
  pclose(p);
  EXPECT_EQ(sig.substr(3), std::string(buf, 40));
  // One field changes at a time, the method, the body and then the timestamp, to show that each is
  // covered.
  EXPECT_NE(Signature("s", "c", "POST", "https://eu.api.ovh.com/1.0/me", "", 1700000000), sig);
  EXPECT_NE(Signature("s", "c", "GET", "https://eu.api.ovh.com/1.0/me", "x", 1700000000), sig);
  EXPECT_NE(Signature("s", "c", "GET", "https://eu.api.ovh.com/1.0/me", "", 1700000001), sig);
}

// Dots within a name stay, but a segment that is just "." or ".." is encoded, since it would
// otherwise mean a step in the path. A percent sign is encoded too, so the text cannot be taken
// for an escape.
TEST(PathSegment, KeepsNamesAndEncodesWhatWouldLeaveTheSegment) {
  EXPECT_EQ(PathSegment("example.org"), "example.org");
  EXPECT_EQ(PathSegment("xn--bcher-kva.example"), "xn--bcher-kva.example");
  EXPECT_EQ(PathSegment("a/b"), "a%2Fb");
  EXPECT_EQ(PathSegment("me?x=1#f"), "me%3Fx%3D1%23f");
  EXPECT_EQ(PathSegment(".."), "%2E%2E");
  EXPECT_EQ(PathSegment("."), "%2E");
  EXPECT_EQ(PathSegment("a b%"), "a%20b%25");
}

TEST(DecodeJSON, RefusesWrongShapesAndKeepsZeroValuesOtherwise) {
  ovhTask t;
  // Keys match whatever their case, null leaves the optional date unset, and unknown members are
  // ignored.
  ASSERT_TRUE(DecodeJSON(R"({"ID": 5, "Status": "todo", "todoDate": null, "extra": [1]})", t));
  EXPECT_EQ(t.ID, 5);
  EXPECT_EQ(t.Status, "todo");
  EXPECT_FALSE(t.TodoDate);
  ovhTask t2;
  ASSERT_TRUE(DecodeJSON(R"({"id": 6, "todoDate": "2026-12-15T10:00:00+01:00"})", t2));
  ASSERT_TRUE(t2.TodoDate);
  // The date keeps the offset it was written with instead of being turned into UTC.
  EXPECT_EQ(FormatRFC3339(*t2.TodoDate), "2026-12-15T10:00:00+01:00");
  for (const char* bad : {"not json", R"({"id": "5"})", R"({"canAccelerate": "yes"})",
                          R"({"todoDate": 5})", R"([1,2])", R"({"id": 1.5})"}) {
    ovhTask x;
    EXPECT_FALSE(DecodeJSON(bad, x)) << bad;
  }
  std::vector<int64_t> ids;
  // One element of the wrong type refuses the whole list.
  EXPECT_FALSE(DecodeJSON(R"([1, "2"])", ids));
  EXPECT_FALSE(DecodeJSON(R"({"a": 1})", ids));
  ASSERT_TRUE(DecodeJSON("[3, 1]", ids));
  // The list holds just the two numbers of the last reply, in their order; nothing remains from
  // the refused ones.
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 1}));
}

// Numbers beyond int64 are refused rather than wrapped to negative values.
TEST(DecodeJSON, RefusesIntegersBeyondInt64) {
  ovhTask t;
  EXPECT_FALSE(DecodeJSON(R"({"id": 9223372036854775808})", t));
  ASSERT_TRUE(DecodeJSON(R"({"id": 9223372036854775807})", t));
  EXPECT_EQ(t.ID, INT64_MAX);
  std::vector<int64_t> ids;
  EXPECT_FALSE(DecodeJSON("[1, 9223372036854775808]", ids));
  int64_t n = 0;
  // This is the largest uint64, which would wrap to -1.
  EXPECT_FALSE(DecodeJSON("18446744073709551615", n));
  ASSERT_TRUE(DecodeJSON("-9223372036854775808", n));
  EXPECT_EQ(n, INT64_MIN);
}

TEST(ClockOffset, LocalMinusServerAndRefusesAnUnrepresentableOffset) {
  struct Case {
    int64_t local;
    const char* body;
    std::optional<int64_t> seconds;  // nullopt: refused
  };
  const Case cases[] = {
      {1'700'000'100, "1700000000", 100},
      {1'700'000'000, "1700000100", -100},
      {1'700'000'000, "0", 1'700'000'000},
      {1'700'000'000, "-9223372036854775808", std::nullopt},  // overflows the subtraction
      {1'700'000'000, "17006000123", std::nullopt},           // fits int64, not a Duration
      {1'700'000'000, "\"soon\"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto off = ClockOffset(c.local, c.body);
    if (!c.seconds) {
      EXPECT_FALSE(off) << c.body;
      continue;
    }
    ASSERT_TRUE(off) << c.body << ": " << off.error().message();
    EXPECT_EQ(*off, std::chrono::seconds(*c.seconds)) << c.body;
  }
}

TEST(EncodeJSON, CompactInRecordOrderWithOptionalMembers) {
  // No keys gives an empty array, neither null nor a missing member.
  EXPECT_EQ(EncodeJSON(ovhDSPayload{}), R"({"keys":[]})");
  ovhKey kept{7, 13, 257, "AA<>", 12345, "enabled"};
  // An id of 0 and an empty status are left out of the output, while kept shows both written.
  ovhKey added{0, 8, 256, "BB", 1, ""};
  EXPECT_EQ(
      EncodeJSON(ovhDSPayload{{kept, added}}),
      R"({"keys":[{"id":7,"algorithm":13,"flags":257,"publicKey":"AA\u003c\u003e","tag":12345,"status":"enabled"},{"algorithm":8,"flags":256,"publicKey":"BB","tag":1}]})");
}

// googletest builds a new fixture for each test, so the registrar's counts, recorded requests and
// scripted failures start afresh every time.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registrar_.clock_skew = 1000;  // the registrar's clock is well ahead of ours
    registrar_.Start();
  }
  // Builds a client for the registrar. A different secret makes its signatures wrong, and suffix
  // is added to the end of the base URL.
  std::unique_ptr<ovhAPIClient> Client(const std::string& secret = "app-secret",
                                       std::string suffix = "") {
    auto c = ovhAPIClient::New(registrar_.BaseURL() + suffix, "app-key", secret, "consumer-key");
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  FakeRegistrar registrar_;
};

// Eight threads make their first call through one shared client at about the same time, yet the
// server's time may be fetched only once.
TEST_F(ClientTest, LearnsTheServerClockOnceAndSignsEveryRequest) {
  auto c = Client();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      ovhMe me;
      auto st = c->Call(Context::Background(), "GET", "/me", std::nullopt,
                        [&](std::string_view b) { return DecodeJSON(b, me); });
      if (st && me.Nichandle == "kf1234-ovh") ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  std::lock_guard lock(registrar_.mu);
  EXPECT_EQ(registrar_.auth_time_calls, 1);
  // The streamed message is evaluated only when the check fails, so failures[0] is not read from
  // an empty list.
  EXPECT_TRUE(registrar_.failures.empty()) << registrar_.failures[0];
}

TEST_F(ClientTest, TrailingSlashInTheBaseURLIsKeptAndSigned) {
  auto c = Client("app-secret", "/");
  // The base ends in "/", so the request goes to "/1.0//me": no route, 404,
  // but only after the signature over that same URL was accepted.
  auto st = c->Call(Context::Background(), "GET", "/me", std::nullopt, nullptr);
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(st.error().message().rfind("Error 404: ", 0), 0u) << st.error().message();
  std::lock_guard lock(registrar_.mu);
  EXPECT_EQ(registrar_.requests.back(), "GET /1.0//me");
  EXPECT_TRUE(registrar_.failures.empty());
}

TEST_F(ClientTest, ErrorRepliesCarryTheMessageOrTheWholeBody) {
  auto c = Client();
  {
    std::lock_guard lock(registrar_.mu);
    // The key is the full path with the base's /1.0, while Call gets the path without it.
    registrar_.fail_with["/1.0/domain/x/task"] = 404;
  }
  auto st = c->Call(Context::Background(), "GET", "/domain/x/task", std::nullopt, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Error 404: \"scripted failure\"");

  auto wrong = Client("wrong-secret");
  auto st2 = wrong->Call(Context::Background(), "GET", "/me", std::nullopt, nullptr);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "Error 403: \"Invalid signature\"");
}

// Four replies that are not the usual JSON: an HTML error page, a body over the size limit, broken
// JSON and an empty body. The error page has no message member to pick out, so its whole text
// becomes the message.
TEST(Client, HTMLErrorBodyIsTheMessage) {
  httplib::Server s;
  s.Get("/1.0/auth/time", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("1700000000", "application/json");
  });
  s.Get("/1.0/me", [](const httplib::Request&, httplib::Response& r) {
    r.status = 502;
    r.set_content("<html>bad gateway</html>", "text/html");
  });
  s.Get("/1.0/big", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(std::string(kMaxReplyBytes + 10, ' '), "application/json");
  });
  s.Get("/1.0/notjson", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("{oops", "application/json");
  });
  s.Get("/1.0/empty", [](const httplib::Request&, httplib::Response& r) { r.status = 200; });
  // The port is bound before the thread starts, so its number is known for the client's URL; the
  // loop below then waits until the server is running.
  const int port = s.bind_to_any_port("127.0.0.1");
  std::thread t([&] { s.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto c = *ovhAPIClient::New(fmt::format("http://127.0.0.1:{}/1.0", port), "k", "s", "c");
  auto st = c->Call(Context::Background(), "GET", "/me", std::nullopt, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Error 502: \"<html>bad gateway</html>\"");
  ovhTask task;
  auto decode = [&](std::string_view b) { return DecodeJSON(b, task); };
  auto big = c->Call(Context::Background(), "GET", "/big", std::nullopt, decode);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("reply body larger than"), std::string::npos)
      << big.error().message();
  EXPECT_FALSE(c->Call(Context::Background(), "GET", "/notjson", std::nullopt, decode));
  task.ID = 0;
  // An empty reply with status 200 counts as success although a decoder was given, and task keeps
  // its value.
  EXPECT_TRUE(c->Call(Context::Background(), "GET", "/empty", std::nullopt, decode));
  EXPECT_EQ(task.ID, 0);
  // listen_after_bind returns only once the server is stopped, so stop must come before the join.
  s.stop();
  t.join();
}

TEST(Client, CancellationAbortsAnExchangeUnderWay) {
  // The reply is held until the test has seen the cancelled call end; the
  // cancellation comes once the request is at the server.
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false;
  bool released = false;
  // Bounds both waits, so that a broken cancellation ends as a failed test rather than a hang.
  constexpr auto kSafetyLimit = std::chrono::seconds(20);
  httplib::Server s;
  s.Get("/1.0/auth/time", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("1700000000", "application/json");
  });
  // Reports that the request has arrived, then holds the reply until released is set. The wait
  // gives up the mutex, which lets the test's other threads take it.
  s.Get("/1.0/slow", [&](const httplib::Request&, httplib::Response& r) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    cv.wait_for(lock, kSafetyLimit, [&] { return released; });
    r.set_content("{}", "application/json");
  });
  const int port = s.bind_to_any_port("127.0.0.1");
  std::thread t([&] { s.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto c = *ovhAPIClient::New(fmt::format("http://127.0.0.1:{}/1.0", port), "k", "s", "c");
  auto ctx = Context::WithCancel(Context::Background());
  // Cancelling needs a thread of its own because Call blocks this one.
  std::thread canceller([&] {
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, kSafetyLimit, [&] { return arrived; });
    }
    ctx.Cancel();
  });
  auto st = c->Call(ctx, "GET", "/slow", std::nullopt, nullptr);
  canceller.join();
  {
    std::lock_guard lock(mu);
    // Lets the handler go before the server is stopped; otherwise the shutdown would have to sit
    // out the handler's time limit.
    released = true;
    cv.notify_all();
  }
  s.stop();
  t.join();
  // Checked only after the threads are joined. ASSERT returns from the test at once, and
  // destroying a std::thread that is still joinable ends the process.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
}

// Makes a throwaway certificate signed by its own key and serves it over TLS. No authority known
// to the client vouches for it, so the call must fail with an error that speaks of the
// certificate.
TEST(Client, SelfSignedCertificateIsRefused) {
  char tmpl[] = "/tmp/kf-tls-XXXXXX";
  // mkdtemp replaces the X characters in tmpl itself, so tmpl has to be a writable array.
  const std::filesystem::path dir = mkdtemp(tmpl);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
      " -out " + cert + " >/dev/null 2>&1";
  // The test needs the openssl command; without it the shell returns a nonzero status and the test
  // stops here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  httplib::SSLServer s(cert.c_str(), key.c_str());
  ASSERT_TRUE(s.is_valid());
  s.Get("/1.0/auth/time", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("1700000000", "application/json");
  });
  const int port = s.bind_to_any_port("127.0.0.1");
  std::thread t([&] { s.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto c = *ovhAPIClient::New(fmt::format("https://127.0.0.1:{}/1.0", port), "k", "s", "c");
  auto st = c->Call(Context::Background(), "GET", "/me", std::nullopt, nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("certificate"), std::string::npos) << st.error().message();
  s.stop();
  t.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace keyferry::plugin::ovhv1
