/*
 * Checks how key changes are carried to the registrar, first through the helper functions alone
 * and then through whole Update calls against a fake server. An Update without raw state looks for
 * a running DNSSEC task to adopt; failing that it reads the current keys, works out the desired
 * list and posts it whole. The result carries a task_id in Raw, and passing that back makes the
 * next Update poll the task until InProgress is false. The fake's fields are shared with its
 * request handling and guarded by its mutex, so tests lock it for setup and inspection and release
 * it before they call Update.
 */
#include <gtest/gtest.h>

#include "plugin/ovhv1/ovhv1_helpers.h"
#include "plugin/ovhv1/ovhv1_plugin.h"
#include "support/fake_registrar.h"

using namespace std::chrono_literals;

namespace keyferry::plugin::ovhv1 {
namespace {

using keyferry::testing::FakeKey;
using keyferry::testing::FakeRegistrar;
using keyferry::testing::FakeTask;

// Builds an addition with algorithm 13. Two calls that differ only in digest_type stand for two DS
// records of one key; without pub the record has a digest but no key that could be posted.
KeyRecord Add(uint16_t tag, uint8_t digest_type,
              std::optional<std::string> pub = "AwEAAa==", std::optional<uint16_t> flags = 257) {
  KeyRecord r;
  r.Tag = tag;
  r.Algorithm = 13;
  r.DigestType = digest_type;
  r.Digest = "abcdef";
  r.Flags = flags;
  r.Protocol = 3;
  r.PublicKey = pub;
  return r;
}

// Builds a removal, which has no public key or flags: a removal finds its key by tag and algorithm
// alone.
KeyRecord Remove(uint16_t tag, uint8_t algorithm = 13) {
  KeyRecord r;
  r.Tag = tag;
  r.Algorithm = algorithm;
  r.DigestType = 2;
  r.Digest = "ABCDEF";
  return r;
}

TEST(BuildDesiredKeys, RemovalByTagAndAlgorithmBeforeAdditionAndSortedByKeyText) {
  std::map<int64_t, ovhKey> current = {
      {1, {1, 13, 257, "AAAA", 2371, "enabled"}},
      {2, {2, 13, 257, "BBBB", 12345, "enabled"}},
      {3, {3, 13, 257, "BBBB", 12345, "enabled"}},  // same key listed twice collapses
      {4, {4, 8, 257, "CCCC", 500, "enabled"}},
  };
  // Remove 500/8 (two digest types of one key: counted once), add back a
  // key with the removed tag/algorithm, and add a new one.
  auto d = buildDesiredKeys(current,
                            {Add(500, 2, "CCCC"), Add(42, 2), Add(42, 4), Add(7, 2, std::nullopt)},
                            {Remove(500, 8), Remove(500, 8), Remove(999)});
  // Four entries are three distinct keys, since IDs 2 and 3 collapse. Removing 500/8 leaves two,
  // and adding 42/13 and 500/13 makes four.
  ASSERT_EQ(d.keys.size(), 4u);
  // The repeated removal of 500/8 counts once, and 999 matches no key.
  EXPECT_EQ(d.removed, 1);
  EXPECT_EQ(d.added, 2);  // 500/13 is new (algorithm 13), 42 once, 7 has no key
  std::vector<std::string> texts;
  for (const auto& k : d.keys) texts.push_back(canonicalOVHKey(k));
  // The order is that of the text, not of the tag as a number: 12345 comes before 2371 because "1"
  // sorts before "2".
  EXPECT_EQ(texts, (std::vector<std::string>{"12345/13/257/BBBB", "2371/13/257/AAAA",
                                             "42/13/257/AwEAAa==", "500/13/257/CCCC"}));
  // Of the two identical entries the one with the lower ID is kept, along with its status. Keys
  // that are not yet at the registrar have ID 0 and no status.
  EXPECT_EQ(d.keys[0].ID, 2);
  EXPECT_EQ(d.keys[0].Status, "enabled");
  EXPECT_EQ(d.keys[2].ID, 0);
  EXPECT_EQ(d.keys[2].Status, "");
}

TEST(BuildDesiredKeys, RemovedAndReAddedKeyCountsBoth) {
  // The key held and the key added are the same, so the outcome depends on removal coming first:
  // the old entry is dropped, and the addition then finds nothing to match and counts as new.
  std::map<int64_t, ovhKey> current = {{1, {1, 13, 257, "AwEAAa==", 42, "enabled"}}};
  auto d = buildDesiredKeys(current, {Add(42, 2)}, {Remove(42)});
  ASSERT_EQ(d.keys.size(), 1u);
  EXPECT_EQ(d.added, 1);
  EXPECT_EQ(d.removed, 1);
  EXPECT_EQ(d.keys[0].ID, 0);  // written as a new key
}

TEST(IsDNSSECTask, MatchesTheFunctionNamesOfKeyChanges) {
  // Letter case and surrounding spaces do not matter, and the match may sit anywhere in the name.
  // A space inside the word, as in "Dns Sec" below, does prevent it.
  for (const char* yes :
       {"DomainDnssecUpdate", " DnsSecSomething ", "domainDsUpdate", "DSRECORD"}) {
    EXPECT_TRUE(isDNSSECTask(yes)) << yes;
  }
  for (const char* no : {"DomainRenew", "", "Dns Sec"}) EXPECT_FALSE(isDNSSECTask(no)) << no;
}

TEST(PollWait, UrgentPassiveAndPlannedTime) {
  // The current time is in nanoseconds, whereas the planned time of a task is set in whole
  // seconds. The offsets below are seconds relative to this moment.
  const int64_t now = int64_t{1700000000} * 1000000000;
  auto task = [&](bool can, std::optional<int64_t> todo_offset_s) {
    ovhTask t;
    t.CanAccelerate = can;
    if (todo_offset_s) {
      Timestamp ts;
      ts.unix_seconds = 1700000000 + *todo_offset_s;
      t.TodoDate = ts;
    }
    return t;
  };
  // A task that cannot be accelerated, or that may be, gets the urgent wait of 30s. Otherwise the
  // wait runs to five minutes past the planned time: 600s ahead gives 600 + 300 = 900s, or 15min,
  // and 60s ago gives 300 - 60 = 240s, or 4min. When that sum is zero or negative, as for 300s and
  // 600s ago, or when there is no planned time, the plain passive wait applies.
  struct Case {
    ovhTask t;
    bool allow;
    Duration want;
  } cases[] = {
      {task(false, {}), true, 30s},   {task(false, 600), false, 30s},
      {task(true, {}), true, 30s},    {task(true, 600), false, 15min},
      {task(true, -60), false, 4min}, {task(true, -600), false, 5min},
      {task(true, {}), false, 5min},  {task(true, -300), false, 5min},
  };
  for (const auto& c : cases) EXPECT_EQ(pollWait(c.t, c.allow, 30s, 5min, now), c.want);
}

TEST(RawState, TaskIDMustBeText) {
  EXPECT_EQ(*rawTaskID(ValueMap{{"task_id", Value("17")}}), "17");
  // No state at all, a state without the key and a numeric ID give the same error. 17.0 is not
  // converted to "17".
  for (auto raw : {std::optional<ValueMap>(), std::optional<ValueMap>(ValueMap{}),
                   std::optional<ValueMap>(ValueMap{{"task_id", Value(17.0)}})}) {
    auto id = rawTaskID(raw);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "missing task_id in OVH raw state");
  }
}

// Holds a started registrar, a plugin with default waits and a group that accelerates. The log
// sink points into the fixture and takes mu_, which is separate from the registrar's own mutex.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registrar_.Start();
    plugin_ = std::make_shared<OVHv1Plugin>();
    ASSERT_TRUE(plugin_->Init(std::nullopt, logger_.With({{"plugin", "ovh-v1"}})));
    group_ = MakeGroup(true);
    // Setup logs its configuration and credential check; clearing them leaves only the lines of
    // the test itself.
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::shared_ptr<GroupPlugin> MakeGroup(bool allow_acceleration) {
    auto g = plugin_->NewGroup("main", {{"endpoint", Value(registrar_.BaseURL())},
                                        {"application_key", Value("app-key")},
                                        {"application_secret", Value("app-secret")},
                                        {"consumer_key", Value("consumer-key")},
                                        {"allow_acceleration", Value(allow_acceleration)}});
    // ASSERT_TRUE would need a function returning void, so this only records the failure. The
    // message is evaluated only if the check fails, so error() is not called on a good result.
    EXPECT_TRUE(g) << g.error().message();
    return *g;
  }
  // A first request: Raw stays unset, which sends Update down the path that searches tasks and
  // compares keys.
  Result<UpdateResult> Fresh(std::string zone, std::vector<KeyRecord> add,
                             std::vector<KeyRecord> remove,
                             const Context& ctx = Context::Background()) {
    UpdateRequest r;
    r.Zone = std::move(zone);
    r.ToAdd = std::move(add);
    r.ToRemove = std::move(remove);
    return group_->Update(ctx, r);
  }
  // A follow-up request: Raw alone selects the polling path, so no key lists are given. The ID is
  // a Value rather than a string so that tests can pass one of the wrong type.
  Result<UpdateResult> Continue(std::string zone, Value task_id) {
    UpdateRequest r;
    r.Zone = std::move(zone);
    r.Raw = ValueMap{{"task_id", std::move(task_id)}};
    return group_->Update(Context::Background(), r);
  }
  // Returns a copy taken under the lock, so callers can search it while the server is free to
  // record more.
  std::vector<std::string> Requests() {
    std::lock_guard lock(registrar_.mu);
    return registrar_.requests;
  }
  std::vector<std::string> Posted() {
    std::lock_guard lock(registrar_.mu);
    return registrar_.posted_bodies;
  }
  // Looks for a complete line, newline included, anywhere in the log. Attributes must match in
  // order and in full.
  bool Logged(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line + "\n") != lines_.end();
  }

  FakeRegistrar registrar_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  logging::Logger logger_{logging::Level::kDebug, [this](std::string_view l) {
                            std::lock_guard lock(mu_);
                            lines_.emplace_back(l);
                          }};
  std::shared_ptr<OVHv1Plugin> plugin_;
  std::shared_ptr<GroupPlugin> group_;
};

