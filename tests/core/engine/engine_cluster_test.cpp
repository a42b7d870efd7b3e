// Engines that share their zones through a real etcd on loopback: each zone
// is checked by its shard's owner only, its state lives in etcd, and a new
// owner goes on with the operation it finds there.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/coordinator.h"
#include "cluster/etcd_client.h"
#include "cluster/shards.h"
#include "cluster/zone_states.h"
#include "config/config.h"
#include "core/engine/engine.h"
#include "logging/logging.h"
#include "plugin/plugin.h"
#include "support/etcd_cluster.h"
#include "support/quiet_dns.h"

namespace keyferry::engine {
namespace {

using namespace std::chrono_literals;
using testing::EtcdBinary;
using testing::EtcdCluster;

// Which member called the plugin for which zone, and with what.
struct Call {
  // Taken from the group option "member", or "?" when that option is missing or no string.
  std::string member;
  std::string zone;
  // Empty on a zone's first call, when no operation is stored yet; otherwise the state an earlier
  // Update returned. The tests tell a new task from a continued one by this alone.
  std::optional<ValueMap> raw;
};
// Guards g_calls: the engines of a test run side by side in this process, and their threads all
// record into the one list.
std::mutex g_mu;
std::vector<Call> g_calls;

// Hands out a copy, so a test can walk the calls while running engines go on adding to the list.
std::vector<Call> Calls() {
  std::lock_guard lock(g_mu);
  return g_calls;
}

// The group's name is the member's id: the test gives each engine its own
// group name so that the calls say who made them.
class MemberGroup : public plugin::GroupPlugin {
 public:
  explicit MemberGroup(std::string member) : member_(std::move(member)) {}
  plugin::Capabilities Capabilities() const override { return {}; }
  Status Close() override { return Ok(); }
  std::string Name() const override { return "cluster-test"; }
  // A first call answers with a state that names the zone as its task; a later call gives back the
  // state it got. The task so stays the same from owner to owner, and a test can check it against
  // the zone's name.
  Result<plugin::UpdateResult> Update(const Context&, plugin::UpdateRequest req) override {
    {
      std::lock_guard lock(g_mu);
      g_calls.push_back({member_, req.Zone, req.Raw});
    }
    // A registrar task is started, and goes on for an hour.
    if (!req.Raw) return plugin::UpdateResult{true, ValueMap{{"task", Value(req.Zone)}}, 1h};
    return plugin::UpdateResult{true, req.Raw, 1h};
  }

 private:
  const std::string member_;
};

class MemberPlugin : public plugin::Plugin {
 public:
  plugin::Capabilities Capabilities() const override { return {}; }
  Status Close() override { return Ok(); }
  Status Init(const std::optional<ValueMap>&, const logging::Logger&) override { return Ok(); }
  std::string Name() const override { return "cluster-test"; }
  plugin::OptionNames Options() const override { return {{}, {"member"}}; }
  Result<std::shared_ptr<plugin::GroupPlugin>> NewGroup(const std::string&,
                                                        const ValueMap& options) override {
    // A missing or mistyped option does not fail the start: the calls then carry "?", which the
    // comparison with a member's id would show.
    const Value* m = Lookup(options, "member");
    return std::shared_ptr<plugin::GroupPlugin>(
        std::make_shared<MemberGroup>(m && m->is_string() ? m->as_string() : "?"));
  }
};

// Builds the DNS side of an engine in two steps: the outer function ignores the timeout, and the
// inner one makes a client for a loop. The client finds the zones misaligned, so the plugin is
// called without any real query.
DNSClientFactory misalignedFactory() {
  return [](Duration) -> Result<LoopDNSFactory> {
    return LoopDNSFactory([](asio::io_context&, dns::InflightLimit&, dns::ExchangeObserver&) {
      return std::unique_ptr<resolver::ZoneDNSClient>(std::make_unique<testing::MisalignedDNS>());
    });
  };
}

// Polls on the real clock, with 20 ms between tries, so the predicate must bear being called many
// times. It is asked once more after the limit, so that a change during the last sleep still
// counts.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Runs each cluster member as an engine on a thread of its own within the test process, all
// against one etcd that is new for each test.
class EngineClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A thread inherits the signal mask of the one that starts it, so the signals are blocked
    // here, before the first engine thread exists.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    plugin::Register("cluster-test", [] { return std::make_shared<MemberPlugin>(); });
  }
  void SetUp() override {
    // The skip leaves SetUp before etcd_ and client_ are made. TearDown still runs then, and finds
    // no members to stop.
    if (!EtcdBinary()) GTEST_SKIP() << "etcd is not installed (Debian package etcd-server)";
    {
      std::lock_guard lock(g_mu);
      // The list is global and outlives a test, while the tests compare its size with the number
      // of zones: it has to start empty.
      g_calls.clear();
    }
    etcd_ = std::make_unique<EtcdCluster>(1);
    client_ = std::make_unique<cluster::EtcdClient>(etcd_->endpoints());
    for (int i = 0; i < 40; ++i) zones_.push_back("z" + std::to_string(i) + ".example");
  }
  void TearDown() override {
    // Ends the engines that a failed assertion left running. They must be joined before the map is
    // cleared: destroying a std::thread that is still joinable ends the process, and the thread
    // still uses its Member.
    for (auto& [id, m] : members_) {
      m->engine->Stop();
      if (m->thread.joinable()) m->thread.join();
    }
    members_.clear();
  }

