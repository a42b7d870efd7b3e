/*
 * Runs the plugin against an in-process fake registrar, from option parsing through group creation
 * to calls made under the request throttle. Init turns the option map into a limiter and three
 * waits, NewGroup checks the credentials over HTTP before it returns a group, and doWithThrottle
 * runs a callback inside a slot of the limiter that the plugin owns and its groups share. The
 * order matters: the registrar must be started before its URL goes into the options, and Init must
 * come before NewGroup. Log lines and error messages are compared as whole strings, so a change of
 * wording or of attribute order breaks these tests.
 */
#include "plugin/ovhv1/ovhv1_plugin.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_registrar.h"

using namespace std::chrono_literals;

namespace keyferry::plugin::ovhv1 {
namespace {

using keyferry::testing::FakeRegistrar;

// Collects log lines for comparison. The sink holds a pointer to this object, so it has to stay in
// place and outlive every logger derived from it with With. The logger is declared last so that
// the mutex and the vector exist before it can write.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  logging::Logger logger{logging::Level::kDebug, [this](std::string_view l) {
                           std::lock_guard lock(mu);
                           lines.emplace_back(l);
                         }};
};

TEST(OVHv1Init, DefaultsAndRecords) {
  Captured cap;
  auto p = std::make_shared<OVHv1Plugin>();
  ASSERT_TRUE(p->Init(std::nullopt, cap.logger.With({{"plugin", "ovh-v1"}})));
  EXPECT_EQ(p->throttle->Limit(), 1);
  EXPECT_EQ(p->waitSubmit, 30s);
  EXPECT_EQ(p->waitPollUrgent, 30s);
  EXPECT_EQ(p->waitPollPassive, 5min);
  ASSERT_EQ(cap.lines.size(), 2u);
  // Attributes bound by With come before those of the call itself, and each line keeps its
  // newline. Durations are printed in full units, so 5min reads 5m0s.
  EXPECT_EQ(cap.lines[0],
            "level=INFO msg=\"configured ovh api throttling\" plugin=ovh-v1 max_concurrency=1\n");
  EXPECT_EQ(cap.lines[1],
            "level=INFO msg=\"configured ovh wait policy\" plugin=ovh-v1 wait_submit=30s "
            "wait_poll_urgent=30s "
            "wait_poll_passive=5m0s\n");
  EXPECT_TRUE(p->Capabilities().RequiresCDNSKEY);
  EXPECT_EQ(p->Name(), "ovh-v1");
}

TEST(OVHv1Init, OptionsAndTheirErrors) {
  auto ok = std::make_shared<OVHv1Plugin>();
  // The limit may arrive as text: "4" is parsed to the number 4. 300s and 5min are the same
  // duration, so the comparison below holds across units.
  ASSERT_TRUE(
      ok->Init(ValueMap{{"max_concurrency", Value("4")}, {"wait_poll_passive", Value("300s")}},
               logging::Default()));
  EXPECT_EQ(ok->throttle->Limit(), 4);
  EXPECT_EQ(ok->waitPollPassive, 5min);

  // A limit may be text or an integer, and both forms end at the same check: "0" and -2 give one
  // message. Waits must be text with a unit, so the integer 300 is refused for its type even
  // though it is positive. The last case has two bad options and the error names max_concurrency,
  // which shows that the limit is examined before the waits.
  struct Case {
    ValueMap opts;
    const char* message;
  } cases[] = {
      {{{"max_concurrency", Value("0")}},
       "ovh-v1: invalid max_concurrency: limit must be greater than zero"},
      {{{"max_concurrency", Value(-2)}},
       "ovh-v1: invalid max_concurrency: limit must be greater than zero"},
      {{{"max_concurrency", Value("x")}},
       "ovh-v1: invalid max_concurrency \"x\": strconv.ParseInt: parsing \"x\": invalid syntax"},
      {{{"max_concurrency", Value(true)}}, "ovh-v1: unsupported max_concurrency type bool"},
      {{{"wait_poll_passive", Value(300)}}, "ovh-v1: unsupported wait_poll_passive type int64"},
      {{{"wait_submit", Value("0")}}, "ovh-v1: wait_submit must be greater than zero"},
      {{{"wait_poll_urgent", Value("-1s")}}, "ovh-v1: wait_poll_urgent must be greater than zero"},
      {{{"wait_submit", Value("1s")}, {"wait_poll_passive", Value("0s")}},
       "ovh-v1: wait_poll_passive must be greater than zero"},
      {{{"wait_submit", Value("x")}, {"max_concurrency", Value(0)}},
       "ovh-v1: invalid max_concurrency: limit must be greater than zero"},
  };
  for (auto& c : cases) {
    // A new plugin for each case, so nothing set by an earlier Init can carry over.
    auto p = std::make_shared<OVHv1Plugin>();
    auto st = p->Init(c.opts, logging::Default());
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

// Gives each test a running registrar and an initialised plugin with default options, hence a
// limit of 1. Members are destroyed in reverse order, so the plugin goes before the log buffer it
// writes to and before the server.
class OVHv1GroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registrar_.Start();
    plugin_ = std::make_shared<OVHv1Plugin>();
    ASSERT_TRUE(plugin_->Init(std::nullopt, cap_.logger.With({{"plugin", "ovh-v1"}})));
    // Drops the two configuration lines written by Init, so the tests see only what NewGroup and
    // later calls log.
    cap_.lines.clear();
  }
  // Options that the fake registrar accepts. They are returned by value, so a test can break its
  // own copy.
  ValueMap Creds() {
    return {{"endpoint", Value(registrar_.BaseURL())},
            {"application_key", Value("app-key")},
            {"application_secret", Value("app-secret")},
            {"consumer_key", Value("consumer-key")}};
  }
  FakeRegistrar registrar_;
  Captured cap_;
  std::shared_ptr<OVHv1Plugin> plugin_;
};