TEST_F(UpdateTest, SubmissionCollapsesDigestsOfOneKeyThenPollsToDone) {
  auto r = Fresh("example.org.", {Add(42, 2), Add(42, 4)}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->InProgress);
  // The wait after a submission is wait_submit, 30s by default.
  EXPECT_EQ(r->NextWait, 30s);
  const std::string id = r->Raw->at("task_id").as_string();
  EXPECT_TRUE(
      Logged("level=INFO msg=\"submitting DS update\" plugin=ovh-v1 group=main zone=example.org "
             "add_count=1 "
             "remove_count=0 requested_add=2 requested_remove=0 desired_count=1"));
  // One key is posted although two records were requested, as add_count=1 against requested_add=2
  // in the log shows. The body has no digest, ID or status, only what identifies the key.
  ASSERT_EQ(Posted().size(), 1u);
  EXPECT_EQ(Posted()[0],
            R"({"keys":[{"algorithm":13,"flags":257,"publicKey":"AwEAAa==","tag":42}]})");

  // todo -> doing -> done, one status per poll.
  for (const char* status : {"todo", "doing"}) {
    auto p = Continue("example.org", Value(id));
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE(p->InProgress);
    EXPECT_EQ(p->Raw->at("task_id").as_string(), id);
    EXPECT_EQ(p->NextWait, 30s);
    EXPECT_TRUE(Logged(
        "level=INFO msg=\"ovh task polled\" plugin=ovh-v1 group=main zone=example.org task_id=" +
        id + " status=" + status + " can_accelerate=false todo_date=<nil>"));
  }
  // A finished task ends the exchange: no further wait is needed and Raw is dropped, so there is
  // nothing left to continue.
  auto done = Continue("example.org", Value(id));
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->InProgress);
  EXPECT_FALSE(done->Raw);
  std::lock_guard lock(registrar_.mu);
  ASSERT_EQ(registrar_.keys["example.org"].size(), 1u);
  EXPECT_TRUE(registrar_.failures.empty());
}