  // The members get the same group, zones and cluster name and differ in their id alone, which
  // goes both to the cluster and, as an option, to the plugin.
  config::Config configFor(const std::string& member) {
    config::Config c;
    c.StatusFile = "/nonexistent/status.json";  // never used in a cluster
    c.DNSTimeout = 1s;
    c.LogLevel = "debug";
    config::GroupConfig g;
    g.Plugin = "cluster-test";
    // Checks are 12 h apart and the plugin asks for 1 h between its calls, so on the real clock a
    // zone's second call in a test comes from a new owner, not from a timer.
    g.CheckInterval = 12h;
    g.ErrorRetryInterval = 5min;
    g.Zones = zones_;
    g.PluginConfig = ValueMap{{"member", Value(member)}};
    c.Groups["main"] = g;
    config::ClusterConfig cl;
    cl.EtcdEndpoints = etcd_->endpoints();
    cl.Name = "test";
    cl.Member = member;
    // Well under the 20 s of eventually(), so waiting for a lease to run out still fits in the
    // limit.
    cl.LeaseTTL = 2s;
    c.Cluster = cl;
    return c;
  }

  struct Member {
    std::unique_ptr<Engine> engine;
    std::thread thread;
    // Empty until Run returns. The member's thread writes it without a lock, so it is read after
    // the join.
    std::optional<Result<std::vector<ZoneReport>>> result;
  };
  // The id must not be running already: replacing its entry would destroy a joinable thread.
  void start(const std::string& id) {
    auto m = std::make_unique<Member>();
    m->engine = NewEngine(configFor(id), "", RunOptions{.skip_initial_jitter = true, .zones = {}},
                          misalignedFactory());
    // The thread keeps a plain pointer, because the unique_ptr moves into the map; the Member
    // itself stays where it is on the heap.
    Member* raw = m.get();
    m->thread = std::thread([raw] { raw->result = raw->engine->Run(); });
    members_[id] = std::move(m);
  }
  // Ends a member in order and demands that its run succeeded. A failed assertion leaves just this
  // helper, with the member still in the map but joined, which the joinable() test in TearDown
  // allows for.
  void stop(const std::string& id) {
    auto& m = members_.at(id);
    m->engine->Stop();
    m->thread.join();
    ASSERT_TRUE(m->result && *m->result) << (m->result ? m->result->error().message() : "");
    members_.erase(id);
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& [id, m] : members_) out.push_back(id);
    return out;
  }

  // Members are destroyed in reverse order, so the client goes before the etcd it talks to.
  std::unique_ptr<EtcdCluster> etcd_;
  std::unique_ptr<cluster::EtcdClient> client_;
  std::vector<std::string> zones_;
  std::map<std::string, std::unique_ptr<Member>> members_;
};

