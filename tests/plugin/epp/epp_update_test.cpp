// The epp plugin against the registry stand-in, over TLS on loopback.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "plugin/epp/epp_plugin.h"
#include "support/epp_registry.h"
#include "support/log_capture.h"
#include "support/test_pki.h"

namespace keyferry::plugin::epp {
namespace {

using testing::EppRegistry;
using testing::EppRegistryOptions;

// Given to both the registry and the plugin, and searched for in the log lines, where it must not
// appear.
constexpr const char* kPassword = "kf-password-1";

KeyRecord ds(uint16_t tag, std::string digest) {
  KeyRecord r;
  r.Tag = tag;
  r.Algorithm = 13;
  r.DigestType = 2;
  r.Digest = std::move(digest);
  return r;
}

// The zone has its final dot, while the registry's entry is stored without one, so the plugin has
// to convert the name.
UpdateRequest request(std::vector<KeyRecord> add, std::vector<KeyRecord> remove) {
  UpdateRequest r;
  r.Zone = "example.com.";
  r.ToAdd = std::move(add);
  r.ToRemove = std::move(remove);
  return r;
}

// Holds the zone and the Raw map of an earlier result but no records, so the plugin has to learn
// from Raw what it is waiting for.
UpdateRequest continuation(const ValueMap& raw) {
  UpdateRequest r;
  r.Zone = "example.com.";
  r.Raw = raw;
  return r;
}

class EppUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::TestPKI::Available()) GTEST_SKIP() << "openssl missing";
    pki_ = std::make_unique<testing::TestPKI>();
  }

  // Everything the plugin sent, its logouts included, is valid EPP by the
  // RFCs' schemas, and so is everything the stand-in answered.
  void TearDown() override {
    // Comes before Stop, so that the plugins let go of their sessions while the registry can still
    // answer a logout. Reversed, those commands would not be in the list that is checked.
    plugins_.clear();
    if (!registry_) return;
    registry_->Stop();
    for (const auto& c : registry_->commands) {
      EXPECT_EQ(c.schema_errors, "") << c.xml;
    }
    for (const auto& e : registry_->sent_schema_errors) ADD_FAILURE() << "the stand-in sent " << e;
  }

  EppRegistryOptions registryOptions() const {
    EppRegistryOptions o;
    o.cert_file = pki_->cert("server");
    o.key_file = pki_->key("server");
    o.password = kPassword;
    return o;
  }

  void startRegistry(EppRegistryOptions o) {
    registry_ = std::make_unique<EppRegistry>(std::move(o));
    {
      std::lock_guard lock(registry_->mu);
      // Digests in capitals, so that a request with bb22 shows whether the plugin compares them
      // without regard to case.
      registry_->domains["example.com"].ds = {{1, 13, 2, "AA11"}, {2, 13, 2, "BB22"}};
    }
    registry_->Start();
  }

  // Needs a running registry, since the port is known after Start.
  ValueMap groupOptions() const {
    return ValueMap{{"server", Value(fmt::format("127.0.0.1:{}", registry_->port()))},
                    {"client_id", Value("kf-registrar")},
                    {"password", Value(kPassword)},
                    {"ca_file", Value(pki_->cert("ca"))},
                    {"timeout", Value("5s")}};
  }

  // A new plugin and group: what a restart or a reload makes.
  std::shared_ptr<GroupPlugin> newGroup(const ValueMap& options) {
    auto p = std::make_shared<EPPPlugin>();
    EXPECT_TRUE(p->Init(ValueMap{{"max_concurrency", Value(int64_t{4})}}, logging::Default()));
    // Keeps the plugin alive until TearDown, as the caller gets just the group.
    plugins_.push_back(p);
    auto g = p->NewGroup("reg", options);
    EXPECT_TRUE(g) << g.error().message();
    // Null when the group could not be made; the tests assert on it before they go on.
    return g ? *g : nullptr;
  }

  std::vector<plugin::epp::DSData> held() {
    // The copy is made under the lock, because the server's threads may change the domain.
    std::lock_guard lock(registry_->mu);
    return registry_->domains["example.com"].ds;
  }

  // Longer than the 5 seconds the group allows as its timeout, and still an end to a test that
  // would otherwise hang.
  static Context ctx() {
    return Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  }

  std::unique_ptr<testing::TestPKI> pki_;
  std::unique_ptr<EppRegistry> registry_;
  std::vector<std::shared_ptr<EPPPlugin>> plugins_;
};