TEST_F(UpdateTest, RunningDNSSECTaskIsAdoptedInsteadOfSubmitting) {
  // Three tasks, of which one qualifies: this one is running but changes no keys, the next changes
  // keys but is done, and only the last is both a DNSSEC task and unfinished.
  FakeTask other;
  other.function = "DomainRenew";
  other.status = "doing";
  registrar_.AddTask("example.org", other);
  FakeTask finished;
  finished.function = "DnsSecUpdate";
  finished.status = "done";
  registrar_.AddTask("example.org", finished);
  FakeTask running;
  running.function = "DnsSecUpdate";
  running.status = "doing";
  const int64_t id = registrar_.AddTask("example.org", running);
  auto r = Fresh("example.org", {Add(42, 2)}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->InProgress);
  // Nothing was submitted, so wait_submit does not apply and the adopted task can be polled at
  // once.
  EXPECT_EQ(r->NextWait, 0s);
  EXPECT_EQ(r->Raw->at("task_id").as_string(), std::to_string(id));
  // The requested addition is not posted while the other change runs.
  EXPECT_TRUE(Posted().empty());
}

TEST_F(UpdateTest, NothingToChangeAtTheRegistrar) {
  {
    std::lock_guard lock(registrar_.mu);
    // Equal to Add(42, 2) in tag, algorithm, flags and key text, the four parts by which keys are
    // compared.
    registrar_.keys["example.org"] = {FakeKey{11, 13, 257, "AwEAAa==", 42, "enabled"}};
  }
  // Removal matching nothing, and an addition the registrar already holds.
  auto r = Fresh("example.org", {Add(42, 2)}, {Remove(7)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->InProgress);
  EXPECT_TRUE(Posted().empty());
  EXPECT_TRUE(
      Logged("level=INFO msg=\"OVH DS already match desired set, skipping update\" plugin=ovh-v1 "
             "group=main "
             "zone=example.org"));
  // A CDS-only record adds nothing either.
  auto s = Fresh("example.org", {Add(9, 2, std::nullopt)}, {});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->InProgress);
  EXPECT_TRUE(Posted().empty());
}