TEST_F(EngineClusterTest, EachZoneIsActedOnByItsOwnerOnlyAndItsStateLivesInEtcd) {
  start("dns-a");
  start("dns-b");
  const cluster::Keys keys("test");
  // Every zone's operation is stored in etcd.
  ASSERT_TRUE(eventually([&] {
    // A failed load makes the predicate false and is tried again, so a moment without an answer
    // does not fail the test.
    auto stored = cluster::LoadZones(*client_, Context::Background(), keys);
    return stored && stored->size() == zones_.size();
  }));
  // A stored entry is not enough: each zone, looked up under its canonical name, must also have
  // its operation in progress.
  ASSERT_TRUE(eventually([&] {
    auto stored = cluster::LoadZones(*client_, Context::Background(), keys);
    if (!stored) return false;
    for (const auto& zone : zones_) {
      auto it = stored->find(config::CanonicalZone(zone));
      if (it == stored->end() || !it->second.InProgress) return false;
    }
    return true;
  }));
  // A task is created once per zone, whoever owned the zone then; a member
  // that took a zone over later only followed it.
  std::map<std::string, int> created;
  // A call without a state created a task. With two members, a zone handed over while dns-b joined
  // may have two calls, but just one of this kind.
  for (const auto& c : Calls()) {
    if (!c.raw) ++created[c.zone];
  }
  // The size catches a zone that never got a task, the loop below one that got two.
  EXPECT_EQ(created.size(), zones_.size());
  for (const auto& [zone, n] : created) EXPECT_EQ(n, 1) << zone << ": its task was created twice";
}

TEST_F(EngineClusterTest, ANewOwnerGoesOnWithTheOperationsItFindsInEtcd) {
  start("dns-a");
  const cluster::Keys keys("test");
  // Exactly one call per zone, 40 in all; with a surplus call the count would pass 40 and the wait
  // would run into its limit.
  ASSERT_TRUE(eventually([&] { return Calls().size() == zones_.size(); }));
  // The plugin records a call before the engine has its answer, so 40 calls do not yet mean 40
  // stored states. Stopping dns-a is left until etcd holds them all.
  ASSERT_TRUE(eventually([&] {
    auto stored = cluster::LoadZones(*client_, Context::Background(), keys);
    return stored && stored->size() == zones_.size();
  }));
  stop("dns-a");

  start("dns-b");
  // The list now holds 80 calls: 0 to 39 are dns-a's, and 40 to 79, which the loop below reads,
  // must be dns-b's.
  ASSERT_TRUE(eventually([&] { return Calls().size() == 2 * zones_.size(); }));
  const auto calls = Calls();
  for (size_t i = zones_.size(); i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].member, "dns-b");
    // A continuation of the task dns-a started, not a new one.
    ASSERT_TRUE(calls[i].raw.has_value()) << calls[i].zone;
    const Value* task = Lookup(*calls[i].raw, "task");
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->as_string(), calls[i].zone);
  }
}

TEST_F(EngineClusterTest, AOneShotDryRunReadsTheStateFromEtcdAndTakesNothing) {
  start("dns-a");
  const cluster::Keys keys("test");
  ASSERT_TRUE(eventually([&] {
    auto stored = cluster::LoadZones(*client_, Context::Background(), keys);
    return stored && stored->size() == zones_.size();
  }));
  stop("dns-a");
  // The baseline for both one-shot runs: neither may add a call.
  const size_t calls = Calls().size();

  auto look = NewEngine(configFor("dns-c"), "",
                        RunOptions{.mode = RunOptions::Mode::kOnce, .dry_run = true, .zones = {}},
                        misalignedFactory());
  auto reports = look->Run();
  ASSERT_TRUE(reports) << reports.error().message();
  ASSERT_EQ(reports->size(), zones_.size());
  for (const auto& r : *reports) {
    // The operation the owner left is seen, and not followed.
    EXPECT_EQ(r.report.Outcome, zone::StepReport::kInProgress) << r.zone << ": " << r.report.Reason;
  }
  EXPECT_EQ(Calls().size(), calls);
  // An empty range shows that the dry run took nothing, and also that dns-a gave its shards back
  // when it stopped.
  auto shards =
      client_->Range(Context::Background(), keys.Shards(), cluster::PrefixEnd(keys.Shards()));
  ASSERT_TRUE(shards);
  EXPECT_TRUE(shards->kvs.empty()) << "a dry run took a shard";
  auto members =
      client_->Range(Context::Background(), keys.Members(), cluster::PrefixEnd(keys.Members()));
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->kvs.empty()) << "a dry run joined the cluster";

  // Without --dry-run a one-shot run does not start at all.
  auto act =
      NewEngine(configFor("dns-c"), "", RunOptions{.mode = RunOptions::Mode::kOnce, .zones = {}},
                misalignedFactory());
  // Refused with an error of its own kind, and before the plugin is reached, as the unchanged call
  // count shows.
  auto refused = act->Run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kFailedPrecondition);
  EXPECT_EQ(Calls().size(), calls);
}

}  // namespace
}  // namespace keyferry::engine