TEST_F(EppUpdateTest, OnlyWhatDiffersIsSentAndNothingWhenNothingDiffers) {
  startRegistry(registryOptions());
  testing::LogCapture logs;
  auto g = newGroup(groupOptions());
  ASSERT_TRUE(g);
  // Add C and B (which the registry holds already), remove A and 9 (which it lacks).
  auto r = g->Update(ctx(), request({ds(3, "CC33"), ds(2, "bb22")}, {ds(1, "AA11"), ds(9, "FF")}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->InProgress);
  // From {1,2}, the request adds 3 and removes 1. The 2 is there already and the 9 never was, so
  // neither makes a difference.
  EXPECT_EQ(held(), (std::vector<DSData>{{2, 13, 2, "BB22"}, {3, 13, 2, "CC33"}}));
  const auto updates = registry_->Commands("update", "example.com");
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_NE(updates[0].xml.find("AA11"), std::string::npos);
  // The bracket ties the match to the end of an element's text, so other uses of the letters are
  // not taken for the digest.
  EXPECT_EQ(updates[0].xml.find("FF<"), std::string::npos) << "a record it lacks is not removed";
  EXPECT_EQ(updates[0].xml.find("bb22"), std::string::npos) << "a record it holds is not added";
  EXPECT_EQ(registry_->Commands("info", "example.com").size(), 1u) << "read before the update";
  EXPECT_TRUE(logs.WaitFor("cl_trid=" + updates[0].cl_trid)) << "the log shows the clTRID";

  // The same request again: the registry serves it already.
  r = g->Update(ctx(), request({ds(3, "CC33")}, {ds(1, "AA11")}));
  ASSERT_TRUE(r) << r.error().message();
  // Still the one update from before: 3 is held and 1 is gone, so nothing differs.
  EXPECT_EQ(registry_->Commands("update").size(), 1u);
  EXPECT_EQ(registry_->Commands("login").size(), 1u) << "the session is kept for the next call";

  // Every DS removed.
  UpdateRequest all = request({}, {});
  all.RemoveAll = true;
  r = g->Update(ctx(), all);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(held().empty());
  // The match starts after the element's namespace prefix, so it does not depend on which prefix
  // is used.
  EXPECT_NE(registry_->Commands("update").back().xml.find("all>true<"), std::string::npos);
  ASSERT_TRUE(g->Close());
  // Read right after Close, so the logout has to be done by the time Close returns.
  EXPECT_EQ(registry_->Commands("logout").size(), 1u);

  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << "the password shows: " << line;
  }
}

TEST_F(EppUpdateTest, AnUpdateAppliedBeforeTheConnectionDroppedIsNeverSentAgain) {
  startRegistry(registryOptions());
  {
    std::lock_guard lock(registry_->mu);
    registry_->drop_after_apply.insert("example.com");
  }
  auto g = newGroup(groupOptions());
  ASSERT_TRUE(g);
  const UpdateRequest req = request({ds(3, "CC33")}, {ds(1, "AA11")});
  auto r = g->Update(ctx(), req);
  // An error although the registry made the change: the plugin must not report a success it has
  // not seen.
  ASSERT_FALSE(r) << "no answer: the call cannot know it succeeded";
  EXPECT_NE(r.error().message().find("answer lost"), std::string::npos) << r.error().message();
  EXPECT_EQ(held(), (std::vector<DSData>{{2, 13, 2, "BB22"}, {3, 13, 2, "CC33"}}));

  r = g->Update(ctx(), req);
  // Succeeds without an update, because domain:info now shows the records as asked for.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(registry_->Commands("update").size(), 1u)
      << "the second attempt read domain:info first";
  // One read for each of the two calls.
  EXPECT_EQ(registry_->Commands("info").size(), 2u);
}