TEST_F(UpdateTest, RemovingTheOnlyKeyPostsAnEmptyList) {
  {
    std::lock_guard lock(registrar_.mu);
    registrar_.keys["example.org"] = {FakeKey{11, 13, 257, "AwEAAa==", 42, "enabled"}};
  }
  auto r = Fresh("example.org", {}, {Remove(42)});
  ASSERT_TRUE(r) << r.error().message() << " "
                 << (registrar_.failures.empty() ? "" : registrar_.failures.back());
  EXPECT_TRUE(r->InProgress);
  ASSERT_EQ(Posted().size(), 1u);
  // The post replaces the whole list, so removing the last key means sending an empty array; the
  // field must be present rather than left out.
  EXPECT_EQ(Posted()[0], R"({"keys":[]})");
}

// A zone that asked for DNSSEC to be turned off: whatever the request lists,
// every key the registrar holds goes, by an empty list.
TEST_F(UpdateTest, RemoveAllPostsAnEmptyListWhenTheRegistrarHoldsKeys) {
  // The cases cover several keys, one key, none, and a zone that is already being changed. In the
  // first, the listed tag 7 matches neither key, yet remove_count is 2: the count comes from the
  // keys held, while requested_remove still reports the list.
  struct Case {
    const char* zone;
    std::vector<FakeKey> held;
    bool running_task;              // a DNSSEC task under way at the registrar
    std::vector<KeyRecord> listed;  // ToRemove, which RemoveAll overrides
    std::vector<std::string> posted;
    // A null pointer means no log line is checked, as for the adopted task.
    const char* logged;
  } cases[] = {
      {"two.example",
       {FakeKey{11, 13, 257, "AwEAAa==", 42, "enabled"},
        FakeKey{12, 8, 257, "AwEAAb==", 43, "enabled"}},
       false,
       {Remove(7)},
       {R"({"keys":[]})"},
       "level=INFO msg=\"submitting DS update\" plugin=ovh-v1 group=main zone=two.example "
       "add_count=0 remove_count=2 requested_add=0 requested_remove=1 desired_count=0"},
      {"one.example",
       {FakeKey{21, 13, 257, "AwEAAa==", 42, "enabled"}},
       false,
       {},
       {R"({"keys":[]})"},
       "level=INFO msg=\"submitting DS update\" plugin=ovh-v1 group=main zone=one.example "
       "add_count=0 remove_count=1 requested_add=0 requested_remove=0 desired_count=0"},
      {"none.example",
       {},
       false,
       {Remove(42)},
       {},
       "level=INFO msg=\"OVH DS already match desired set, skipping update\" plugin=ovh-v1 "
       "group=main zone=none.example"},
      // The task is followed as for any fresh request; the keys are compared
      // again once it ends.
      {"busy.example", {FakeKey{31, 13, 257, "AwEAAa==", 42, "enabled"}}, true, {}, {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    int64_t task_id = 0;
    {
      std::lock_guard lock(registrar_.mu);
      registrar_.keys[c.zone] = c.held;
      // Posts accumulate in the fake, and each case compares the full list, so those of the
      // previous zone have to go first.
      registrar_.posted_bodies.clear();
    }
    if (c.running_task) {
      // The function name keeps its default, which must count as a DNSSEC change for the task to
      // be adopted.
      FakeTask running;
      running.status = "doing";
      task_id = registrar_.AddTask(c.zone, running);
    }
    UpdateRequest req;
    req.Zone = std::string(c.zone) + ".";
    req.ToRemove = c.listed;
    req.RemoveAll = true;
    auto r = group_->Update(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Posted(), c.posted);
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged));
    }
    if (c.running_task) {
      EXPECT_TRUE(r->InProgress);
      EXPECT_EQ(r->Raw->at("task_id").as_string(), std::to_string(task_id));
      continue;
    }
    // A posted list always leaves a task to follow, and no post means the zone was already empty.
    EXPECT_EQ(r->InProgress, !c.posted.empty());
    if (!r->InProgress) continue;
    // The task the list became empties the registrar's list once done.
    const std::string id = r->Raw->at("task_id").as_string();
    for (int i = 0; i < 3; ++i) {
      auto p = Continue(c.zone, Value(id));
      ASSERT_TRUE(p) << p.error().message();
      if (!p->InProgress) break;
    }
    // Locked only now, because the polls above need the fake to answer.
    std::lock_guard lock(registrar_.mu);
    EXPECT_TRUE(registrar_.keys[c.zone].empty());
  }
  std::lock_guard lock(registrar_.mu);
  EXPECT_TRUE(registrar_.failures.empty());
}