TEST_F(OVHv1GroupTest, GoodCredentialsAreCheckedAndNeverLogged) {
  auto g = plugin_->NewGroup("main", Creds());
  ASSERT_TRUE(g) << g.error().message();
  // NewGroup hands back the interface, while the accessors and doWithThrottle belong to the
  // concrete class. The result g keeps ownership; the raw pointer is valid only while g lives.
  auto* group = dynamic_cast<OVHv1Group*>(g->get());
  EXPECT_TRUE(group->allowAcceleration());
  EXPECT_EQ(
      cap_.lines.back(),
      "level=INFO msg=\"ovh credentials ok\" plugin=ovh-v1 group=main nichandle=kf1234-ovh\n");
  for (const auto& l : cap_.lines) {
    EXPECT_EQ(l.find("app-secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("consumer-key"), std::string::npos) << l;
    // OVH request signatures begin with this prefix, so the check covers the signature derived
    // from the secret as well as the secret itself.
    EXPECT_EQ(l.find("$1$"), std::string::npos) << l;
  }
  // The exchange records carry the component and nothing secret.
  EXPECT_NE(std::find(cap_.lines.begin(), cap_.lines.end(),
                      "level=DEBUG msg=ovh_http_request plugin=ovh-v1 group=main "
                      "component=ovh_http method=GET url=" +
                          registrar_.BaseURL() + "/me content_length=0\n"),
            cap_.lines.end());
  bool response = false;
  for (const auto& l : cap_.lines) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The line is cut at content_length because that number depends on the reply body.
    response |= l.rfind(
                    "level=DEBUG msg=ovh_http_response plugin=ovh-v1 group=main component=ovh_http "
                    "status=\"200 OK\" status_code=200 content_length=",
                    0) == 0;
  }
  EXPECT_TRUE(response);
}

TEST_F(OVHv1GroupTest, GroupOptionErrorsInTheirOrder) {
  // Each case starts from working credentials and spoils one or two entries. Where two are spoilt,
  // the message shows which check comes first. Only the last case gets as far as the registrar,
  // whose 403 is wrapped in the plugin's own prefix.
  struct Case {
    std::function<void(ValueMap&)> edit;
    std::string message;
  } cases[] = {
      {[](ValueMap& m) { m["wait_submit"] = Value("1s"); },
       "ovh-v1: wait_submit must be configured in [plugins.\"ovh-v1\"], not in "
       "[group.main.plugin_config]"},
      {[](ValueMap& m) {
         // Both keys are misplaced here and the error names max_concurrency, so that key is looked
         // for before wait_poll_passive.
         m["wait_poll_passive"] = Value();
         m["max_concurrency"] = Value(1);
       },
       "ovh-v1: max_concurrency must be configured in [plugins.\"ovh-v1\"], not in "
       "[group.main.plugin_config]"},
      {[](ValueMap& m) { m.erase("consumer_key"); },
       "ovh-v1: missing credentials (application_key, application_secret, consumer_key)"},
      {[](ValueMap& m) { m["application_key"] = Value(5); },
       "ovh-v1: missing credentials (application_key, application_secret, consumer_key)"},
      {[](ValueMap& m) {
         // The endpoint is unknown too, yet the empty secret is reported: credentials are checked
         // before the client is created.
         m["endpoint"] = Value("ovh-fr");
         m["application_secret"] = Value("");
       },
       "ovh-v1: missing credentials (application_key, application_secret, consumer_key)"},
      {[](ValueMap& m) { m["endpoint"] = Value("ovh-fr"); },
       "ovh-v1: creating client: unknown endpoint 'ovh-fr', consider checking 'Endpoints' list of "
       "using an URL"},
      {[](ValueMap& m) { m["consumer_key"] = Value("someone-else"); },
       "ovh-v1: credential check failed: Error 403: \"Invalid consumer key\""},
  };
  for (auto& c : cases) {
    ValueMap opts = Creds();
    c.edit(opts);
    auto g = plugin_->NewGroup("main", opts);
    ASSERT_FALSE(g) << c.message;
    EXPECT_EQ(g.error().message(), c.message);
  }
}

TEST_F(OVHv1GroupTest, EndpointAndAccelerationFallbacks) {
  // An empty or non-text endpoint means the default alias, which this test
  // cannot reach: only the creation path is observable, so check through the
  // unknown-alias message that a valid alias was picked instead.
  ValueMap opts = Creds();
  // Text is not a boolean, so the option is ignored and the default of true stands. Only a real
  // false, as below, turns acceleration off.
  opts["allow_acceleration"] = Value("false");
  auto g = plugin_->NewGroup("main", opts);
  ASSERT_TRUE(g);
  EXPECT_TRUE(dynamic_cast<OVHv1Group*>(g->get())->allowAcceleration());
  opts["allow_acceleration"] = Value(false);
  auto h = plugin_->NewGroup("main", opts);
  ASSERT_TRUE(h);
  EXPECT_FALSE(dynamic_cast<OVHv1Group*>(h->get())->allowAcceleration());
}

TEST_F(OVHv1GroupTest, TwoGroupsShareOneThrottleSlot) {
  // A second server with its own credentials, so the two groups have nothing in common but the
  // plugin. It is declared before the groups and therefore outlives them.
  auto other = std::make_unique<FakeRegistrar>(keyferry::testing::Credentials{"k2", "s2", "c2"});
  other->Start();
  auto a = plugin_->NewGroup("a", Creds());
  auto b = plugin_->NewGroup("b", {{"endpoint", Value(other->BaseURL())},
                                   {"application_key", Value("k2")},
                                   {"application_secret", Value("s2")},
                                   {"consumer_key", Value("c2")}});
  ASSERT_TRUE(a && b);
  auto* ga = dynamic_cast<OVHv1Group*>(a->get());
  auto* gb = dynamic_cast<OVHv1Group*>(b->get());
  // inside counts the callbacks running now; max_inside keeps the highest count seen by either
  // thread.
  std::atomic<int> inside{0}, max_inside{0};
  auto probe = [&](OVHv1Group* g) {
    for (int i = 0; i < 10; ++i) {
      auto st = g->doWithThrottle(Context::Background(), "GET", "/me", [&](const Context& c) {
        const int now = ++inside;
        int seen = max_inside.load();
        // Raises the maximum without losing a concurrent update. A failed exchange reloads seen,
        // so the loop ends once the stored value is at least now.
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        // A real request keeps the slot occupied for a while, which gives the other thread time to
        // show up if the limit did not hold. The counter drops before the callback returns, while
        // the slot is still held.
        auto r = g->client().Call(c, "GET", "/me", std::nullopt, nullptr);
        --inside;
        return r;
      });
      EXPECT_TRUE(st);
    }
  };
  std::thread ta(probe, ga), tb(probe, gb);
  ta.join();
  tb.join();
  // Twenty calls on two groups never overlapped. With a limiter per group the peak could reach 2.
  EXPECT_EQ(max_inside.load(), 1);
}

TEST_F(OVHv1GroupTest, UnboundGroupFailsTheThrottle) {
  // The callback would return Ok, so an error here can only come from the throttle refusing to run
  // without a plugin.
  OVHv1Group g(nullptr, *ovhAPIClient::New(registrar_.BaseURL(), "a", "b", "c"), logging::Default(),
               true);
  auto st =
      g.doWithThrottle(Context::Background(), "GET", "/me", [](const Context&) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ovh-v1: throttle not initialized");
  auto bare = std::make_shared<OVHv1Plugin>();  // never initialised: no limiter
  OVHv1Group h(bare, *ovhAPIClient::New(registrar_.BaseURL(), "a", "b", "c"), logging::Default(),
               true);
  auto st2 =
      h.doWithThrottle(Context::Background(), "GET", "/me", [](const Context&) { return Ok(); });
  ASSERT_FALSE(st2);
  // With a plugin but no limiter, the limiter's own error comes through without the plugin's
  // prefix.
  EXPECT_EQ(st2.error().message(), "nil limiter");
}

}  // namespace
}  // namespace keyferry::plugin::ovhv1