TEST_F(EppUpdateTest, APendingUpdateIsFollowedAcrossARestartUntilTheRegistryServesIt) {
  startRegistry(registryOptions());
  {
    std::lock_guard lock(registry_->mu);
    registry_->pending_updates = true;
  }
  auto first = newGroup(groupOptions());
  ASSERT_TRUE(first);
  auto r = first->Update(ctx(), request({ds(3, "CC33")}, {ds(1, "AA11")}));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->InProgress);
  ASSERT_TRUE(r->Raw);
  const std::string cl_trid = registry_->Commands("update").at(0).cl_trid;
  const Value* stored = Lookup(*r->Raw, "cl_trid");
  ASSERT_NE(stored, nullptr);
  // The id kept for later must be the one that was sent, or the registry's message could not be
  // matched to this update.
  EXPECT_EQ(stored->as_string(), cl_trid);
  ASSERT_TRUE(first->Close());

  // A new run continues from what the status file kept.
  auto second = newGroup(groupOptions());
  ASSERT_TRUE(second);
  auto still = second->Update(ctx(), continuation(*r->Raw));
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_TRUE(still->InProgress) << "the registry still shows pendingUpdate";

  ASSERT_TRUE(registry_->CompletePending("example.com"));
  auto done = second->Update(ctx(), continuation(*r->Raw));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_FALSE(done->InProgress);
  EXPECT_EQ(held(), (std::vector<DSData>{{2, 13, 2, "BB22"}, {3, 13, 2, "CC33"}}));
  EXPECT_EQ(registry_->Commands("update").size(), 1u) << "a continuation sends no update";
  const auto polls = registry_->Commands("poll");
  ASSERT_FALSE(polls.empty());
  bool acked = false;
  // One acknowledgement among the polls is enough; the number of polls is left open.
  for (const auto& p : polls) acked = acked || p.xml.find("op=\"ack\"") != std::string::npos;
  EXPECT_TRUE(acked) << "the message about the domain is acknowledged";
  const auto logins = registry_->Commands("login");
  ASSERT_GE(logins.size(), 2u);
  std::set<std::string> ids;
  for (const auto& c : registry_->commands) {
    // Commands without an id are passed over. The others must differ across both groups, so ids
    // may not start again from the same value after a restart.
    if (!c.cl_trid.empty()) {
      EXPECT_TRUE(ids.insert(c.cl_trid).second) << "clTRID reused: " << c.cl_trid;
    }
  }
}