TEST_F(UpdateTest, ZoneNameLosesOneTrailingDotAndIsOneEncodedPathSegment) {
  // Of the two dots one is removed, so the path still holds "example.org." with a dot. Stripping
  // both would ask about a different name.
  ASSERT_TRUE(Fresh("example.org..", {}, {Remove(1)}));
  (void)Fresh("a/b?c", {}, {Remove(1)});  // the fake has no such domain
  auto reqs = Requests();
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "GET /1.0/domain/example.org./task"), reqs.end());
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "GET /1.0/domain/a%2Fb%3Fc/task"), reqs.end());
  // The task ID goes into the path as well. Its slashes are encoded, so the text stays a single
  // segment below /task/ instead of leading to another path.
  auto p = Continue("example.org", Value("../../me"));
  ASSERT_FALSE(p);
  reqs = Requests();
  EXPECT_EQ(reqs.back(), "GET /1.0/domain/example.org/task/..%2F..%2Fme");
}

TEST_F(UpdateTest, PollOutcomes) {
  FakeTask cancelled;
  cancelled.status = "cancelled";
  const int64_t cid = registrar_.AddTask("example.org", cancelled);
  // Polled twice to show that a cancelled task is a lasting failure, with the same message each
  // time and never read as success.
  for (int i = 0; i < 2; ++i) {
    auto r = Continue("example.org", Value(std::to_string(cid)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "task " + std::to_string(cid) + " ended with status \"cancelled\"");
  }
  // An HTTP error is wrapped with the task and the zone, unlike a cancelled status, which names
  // the task alone.
  auto missing = Continue("example.org", Value("424242"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "checking task 424242 for example.org: Error 404: \"The requested object (id) does not "
            "exist\"");
  auto number = Continue("example.org", Value(5.0));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), "missing task_id in OVH raw state");

  // Acceleration refused: a warning, and still the urgent wait.
  FakeTask slow;
  // The group allows acceleration and the task offers it, so the poll also posts to the accelerate
  // path.
  slow.can_accelerate = true;
  const int64_t sid = registrar_.AddTask("example.org", slow);
  {
    std::lock_guard lock(registrar_.mu);
    // Faults are keyed by exact path, so the read of the task still works and only the attempt to
    // speed it up fails.
    registrar_.fail_with["/1.0/domain/example.org/task/" + std::to_string(sid) + "/accelerate"] =
        403;
  }
  auto r = Continue("example.org", Value(std::to_string(sid)));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->InProgress);
  // The refusal does not fail the Update: the task runs on by itself, and the caller just polls
  // again.
  EXPECT_EQ(r->NextWait, 30s);
  EXPECT_TRUE(
      Logged("level=WARN msg=\"failed to accelerate task\" plugin=ovh-v1 group=main "
             "zone=example.org task_id=" +
             std::to_string(sid) + " error=\"Error 403: \\\"scripted failure\\\"\""));
  auto reqs = Requests();
  // The last request is the acceleration, so it is tried after the task has been read.
  EXPECT_EQ(reqs.back(),
            "POST /1.0/domain/example.org/task/" + std::to_string(sid) + "/accelerate");
}