TEST_F(EppUpdateTest, RefusalsAndFailuresNameWhatTheRegistrySaid) {
  startRegistry(registryOptions());
  auto g = newGroup(groupOptions());
  ASSERT_TRUE(g);
  struct Case {
    const char* name;
    // Runs with the registry's lock held, so it must not take the lock itself.
    std::function<void(EppRegistry&)> script;
    const char* error;
    // 0 where the plugin gives up after domain:info, and 1 where the update was sent and refused.
    size_t updates_sent;
  };
  const Case cases[] = {
      {"clientUpdateProhibited",
       [](EppRegistry& r) { r.domains["example.com"].statuses = {"clientUpdateProhibited"}; },
       "forbid an update: clientUpdateProhibited", 0},
      {"2400 on the update", [](EppRegistry& r) { r.fail_next["update"] = 2400; }, "failed: 2400",
       1},
      {"2303 on domain:info", [](EppRegistry& r) { r.fail_next["info"] = 2303; }, "2303", 0},
      {"2306 on the update", [](EppRegistry& r) { r.fail_next["update"] = 2306; }, "failed: 2306",
       1},
      {"2304 on the update", [](EppRegistry& r) { r.fail_next["update"] = 2304; },
       "forbid the update", 1},
      // The server ends the session with 2500: the next case needs a new one.
      {"2500 on the update", [](EppRegistry& r) { r.fail_next["update"] = 2500; }, "failed: 2500",
       1},
      {"after 2500, a new session", [](EppRegistry& r) { r.fail_next["update"] = 2400; },
       "failed: 2400", 1},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard lock(registry_->mu);
      // Clears the statuses and records that an earlier case left behind.
      registry_->domains["example.com"] = {};
      registry_->domains["example.com"].ds = {{1, 13, 2, "AA11"}};
      c.script(*registry_);
    }
    auto r = g->Update(ctx(), request({ds(3, "CC33")}, {}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.name << ": " << r.error().message();
    sent += c.updates_sent;
    // A running total, since the log is not emptied between cases: 0, 1, 1, 2, 3, 4, 5. An update
    // retried within a call would push it too high.
    EXPECT_EQ(registry_->Commands("update").size(), sent) << c.name;
  }
  EXPECT_EQ(registry_->Commands("login").size(), 2u) << "one session, and one after the 2500";
}

TEST_F(EppUpdateTest, TheServersCertificateAndTheLoginAreChecked) {
  auto options = registryOptions();
  startRegistry(options);
  struct Case {
    const char* name;
    std::function<void(ValueMap&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"a CA that did not sign the server's certificate",
       [&](ValueMap& o) { o["ca_file"] = Value(pki_->cert("other-ca")); }, "certificate refused"},
      {"the wrong password", [](ValueMap& o) { o["password"] = Value("not-the-password"); },
       "EPP login refused with 2200"},
  };
  for (const auto& c : cases) {
    ValueMap o = groupOptions();
    c.change(o);
    auto g = newGroup(o);
    ASSERT_TRUE(g) << c.name;
    const size_t logins = registry_->Commands("login").size();
    auto r = g->Update(ctx(), request({ds(3, "CC33")}, {}));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos)
        << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message().find("not-the-password"), std::string::npos);
    // At most one, because with the wrong CA the handshake fails and no login is sent, while the
    // wrong password costs one.
    EXPECT_LE(registry_->Commands("login").size(), logins + 1)
        << c.name << ": one login per call at most";
    // The next call, of any zone, does not try again so soon.
    const size_t after = registry_->Commands("login").size();
    auto again = g->Update(ctx(), request({ds(4, "DD44")}, {}));
    ASSERT_FALSE(again) << c.name;
    // The same text as before: the call reports the earlier failure, although it asks for another
    // record.
    EXPECT_EQ(again.error().message(), r.error().message()) << c.name;
    EXPECT_EQ(registry_->Commands("login").size(), after) << c.name << ": no new login";
  }
  EXPECT_TRUE(registry_->Commands("update").empty());
}