TEST_F(UpdateTest, PassiveGroupLeavesAcceleratableTasksToRun) {
  // Replaces the group but keeps the plugin, so the waits and the throttle are unchanged and only
  // the acceleration setting differs.
  group_ = MakeGroup(false);
  FakeTask slow;
  slow.can_accelerate = true;
  const int64_t sid = registrar_.AddTask("example.org", slow);
  auto r = Continue("example.org", Value(std::to_string(sid)));
  ASSERT_TRUE(r);
  // The passive wait of 5min applies, because polling often is of no use for a task that the group
  // leaves alone.
  EXPECT_EQ(r->NextWait, 5min);
  for (const auto& req : Requests()) EXPECT_EQ(req.find("accelerate"), std::string::npos);
}

TEST_F(UpdateTest, CancellationDuringTheTaskSearchEndsAtTheKeyListing) {
  // All three tasks would qualify for adoption if they could be read, so the failure below can
  // only come from the cancellation.
  for (int i = 0; i < 3; ++i) {
    FakeTask t;
    t.function = "DnsSecUpdate";
    t.status = "doing";
    registrar_.AddTask("example.org", t);
  }
  auto ctx = Context::WithCancel(Context::Background());
  {
    std::lock_guard lock(registrar_.mu);
    registrar_.on_request = [&](const std::string& target) {
      // The trailing slash leaves out the task listing itself, so the listing succeeds and the
      // context is cancelled during the first read of a single task.
      if (target.starts_with("/1.0/domain/example.org/task/")) ctx.Cancel();
    };
  }
  auto r = Fresh("example.org", {Add(42, 2)}, {}, ctx);
  ASSERT_FALSE(r);
  // A task that cannot be read does not end the search with an error. The cancelled context
  // surfaces at the next call whose failure counts, the key listing, and so nothing is posted on
  // the strength of an incomplete search.
  EXPECT_EQ(r.error().message(), "listing current DS records for example.org: context canceled");
  EXPECT_TRUE(Posted().empty());
}

TEST_F(UpdateTest, FailuresOfEachCallCarryTheirContext) {
  struct Case {
    std::string target;
    std::string message;
  } cases[] = {
      {"/1.0/domain/example.org/task",
       "listing tasks for example.org: Error 500: \"scripted failure\""},
      {"/1.0/domain/example.org/dsRecord",
       "posting DS update for example.org: Error 500: \"scripted failure\""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(registrar_.mu);
      // Clears the fault of the previous case, which would otherwise stop the call at the task
      // listing before it reached the keys.
      registrar_.fail_with.clear();
      registrar_.fail_with[c.target] = 500;
    }
    auto r = Fresh("example.org", {Add(42, 2)}, {});
    ASSERT_FALSE(r);
    // A failing GET and a failing POST share a target; both read as the call that failed first.
    if (c.target.ends_with("/dsRecord")) {
      EXPECT_EQ(r.error().message(),
                "listing current DS records for example.org: Error 500: \"scripted failure\"");
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  {
    std::lock_guard lock(registrar_.mu);
    registrar_.fail_with.clear();
    // The key listing yields IDs and each key is then read by its own request. With one key held,
    // the listing succeeds and the read of ID 11 fails, so the message names the record.
    registrar_.keys["example.org"] = {FakeKey{11, 13, 257, "X", 1, "enabled"}};
    registrar_.fail_with["/1.0/domain/example.org/dsRecord/11"] = 500;
  }
  auto r = Fresh("example.org", {Add(42, 2)}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "reading DS record 11 for example.org: Error 500: \"scripted failure\"");
}

}  // namespace
}  // namespace keyferry::plugin::ovhv1