TEST_F(EppUpdateTest, AClientCertificateIsPresentedWhenTheRegistryAsksForOne) {
  auto options = registryOptions();
  options.client_ca_file = pki_->cert("ca");
  startRegistry(options);
  auto without = newGroup(groupOptions());
  ASSERT_TRUE(without);
  // The same request as the one below but without a certificate, so the difference lies in the two
  // options added there.
  EXPECT_FALSE(without->Update(ctx(), request({ds(3, "CC33")}, {})));
  ValueMap o = groupOptions();
  o["certificate_file"] = Value(pki_->cert("client"));
  o["private_key_file"] = Value(pki_->key("client"));
  auto with = newGroup(o);
  ASSERT_TRUE(with);
  auto r = with->Update(ctx(), request({ds(3, "CC33")}, {}));
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(EppUpdateTest, AtTheSessionLimitTheCallsShareTheSessionsThereAre) {
  auto options = registryOptions();
  // Fewer than the two sessions the group is allowed, so the plugin cannot have its second one and
  // both calls have to get by with one.
  options.session_limit = 1;
  startRegistry(options);
  {
    std::lock_guard lock(registry_->mu);
    // Slows down the answers so that the two calls overlap; without it one could be over before
    // the other needs a session.
    registry_->delay = std::chrono::milliseconds(200);
    registry_->domains["example.org"].ds = {};
  }
  ValueMap o = groupOptions();
  o["sessions"] = Value(int64_t{2});
  auto g = newGroup(o);
  ASSERT_TRUE(g);
  UpdateRequest other = request({ds(4, "DD44")}, {});
  other.Zone = "example.org.";
  auto a = std::async(std::launch::async,
                      [&] { return g->Update(ctx(), request({ds(3, "CC33")}, {})); });
  auto b = std::async(std::launch::async, [&] { return g->Update(ctx(), other); });
  auto ra = a.get();
  auto rb = b.get();
  // The message is built when the check fails, so error() is not called on a result that holds a
  // value.
  EXPECT_TRUE(ra) << ra.error().message();
  EXPECT_TRUE(rb) << rb.error().message();
  EXPECT_EQ(registry_->Commands("update").size(), 2u);
}

TEST_F(EppUpdateTest, AKeptSessionTheServerClosedIsReplacedWithinTheCall) {
  startRegistry(registryOptions());
  auto g = newGroup(groupOptions());
  ASSERT_TRUE(g);
  ASSERT_TRUE(g->Update(ctx(), request({ds(3, "CC33")}, {})));
  // The server goes away and comes back: the session the pool kept is dead.
  const int port = registry_->port();
  registry_->Stop();
  // Takes the old port again, because the group's options still point to it.
  registry_->Start(port);
  auto r = g->Update(ctx(), request({ds(4, "DD44")}, {}));
  ASSERT_TRUE(r) << r.error().message();
  // The log outlives the restart: one login from before it and one from after.
  EXPECT_EQ(registry_->Commands("login").size(), 2u);
  EXPECT_EQ(registry_->Commands("update").size(), 2u);

  // An update that went out on a session the server then closed is not sent again.
  {
    std::lock_guard lock(registry_->mu);
    registry_->drop_after_apply.insert("example.com");
  }
  // Here the connection goes after the update was sent, so unlike above the call must fail and not
  // try again on a new session.
  EXPECT_FALSE(g->Update(ctx(), request({ds(5, "EE55")}, {})));
  EXPECT_EQ(registry_->Commands("update").size(), 3u);
}

TEST_F(EppUpdateTest, IdleSessionsAreKeptWithHelloAndLoggedOutAtClose) {
  startRegistry(registryOptions());
  TLSSettings tls;
  tls.ca_file = pki_->cert("ca");
  auto client = TLSClient::New(tls);
  ASSERT_TRUE(client) << client.error().message();
  SessionSettings settings;
  settings.host = "127.0.0.1";
  settings.port = static_cast<uint16_t>(registry_->port());
  settings.client_id = "kf-registrar";
  settings.password = kPassword;
  settings.timeout = std::chrono::seconds(5);
  // Drives the pool without the plugin, so that the test decides when the sessions are checked. It
  // may open two.
  SessionPool pool(*client, settings, 2, logging::Default());
  auto a = pool.Take(ctx());
  // The first session has not been given back, so the pool has to open a second.
  auto b = pool.Take(ctx());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pool.open(), 2);
  pool.Give(std::move(*a));
  pool.Give(std::move(*b));
  pool.KeepAlive(ctx(), std::chrono::hours(1));
  EXPECT_TRUE(registry_->Commands("hello").empty()) << "not idle long enough";
  // With a limit of zero, both sessions count as idle long enough, and each is sent a hello.
  pool.KeepAlive(ctx(), Duration::zero());
  EXPECT_EQ(registry_->Commands("hello").size(), 2u);
  EXPECT_EQ(pool.open(), 2) << "both answered and were kept";
  auto again = pool.Take(ctx());
  ASSERT_TRUE(again);
  EXPECT_EQ(registry_->Commands("login").size(), 2u) << "a kept session is used again";
  // Given back before Close, so that both sessions are in the pool to be logged out.
  pool.Give(std::move(*again));
  pool.Close(ctx());
  EXPECT_EQ(pool.open(), 0);
  EXPECT_TRUE(registry_->WaitFor("logout", 2, std::chrono::seconds(5)));
}

TEST_F(EppUpdateTest, AGreetingWithoutSecDNSIsRefused) {
  auto options = registryOptions();
  options.extensions.clear();
  startRegistry(options);
  // Making the group succeeds, as the greeting is first seen when Update connects.
  auto g = newGroup(groupOptions());
  ASSERT_TRUE(g);
  auto r = g->Update(ctx(), request({ds(3, "CC33")}, {}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("does not offer urn:ietf:params:xml:ns:secDNS-1.1"),
            std::string::npos)
      << r.error().message();
  // The refusal comes before the login, so the password is not sent to a server that could not
  // take the update.
  EXPECT_TRUE(registry_->Commands("login").empty());
}

}  // namespace
}  // namespace keyferry::plugin::epp