namespace keyferry::plugin::ovhv1 {
namespace {

TEST_F(UpdateTest, RegistrarFaultsFailTheCallAndChangeNothing) {
  // 500, 429 and a 200 whose body is not JSON, on the task listing of a fresh
  // request and on the task read of a continuation: the call fails with the
  // step's context, nothing is posted, and the same call works once the
  // registrar recovers.
  FakeTask pending;
  pending.status = "doing";
  const int64_t tid = registrar_.AddTask("example.org", pending);
  const std::string task_target = "/1.0/domain/example.org/task/" + std::to_string(tid);
  // A fault is either an HTTP status or a 200 with an unusable body. For the bodies cause stays
  // null, since only the prefix is checked there and not the parser's wording.
  struct Fault {
    const char* name;
    int status;  // 0: a 200 with the raw body
    const char* body;
    const char* cause;  // the end of the error message
  } faults[] = {
      {"500", 500, nullptr, "Error 500: \"scripted failure\""},
      {"429", 429, nullptr, "Error 429: \"scripted failure\""},
      {"invalid JSON", 0, "{\"id\": 12, \"status\": ", nullptr},
      {"JSON of another shape", 0, "\"text\"", nullptr},
  };
  // The two entry paths, each with the first request it makes and the prefix that request's errors
  // carry.
  struct Call {
    const char* name;
    std::string target;
    std::string prefix;
    bool continuation;
  } calls[] = {
      {"fresh", "/1.0/domain/example.org/task", "listing tasks for example.org: ", false},
      {"continuation", task_target,
       "checking task " + std::to_string(tid) + " for example.org: ", true},
  };
  for (const auto& call : calls) {
    for (const auto& f : faults) {
      {
        std::lock_guard lock(registrar_.mu);
        registrar_.fail_with.clear();
        registrar_.raw_reply.clear();
        // Recorded requests are cleared for each pair, so the last one seen below belongs to this
        // call. The fault maps are cleared too, leaving exactly one fault active.
        registrar_.requests.clear();
        registrar_.posted_bodies.clear();
        if (f.status != 0) {
          registrar_.fail_with[call.target] = f.status;
        } else {
          registrar_.raw_reply[call.target] = f.body;
        }
      }
      auto r = call.continuation ? Continue("example.org", Value(std::to_string(tid)))
                                 : Fresh("example.org", {Add(42, 2)}, {});
      ASSERT_FALSE(r) << call.name << ", " << f.name;
      const std::string msg = r.error().message();
      EXPECT_TRUE(msg.starts_with(call.prefix)) << call.name << ", " << f.name << ": " << msg;
      if (f.cause != nullptr) {
        EXPECT_TRUE(msg.ends_with(f.cause)) << msg;
      }
      EXPECT_TRUE(Posted().empty()) << call.name << ", " << f.name;
      // The step that failed was the one scripted, and the call stopped there.
      auto reqs = Requests();
      ASSERT_FALSE(reqs.empty());
      // Ending on the faulted GET means that a fresh request did not go on to the key listing, and
      // a continuation did not try to accelerate.
      EXPECT_EQ(reqs.back(), "GET " + call.target) << call.name << ", " << f.name;
    }
  }
  {
    std::lock_guard lock(registrar_.mu);
    registrar_.fail_with.clear();
    registrar_.raw_reply.clear();
  }
  // The same task is polled once more without faults. It is still in progress, so the failed reads
  // neither finished nor lost it, and a caller can retry with the task_id it already has.
  auto again = Continue("example.org", Value(std::to_string(tid)));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->InProgress);
}

}  // namespace
}  // namespace keyferry::plugin::ovhv1
