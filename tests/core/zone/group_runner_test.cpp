/*
 * Runs whole steps of a zone group against scripted DNS, a scripted plugin and a real status store
 * in a temporary directory, then checks what a step asked, submitted, stored, logged and reported,
 * and the wait it returned. A test sets the fixture's option members and fakes first, because
 * NewRunner copies the options into the runner it builds. RunStep runs one Step coroutine on a
 * loop of its own; RunSteps repeats that with one runner and collects the waits without sleeping
 * them. The plugin is called on a worker thread, so the fakes and the log lines are locked and the
 * workers are stopped before results are read.
 */
#include "core/zone/group_runner.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/resolver/desired_keys.h"
#include "core/zone/fake_zone_dns.h"
#include "dns/compare.h"
#include "dns/wire.h"
#include "support/fake_clock.h"
#include "support/key_records.h"
#include "support/zone_signer.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace keyferry::zone {
namespace {

using plugin::KeyRecord;
using plugin::UpdateRequest;
using plugin::UpdateResult;
using testing::Desired;
using testing::DS;

// A plugin that answers from a script: a call takes the first result, the last one stays for later
// calls, and an empty script makes the call fail. A test that expects no call can therefore leave
// the script empty.
class FakeGroup : public plugin::GroupPlugin {
 public:
  plugin::Capabilities Capabilities() const override { return {requires_cdnskey}; }
  Status Close() override { return Ok(); }
  std::string Name() const override { return "fake"; }
  Result<UpdateResult> Update(const Context& ctx, UpdateRequest req) override {
    // Held during on_update as well, so a callback must not lock mu itself.
    std::lock_guard lock(mu);
    // Recorded before the callback and the result, so a call that is cancelled or fails still
    // counts as a request.
    requests.push_back(req);
    if (on_update) on_update(ctx);
    if (results.empty()) return Fail("no scripted result");
    auto r = results.front();
    if (results.size() > 1) results.erase(results.begin());
    return r;
  }

  bool requires_cdnskey = false;
  std::mutex mu;
  std::vector<UpdateRequest> requests;
  std::vector<Result<UpdateResult>> results;
  std::function<void(const Context&)> on_update;
};

// How the runner's confirmations ended, as it told them.
class FakeConfirmations : public ConfirmationSink {
 public:
  // The group and two fields of the outcome, with equality, so that a test can compare the whole
  // list and notice a missing or second report as well as a wrong one.
  struct Told {
    std::string group;
    bool published;
    Duration took;
    bool operator==(const Told&) const = default;
  };
  void Confirmed(const std::string& group, const ConfirmOutcome& o) override {
    std::lock_guard lock(mu);
    told.push_back({group, o.Published, o.Took});
  }
  std::mutex mu;
  std::vector<Told> told;
};

// The events a group's hook would have run for, as the runner got them.
class FakeHooks : public hooks::HookSink {
 public:
  // Runs no command. The list keeps the order in which the runner raised the events, which the
  // hook tests compare.
  void Enqueue(hooks::HookEvent ev) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(ev));
  }
  std::mutex mu;
  std::vector<hooks::HookEvent> events;
};

// Holds the options of the next runner together with the fakes it works on. A change to an option
// or a new group_ has no effect on a runner that was built before, and a runner must not outlive
// the fixture, whose store, clock and confirmation sink it is given by reference or pointer.
class GroupRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/kf-runner-XXXXXX";
    dir_ = mkdtemp(tmpl);
    store_ = std::make_unique<status::Store>((dir_ / "status.json").string());
    logging::Install(logging::Logger(logging::Level::kDebug, [this](std::string_view l) {
      std::lock_guard lock(mu_);
      // Kept with its line end. Messages removes that from its copies, while Count searches the
      // lines as they came.
      lines_.emplace_back(l);
    }));
  }
  void TearDown() override {
    // Replaced first, because the sink of SetUp writes into this fixture's lines_.
    logging::Install(logging::Logger(logging::Level::kInfo, logging::StdoutSink()));
    fs::remove_all(dir_);
  }

  // The two default intervals differ on purpose of the checks: a wait of 1h says that the step
  // chose the check interval, 2h that it chose the retry interval.
  std::unique_ptr<GroupRunner> NewRunner(Duration check = 1h, Duration retry = 2h,
                                         bool skip = true) {
    return std::make_unique<GroupRunner>("main", group_, *store_,
                                         GroupOptions{.check_interval = check,
                                                      .error_retry_interval = retry,
                                                      .skip_initial_jitter = skip,
                                                      .strict = strict_,
                                                      .dry_run = dry_run_,
                                                      .hook = hook_,
                                                      .confirm_timeout = confirm_timeout_,
                                                      .confirmations = &confirmations_,
                                                      .clock = &clock_,
                                                      .bootstrap = bootstrap_,
                                                      .bootstrap_delay = bootstrap_delay_,
                                                      .allow_delete = allow_delete_,
                                                      .guard_replay = guard_replay_,
                                                      .wall_now = wall_now_});
  }

  // One step on a loop of its own, run to its end.
  std::optional<Duration> RunStep(const GroupRunner& runner) {
    asio::io_context io;
    // The outer optional is filled when the step ends, the inner one when it asks for a wait. A
    // cancelled step therefore leaves a filled outer and an empty inner one.
    std::optional<std::optional<Duration>> out;
    // Carries the trigger flag into the step: this is how the tests say that a NOTIFY started it.
    runtime::StepSlot slot = runtime::StepSlot::Detached(triggered_);
    asio::co_spawn(io, runner.Step(ctx_, zone_, dns_, &slot, &report_),
                   [&](std::exception_ptr e, std::optional<Duration> wait) {
                     if (e) std::rethrow_exception(e);
                     out = wait;
                   });
    // Runs until the loop is out of work, not just until the step returns, so that what a step
    // leaves on this loop, such as a confirmation of one round, has ended too.
    io.run();
    EXPECT_TRUE(out.has_value()) << "the step did not end";
    return out.value_or(std::nullopt);
  }
  // Runs `steps` steps of the zone, one after the other, and returns the
  // waits they asked for.
  std::vector<Duration> RunSteps(int steps, Duration check = 1h, Duration retry = 2h) {
    // One runner serves all the steps of a call. What has to survive from one call to the next is
    // in the store, in the fakes or in the fixture.
    auto runner = NewRunner(check, retry);
    std::vector<Duration> waits;
    for (int i = 0; i < steps; ++i) {
      auto wait = RunStep(*runner);
      if (!wait) {
        ADD_FAILURE() << "step " << i + 1 << " asked for no wait";
        // A step without a wait has ended because of a cancellation, so no further step would do
        // anything. Tests that expect this call RunStep themselves, since here it counts as a
        // failure.
        break;
      }
      waits.push_back(*wait);
    }
    // Ends the worker threads before the caller reads the requests, the store and the log.
    runner->StopWorkers();
    return waits;
  }
  // The records of `steps` steps, without the common prefix.
  std::vector<std::string> RunUntilSleeps(int steps, Duration check = 1h, Duration retry = 2h) {
    RunSteps(steps, check, retry);
    return Messages();
  }
  // An operation in progress for the zone in the store, as a step of the
  // owner would have left it.
  void StoreInProgress(std::optional<ValueMap> raw, std::string group = "main",
                       std::string plugin = "fake") {
    status::ZoneState st;
    st.InProgress = true;
    st.Group = std::move(group);
    st.Plugin = std::move(plugin);
    st.Raw = std::move(raw);
    // Sets the entry in memory without saving it. The dry-run test depends on that when it checks
    // that no status file exists.
    store_->Set("example.org", std::move(st));
  }
  int Count(std::string_view needle) {
    std::lock_guard lock(mu_);
    int n = 0;
    // Adds one for a line that contains the text, however often it occurs there. Needles that
    // start at msg= leave the level open.
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // Taken by value, so that removing the line end changes the copy and leaves lines_ as it was.
    for (auto l : lines_) {
      l.pop_back();
      out.push_back(l);
    }
    return out;
  }

  fs::path dir_;
  // Const, so a test can cancel it but not put a new one in its place: after a cancellation,
  // further steps in the same test do nothing.
  const Context ctx_ = Context::WithCancel(Context::Background());
  const std::string zone_ = "example.org";
  std::unique_ptr<status::Store> store_;
  FakeDNS dns_;
  bool strict_ = false;
  bool dry_run_ = false;
  Bootstrap bootstrap_ = Bootstrap::kOff;
  Duration bootstrap_delay_{0};
  bool allow_delete_ = false;
  bool guard_replay_ = false;
  // A plain function pointer, which cannot hold captures; a test that moves the wall clock has to
  // keep the time in a global.
  Timestamp (*wall_now_)() = &Timestamp::NowLocal;
  bool triggered_ = false;                   // the steps answer a NOTIFY
  ChangeHook hook_;                          // none unless a test sets one
  std::optional<Duration> confirm_timeout_;  // none unless a test sets one
  FakeConfirmations confirmations_;
  FakeClock clock_;
  FakeHooks hooks_;
  StepReport report_;
  std::shared_ptr<FakeGroup> group_ = std::make_shared<FakeGroup>();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The names must agree with the group that NewRunner passes and with zone_, because whole records
// are compared.
const std::string P = "group=main zone=example.org";

TEST_F(GroupRunnerTest, AlignedZoneSleepsForTheCheckInterval) {
  // The CDS digest is in lower case and the DS digest in upper case, yet the zone has to count as
  // aligned.
  dns_.keys = {Desired(1, "abcd")};
  dns_.ds = {DS(1, "ABCD")};
  auto lines = RunUntilSleeps(1);
  EXPECT_EQ(lines.front(), "level=INFO msg=\"checking zone alignment\" " + P);
  // The last record of a finished step is the sleeping one, so the step's verdict is the record
  // before it. Other tests here index the log in the same way.
  EXPECT_EQ(lines[lines.size() - 2], "level=INFO msg=\"zone is aligned, no changes needed\" " + P);
  EXPECT_EQ(lines.back(), "level=INFO msg=sleeping " + P + " interval=1h0m0s");
  EXPECT_TRUE(group_->requests.empty());
}

TEST_F(GroupRunnerTest, MisalignedZoneSubmitsTheDifferenceAndStoresInProgressState) {
  dns_.keys = {Desired(2, "beef")};
  dns_.ds = {DS(1, "abcd")};
  // A wait of 0s names no pace of its own, so the default for operations in progress applies,
  // which the records below show as 30s.
  group_->results = {UpdateResult{true, ValueMap{{"task_id", Value("9")}}, 0s}};
  auto lines = RunUntilSleeps(1);
  ASSERT_EQ(group_->requests.size(), 1u);
  const auto& req = group_->requests[0];
  EXPECT_EQ(req.Zone, "example.org");
  ASSERT_EQ(req.ToAdd.size(), 1u);
  EXPECT_EQ(req.ToAdd[0], Desired(2, "beef"));
  ASSERT_EQ(req.ToRemove.size(), 1u);
  // The parent's DS was given as "abcd". Records to remove come in comparison form, with the
  // digest in upper case, while the key to add is passed on as the zone gave it.
  EXPECT_EQ(req.ToRemove[0].Digest, "ABCD");
  EXPECT_FALSE(req.Raw);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "level=INFO msg=\"zone is misaligned\" " + P + " ds_add=1 ds_remove=1"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "level=DEBUG msg=\"operation still in progress\" " + P + " next_wait=30s"),
            lines.end());
  EXPECT_EQ(lines.back(), "level=INFO msg=sleeping " + P + " interval=30s");
  auto st = store_->Get("example.org");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->InProgress);
  EXPECT_EQ(st->Group, "main");
  EXPECT_EQ(st->Plugin, "fake");
  EXPECT_EQ(st->Raw->at("task_id").as_string(), "9");
  // The file was saved too.
  status::Store reread(store_->path());
  // A second store on the same path has just what the file holds, so the entry in the first
  // store's memory cannot make this check pass.
  reread.Load();
  EXPECT_TRUE(reread.Get("example.org"));
}

TEST_F(GroupRunnerTest, OwnedInProgressStateIsContinuedWithoutDNS) {
  StoreInProgress(ValueMap{{"task_id", Value("7")}});
  group_->results = {UpdateResult{true, ValueMap{{"task_id", Value("7")}}, 3h}};
  auto lines = RunUntilSleeps(1);
  // No keys are scripted either: a step that turned to DNS would count a fetch here and find an
  // empty key set instead of calling the plugin.
  EXPECT_EQ(dns_.fetches, 0);
  EXPECT_EQ(Count("checking zone alignment"), 0);
  ASSERT_EQ(group_->requests.size(), 1u);
  EXPECT_TRUE(group_->requests[0].ToAdd.empty());
  EXPECT_TRUE(group_->requests[0].ToRemove.empty());
  EXPECT_EQ(group_->requests[0].Raw->at("task_id").as_string(), "7");
  EXPECT_EQ(lines.back(), "level=INFO msg=sleeping " + P + " interval=3h0m0s");
}

TEST_F(GroupRunnerTest, DoneResultClearsTheStateAndWaitsTheCheckInterval) {
  StoreInProgress(std::nullopt);
  // The wait and the raw state of a result matter while the operation is in progress. This one is
  // done, so its 5s give way to the 45 minutes of the check interval and its map is not stored.
  group_->results = {UpdateResult{false, ValueMap{{"ignored", Value(true)}}, 5s}};
  auto lines = RunUntilSleeps(1, 45min);
  EXPECT_FALSE(store_->Get("example.org"));
  EXPECT_EQ(lines.back(), "level=INFO msg=sleeping " + P + " interval=45m0s");
}

TEST_F(GroupRunnerTest, ForeignStateIsDiscardedAndTheSameStepChecksDNS) {
  // Both group and plugin differ from the runner's. Such an entry cannot be continued with this
  // plugin, so it is dropped, and the check of DNS follows in the same step instead of one
  // interval later.
  StoreInProgress(std::nullopt, "other", "ovh-v1");
  auto lines = RunUntilSleeps(1);
  EXPECT_EQ(lines[0],
            "level=WARN msg=\"discarding persisted state from different owner\" " + P +
                " stored_group=other stored_plugin=ovh-v1 current_group=main current_plugin=fake");
  EXPECT_EQ(lines[1], "level=INFO msg=\"checking zone alignment\" " + P);
  EXPECT_FALSE(store_->Get("example.org"));
  EXPECT_EQ(dns_.fetches, 1);
}

TEST_F(GroupRunnerTest, FailedContinuationKeepsTheStoredStateAndRetriesWithIt) {
  StoreInProgress(ValueMap{{"task_id", Value("7")}});
  // Taken before the steps to compare the whole entry afterwards: a failed continuation must not
  // lose the task id, or the operation at the registrar could no longer be followed.
  const auto before = store_->Get("example.org");
  group_->results = {Result<UpdateResult>(Fail("registrar down"))};
  // The second step starts at once whatever the retry interval says. It has to send the stored
  // state again, which the second request below proves.
  auto lines = RunUntilSleeps(2, 1h, 1ms);
  EXPECT_EQ(Count("msg=\"failed to continue update\" " + P + " error=\"registrar down\""), 2);
  ASSERT_EQ(group_->requests.size(), 2u);
  EXPECT_EQ(group_->requests[1].Raw->at("task_id").as_string(), "7");
  EXPECT_EQ(store_->Get("example.org"), before);
  EXPECT_EQ(dns_.fetches, 0);
}

TEST_F(GroupRunnerTest, FailedFreshUpdateStoresNothingAndWaitsTheRetryInterval) {
  // No signing keys are scripted, so the fake reports one for each key the zone asks for. The
  // chain guard then lets the update through to the plugin, whose failure is the point here.
  dns_.keys = {Desired(2, "beef")};
  group_->results = {Result<UpdateResult>(Fail("nope"))};
  auto lines = RunUntilSleeps(1, 1h, 7min);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "level=ERROR msg=\"failed to submit update\" " + P + " error=nope"),
            lines.end());
  EXPECT_FALSE(store_->Get("example.org"));
  EXPECT_EQ(lines.back(), "level=INFO msg=sleeping " + P + " interval=7m0s");
}

TEST_F(GroupRunnerTest, OutcomesAndTheirWaits) {
  struct Case {
    const char* name;
    std::function<void(FakeDNS&, FakeGroup&)> setup;
    std::string record;  // expected somewhere in the log
    // A failed query waits the 2h of the retry interval. A verdict on the key set itself waits the
    // 1h of the check interval, even the missing CDNSKEY, which is logged as an error.
    Duration wait;
  } cases[] = {
      {"fetch fails", [](FakeDNS& d, FakeGroup&) { d.fetch_error = "querying CDNSKEY: boom"; },
       "level=ERROR msg=\"failed to fetch zone keys\" " + P + " error=\"querying CDNSKEY: boom\"",
       2h},
      {"ds fails",
       [](FakeDNS& d, FakeGroup&) {
         d.keys = {Desired(1, "ab")};
         d.ds_error = "x: AD flag not set";
       },
       "level=ERROR msg=\"failed to query DS records\" " + P + " error=\"x: AD flag not set\"", 2h},
      {"sentinel", [](FakeDNS& d, FakeGroup&) { d.sentinel = true; },
       "level=WARN msg=\"zone has sentinel CDS/CDNSKEY (algorithm 0), DNSSEC removal requested - "
       "not supported, skipping\" " +
           P,
       1h},
      {"empty", [](FakeDNS&, FakeGroup&) {},
       "level=INFO msg=\"no CDS/CDNSKEY records found, nothing to do\" " + P, 1h},
      {"cdnskey required",
       [](FakeDNS& d, FakeGroup& g) {
         g.requires_cdnskey = true;
         d.keys = {Desired(1, "ab"), Desired(2, "cd", false)};
       },
       "level=ERROR msg=\"plugin requires CDNSKEY but only CDS is available\" " + P, 1h},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    // dns_ is shared by the cases, so the fields that a case sets and a later one depends on are
    // put back here. The plugin is replaced as a whole, which also clears requires_cdnskey.
    dns_.keys.clear();
    dns_.sentinel = false;
    dns_.fetch_error.reset();
    dns_.ds_error.reset();
    group_ = std::make_shared<FakeGroup>();
    c.setup(dns_, *group_);
    auto lines = RunUntilSleeps(1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.record), lines.end());
    EXPECT_EQ(lines.back(), "level=INFO msg=sleeping " + P + " interval=" + FormatDuration(c.wait));
    // None of these outcomes may reach the plugin; its script is empty, so a call would also fail
    // and show in the log.
    EXPECT_TRUE(group_->requests.empty());
  }
}

TEST_F(GroupRunnerTest, SaveFailureDoesNotChangeTheWait) {
  // The status path's parent is a file, so every save fails.
  std::ofstream(dir_ / "blocker") << "x";
  store_ = std::make_unique<status::Store>((dir_ / "blocker" / "status.json").string());
  dns_.keys = {Desired(2, "beef")};
  // In progress, so that the step has a state to save. Its 90s must still come back as the wait
  // although the save fails.
  group_->results = {UpdateResult{true, std::nullopt, 90s}};
  auto lines = RunUntilSleeps(1);
  EXPECT_EQ(Count("msg=\"failed to save status\" " + P + " error=\"creating status directory: "),
            1);
  EXPECT_EQ(lines.back(), "level=INFO msg=sleeping " + P + " interval=1m30s");
}

TEST_F(GroupRunnerTest, OperationInProgressIsFollowedAtThePluginsPaceUntilDone) {
  StoreInProgress(ValueMap{{"task_id", Value("1")}});
  group_->results = {UpdateResult{true, ValueMap{{"task_id", Value("2")}}, 3h},
                     UpdateResult{true, ValueMap{{"task_id", Value("3")}}, 0s},
                     UpdateResult{false, std::nullopt, 0s}};
  // The three results give three kinds of wait: 3h as the plugin asked, the default because 0s
  // asks for nothing, and the 45 minutes of the check interval once the operation is done.
  EXPECT_EQ(RunSteps(3, 45min), (std::vector<Duration>{3h, kDefaultInProgressWait, 45min}));
  ASSERT_EQ(group_->requests.size(), 3u);
  // Each continuation carries what the step before stored.
  EXPECT_EQ(group_->requests[0].Raw->at("task_id").as_string(), "1");
  EXPECT_EQ(group_->requests[1].Raw->at("task_id").as_string(), "2");
  EXPECT_EQ(group_->requests[2].Raw->at("task_id").as_string(), "3");
  EXPECT_FALSE(store_->Get("example.org"));
  EXPECT_EQ(dns_.fetches, 0);
}

TEST_F(GroupRunnerTest, FirstWaitIsLoggedAndDrawnBelowTheLimitUnlessSkipped) {
  auto skipping = NewRunner(1h, 1h, true);
  EXPECT_EQ(skipping->FirstWait("a.example"), Duration::zero());
  auto drawing = NewRunner(1h, 1h, false);
  std::set<Duration> drawn;
  // The wait is random, so the range is checked on twenty draws, and the set below must hold more
  // than one value, which a constant wait would not give.
  for (int i = 0; i < 20; ++i) {
    const Duration jitter = drawing->FirstWait("b.example");
    EXPECT_GE(jitter, Duration::zero());
    EXPECT_LT(jitter, kMaxInitialJitter);
    EXPECT_EQ(Messages().back(),
              "level=INFO msg=\"initial sleep before first check\" "
              "group=main zone=b.example jitter=" +
                  FormatDuration(jitter));
    drawn.insert(jitter);
  }
  EXPECT_GT(drawn.size(), 1u);
  EXPECT_EQ(Messages().front(),
            "level=INFO msg=\"initial sleep bypassed\" group=main zone=a.example");
  EXPECT_EQ(dns_.fetches, 0);
}

TEST_F(GroupRunnerTest, CancellationDuringTheUpdateEndsTheStepWithoutAWait) {
  dns_.keys = {Desired(2, "beef")};
  // Cancels while the plugin works, after the request was recorded. The step still logs the failed
  // call but returns no wait and no sleeping record, since nothing follows it.
  group_->on_update = [this](const Context&) { ctx_.Cancel(); };
  group_->results = {Result<UpdateResult>(Fail("context canceled"))};
  auto runner = NewRunner();
  EXPECT_EQ(RunStep(*runner), std::nullopt);
  runner->StopWorkers();
  EXPECT_EQ(Count("msg=\"failed to submit update\" " + P + " error=\"context canceled\""), 1);
  EXPECT_EQ(Count("msg=sleeping"), 0);
}

TEST_F(GroupRunnerTest, AStepThatStartsAfterCancellationDoesNothing) {
  dns_.keys = {Desired(2, "beef")};
  // Cancelled before the step begins, which then leaves no trace at all: no fetch, and not even
  // the record that opens a check.
  ctx_.Cancel();
  auto runner = NewRunner();
  EXPECT_EQ(RunStep(*runner), std::nullopt);
  runner->StopWorkers();
  EXPECT_EQ(dns_.fetches, 0);
  EXPECT_TRUE(Messages().empty());
}

TEST_F(GroupRunnerTest, UpdatesRunOffTheLoopThread) {
  dns_.keys = {Desired(2, "beef")};
  std::thread::id update_thread;
  group_->on_update = [&](const Context&) { update_thread = std::this_thread::get_id(); };
  group_->results = {UpdateResult{false, std::nullopt, 0s}};
  auto runner = NewRunner();
  ASSERT_TRUE(RunStep(*runner));
  runner->StopWorkers();
  // A default thread id belongs to no thread, so this shows that the callback ran at all. Without
  // it, the comparison with the loop's thread would also hold if the plugin had not been called.
  EXPECT_NE(update_thread, std::thread::id());
  EXPECT_NE(update_thread, std::this_thread::get_id());
}

TEST_F(GroupRunnerTest, ChainGuardRefusesAnUpdateThatLeavesAnAlgorithmWithoutASigningKey) {
  struct Case {
    const char* name;
    std::function<void(FakeDNS&)> setup;
    std::string record;
    bool updated;
  } cases[] = {
      {"CDS for a key the zone does not sign with",
       [](FakeDNS& d) {
         d.keys = {Desired(2, "beef")};
         d.ds = {DS(1, "abcd")};
         // The update would take away DS 1 and leave DS 2 alone. Key 1 is the one that signs, so
         // no DS of algorithm 13 would name a signing key, and the record gives tag 2 as the one
         // without effect.
         d.signing = {{1, 13, {{2, "abcd"}}}};
       },
       "level=ERROR msg=\"refusing DS update: no DS record of an algorithm would name a key that "
       "signs the zone's DNSKEY set\" " +
           P + " algorithms=ECDSAP256SHA256 ds_tags=2 signing_keys=1/ECDSAP256SHA256",
       false},
      {"nothing signs at all",
       [](FakeDNS& d) {
         d.keys = {Desired(2, "beef")};
         // A list that is set but empty means that nothing signs. Leaving signing unset would mean
         // the opposite, as the fake then signs with the zone's own keys.
         d.signing = std::vector<dns::SigningKey>{};
       },
       "level=ERROR msg=\"refusing DS update: no DS record of an algorithm would name a key "
       "that signs the zone's DNSKEY set\" " +
           P + " algorithms=ECDSAP256SHA256 ds_tags=2 signing_keys=none",
       false},
      {"the DNSKEY query fails",
       [](FakeDNS& d) {
         d.keys = {Desired(2, "beef")};
         d.signing_error = "querying DNSKEY: x: AD flag not set";
       },
       "level=ERROR msg=\"failed to query DNSKEY records\" " + P +
           " error=\"querying DNSKEY: x: AD flag not set\"",
       false},
      {"double-DS rollover: the new DS before its key",
       [](FakeDNS& d) {
         d.keys = {Desired(1, "abcd"), Desired(2, "beef")};
         d.ds = {DS(1, "abcd")};
         // Only key 1 signs, yet DS 2 may be added: DS 1 stays and covers their common algorithm.
         // The digest differs in letter case from the DS to show that this does not matter.
         d.signing = {{1, 13, {{2, "ABCD"}}}};
       },
       "level=INFO msg=\"zone is misaligned\" " + P + " ds_add=1 ds_remove=0", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    dns_ = FakeDNS{};
    group_ = std::make_shared<FakeGroup>();
    group_->results = {UpdateResult{false, std::nullopt, 0s}};
    c.setup(dns_);
    // The retry interval is 7 minutes here, which tells a refusal or a failed query apart from the
    // 1h after an update that was made.
    const auto waits = RunSteps(1, 1h, 7min);
    const auto lines = Messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.record), lines.end()) << c.record;
    // The signing keys are asked for once in each case, also when the query fails and when the
    // update is let through.
    EXPECT_EQ(dns_.signing_queries, 1);
    EXPECT_EQ(group_->requests.size(), c.updated ? 1u : 0u);
    EXPECT_EQ(waits, std::vector<Duration>{c.updated ? 1h : 7min});
  }
}

TEST_F(GroupRunnerTest, ChainGuardAsksNothingWithoutAFreshUpdate) {
  // Aligned: nothing to guard.
  dns_.keys = {Desired(1, "abcd")};
  dns_.ds = {DS(1, "ABCD")};
  RunSteps(1);
  // A continuation: the change is at the registrar already.
  StoreInProgress(ValueMap{{"task_id", Value("7")}});
  group_->results = {UpdateResult{true, ValueMap{{"task_id", Value("7")}}, 3h}};
  RunSteps(1);
  EXPECT_EQ(dns_.signing_queries, 0);
  // This one request is the continuation's; the aligned step before it sent none.
  EXPECT_EQ(group_->requests.size(), 1u);
}

// The CDS and CDNSKEY sets of keys with these public keys (base64), each
// CDS with the digest given for its key.
dns::ServerKeys Served(const std::vector<std::pair<std::string, std::string>>& keys) {
  dns::ServerKeys out;
  for (const auto& [pk, digest] : keys) {
    dns::CDNSKEYRecord k;
    k.Hdr.Name = "example.org.";
    k.Flags = 257;
    k.Protocol = 3;
    k.Algorithm = 13;
    k.PublicKey = pk;
    dns::DSRecord cds;
    cds.Hdr = {.Name = "example.org.", .Type = dns::kTypeCDS};
    // Computed from the same key data that the CDNSKEY record carries, so that the CDS points at
    // that key. The digest is simply the string the caller gave and no hash of the key.
    cds.KeyTag = dns::KeyTag(257, 3, 13, *dns::Base64Decode(pk));
    cds.Algorithm = 13;
    cds.DigestType = 2;
    cds.Digest = digest;
    out.CDNSKEY.push_back(k);
    out.CDS.push_back(cds);
  }
  return out;
}

resolver::Nameserver NS(int n) {
  return {fmt::format("ns{}.example.org.", n), fmt::format("192.0.2.{}:53", n)};
}

TEST_F(GroupRunnerTest, StrictChecksConfirmOrRefuseAFreshUpdate) {
  // The resolver's view is built from this set too. The other set lacks the second key, so a
  // server that serves it differs from its neighbours or from the resolver.
  const dns::ServerKeys wanted = Served({{"AAAA", "beef"}, {"BBBB", "cafe"}});
  const dns::ServerKeys other = Served({{"AAAA", "beef"}});
  const auto resolver_view =
      resolver::desiredKeySet("example.org", wanted.CDNSKEY, wanted.CDS).value();
  // The tags follow from the key data, so the expected records are put together from these values
  // instead of written numbers.
  const uint16_t t1 = wanted.CDS[0].KeyTag;
  const uint16_t t2 = wanted.CDS[1].KeyTag;
  struct Case {
    const char* name;
    std::function<void(FakeDNS&)> setup;
    std::string record;  // the last record before "sleeping"
    bool updated;
  } cases[] = {
      {"two servers agree with the resolver",
       [&](FakeDNS& d) {
         d.nameservers = {NS(1), NS(2)};
         d.served = {wanted, wanted};
       },
       "", true},
      {"one server does not answer",
       [&](FakeDNS& d) {
         d.nameservers = {NS(1), NS(2)};
         // One server without an answer is enough to refuse, although the other one serves just
         // what the resolver gave.
         d.served = {wanted, Fail("read tcp 192.0.2.2:53: i/o timeout")};
       },
       "level=ERROR msg=\"refusing DS update: a nameserver of the zone failed the strict "
       "checks\" " +
           P + " servers=\"ns2.example.org.@192.0.2.2:53: read tcp 192.0.2.2:53: i/o timeout\"",
       false},
      {"two servers fail",
       [&](FakeDNS& d) {
         d.nameservers = {NS(1), NS(2), NS(3)};
         // The record has to name both failing servers with their errors and leave out ns2, whose
         // answer was good.
         d.served = {Fail("CDS: rcode REFUSED"), wanted,
                     Fail("CDS set is not signed by a key that a current DS record names")};
       },
       "level=ERROR msg=\"refusing DS update: a nameserver of the zone failed the strict "
       "checks\" " +
           P +
           " servers=\"ns1.example.org.@192.0.2.1:53: CDS: rcode REFUSED; "
           "ns3.example.org.@192.0.2.3:53: CDS set is not signed by a key that a current DS "
           "record names\"",
       false},
      {"the servers serve different sets",
       [&](FakeDNS& d) {
         d.nameservers = {NS(1), NS(2)};
         d.served = {wanted, other};
       },
       fmt::format("level=ERROR msg=\"refusing DS update: the zone's nameservers serve different "
                   "CDS/CDNSKEY records\" {} servers=\"ns1.example.org.@192.0.2.1:53: CDS "
                   "{}/ECDSAP256SHA256/SHA256/beef,{}/ECDSAP256SHA256/SHA256/cafe CDNSKEY "
                   "{}/ECDSAP256SHA256,{}/ECDSAP256SHA256; ns2.example.org.@192.0.2.2:53: CDS "
                   "{}/ECDSAP256SHA256/SHA256/beef CDNSKEY {}/ECDSAP256SHA256\"",
                   P, t1, t2, t1, t2, t1, t1),
       false},
      {"the servers agree, not with the resolver",
       [&](FakeDNS& d) {
         d.nameservers = {NS(1)};
         // A single server cannot disagree with its neighbours, so this case gets past that check
         // and fails at the comparison with the resolver.
         d.served = {other};
       },
       fmt::format("level=ERROR msg=\"refusing DS update: the zone's nameservers and the resolver "
                   "give different CDS/CDNSKEY records\" {} nameservers=\"CDS "
                   "{}/ECDSAP256SHA256/SHA256/beef CDNSKEY {}/ECDSAP256SHA256\" "
                   "resolver={}/ECDSAP256SHA256/SHA256/beef,{}/ECDSAP256SHA256/SHA256/cafe",
                   P, t1, t1, t1, t2),
       false},
      {"more addresses than are asked",
       [&](FakeDNS& d) {
         // One address more than the limit of 16. A strict check then refuses instead of asking
         // the first 16, because it could not speak for the server left out.
         for (int i = 1; i <= 17; ++i) d.nameservers.push_back(NS(i));
       },
       "level=ERROR msg=\"refusing DS update: the zone has more nameserver addresses than strict "
       "checks ask\" " +
           P + " limit=16",
       false},
      {"the nameservers cannot be found",
       [&](FakeDNS& d) { d.nameservers_error = "ns2.example.org.: no address"; },
       "level=ERROR msg=\"failed to find the zone's nameservers\" " + P +
           " error=\"ns2.example.org.: no address\"",
       false},
  };
  strict_ = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns_ = FakeDNS{};
    dns_.keys = resolver_view.keys;
    // The parent has the first key alone while the resolver's set asks for two, so each case comes
    // to a fresh update that the strict checks have to judge.
    dns_.ds = {DS(t1, "beef")};
    c.setup(dns_);
    group_->requests.clear();
    group_->results = {UpdateResult{false, std::nullopt, 0s}};
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    const auto waits = RunSteps(1);
    EXPECT_EQ(group_->requests.size(), c.updated ? 1u : 0u);
    EXPECT_EQ(dns_.asked_limit, std::optional<size_t>(16));
    if (!c.updated) {
      EXPECT_EQ(waits, std::vector<Duration>{2h});
      const auto lines = Messages();
      ASSERT_GE(lines.size(), 2u);
      // The refusal is the last thing logged before the sleeping record: nothing is submitted
      // after it.
      EXPECT_EQ(lines[lines.size() - 2], c.record);
    }
    // The two cases that stop before a server is asked script no answers. In the others the whole
    // list must have been asked, with the parent's current DS set passed along.
    if (!dns_.served.empty()) {
      EXPECT_EQ(dns_.asked_servers, dns_.nameservers);
      EXPECT_EQ(dns_.asked_current, dns_.ds);
    }
  }
}

TEST_F(GroupRunnerTest, StrictChecksOnlyGuardFreshUpdatesOfStrictGroups) {
  const dns::ServerKeys wanted = Served({{"AAAA", "beef"}, {"BBBB", "cafe"}});
  dns_.keys = resolver::desiredKeySet("example.org", wanted.CDNSKEY, wanted.CDS).value().keys;
  dns_.ds = {DS(wanted.CDS[0].KeyTag, "beef")};
  dns_.nameservers = {NS(1)};
  // An answer that would make a strict check refuse the update. Asking the servers where they
  // should be left alone would thus also show in the number of requests.
  dns_.served = {Fail("never asked")};
  group_->results = {UpdateResult{false, std::nullopt, 0s}};
  // A standard group updates without asking the nameservers.
  RunSteps(1);
  EXPECT_EQ(group_->requests.size(), 1u);
  EXPECT_FALSE(dns_.asked_limit.has_value());
  // A strict group asks nothing of them when the zone is aligned, or when it
  // continues an operation.
  strict_ = true;
  dns_.ds = {DS(wanted.CDS[0].KeyTag, "beef"), DS(wanted.CDS[1].KeyTag, "cafe")};
  RunSteps(1);
  StoreInProgress(ValueMap{{"task_id", Value("7")}});
  RunSteps(1);
  EXPECT_FALSE(dns_.asked_limit.has_value());
  // One request is the standard group's update, the other the strict group's continuation; the
  // aligned step between them adds none.
  EXPECT_EQ(group_->requests.size(), 2u);
}

// A NOTIFY announces records the resolvers may not have yet. A strict
// group takes them from the zone's servers (when all validate and agree);
// a standard group says why it may find nothing new.
TEST_F(GroupRunnerTest, TriggeredStepsReadTheServersInStrictGroupsAndNoteTheCacheOtherwise) {
  const dns::ServerKeys old_set = Served({{"AAAA", "beef"}});
  const dns::ServerKeys new_set = Served({{"AAAA", "beef"}, {"BBBB", "cafe"}});
  // What the resolvers still hold: the old set with the first key alone. It agrees with the DS at
  // the parent, so a step that goes by the resolvers has nothing to do.
  const auto cached = resolver::desiredKeySet("example.org", old_set.CDNSKEY, old_set.CDS).value();
  const uint16_t t1 = old_set.CDS[0].KeyTag;
  const std::string note =
      " note=\"triggered by NOTIFY: the resolvers may serve the previous CDS/CDNSKEY records "
      "until their TTL runs out\"";
  struct Case {
    const char* name;
    bool strict, triggered;
    std::vector<Result<dns::ServerKeys>> served;
    size_t requests;      // the plugin's calls
    std::string aligned;  // the aligned record, when the zone stays aligned
    bool took_from_servers;
    // Set where the resolvers would fail the step. That case can submit its update only because
    // the servers' set is taken before the resolvers are asked.
    std::optional<std::string> fetch_error = std::nullopt;  // the resolvers'
  } cases[] = {
      // The resolver's cache holds the new CDS beside the old CDNSKEY.
      {"strict, triggered, the resolver is caught halfway",
       true,
       true,
       {new_set, new_set},
       1,
       "",
       true,
       "incoherent CDNSKEY/CDS records"},
      {"strict, triggered, the servers have the new set",
       true,
       true,
       {new_set, new_set},
       1,
       "",
       true},
      {"strict, triggered, the servers disagree",
       true,
       true,
       {new_set, old_set},
       0,
       "level=INFO msg=\"zone is aligned, no changes needed\" " + P,
       false},
      {"strict, triggered, a server fails",
       true,
       true,
       {new_set, Fail("CDS: rcode SERVFAIL")},
       0,
       "level=INFO msg=\"zone is aligned, no changes needed\" " + P,
       false},
      {"strict, not triggered",
       true,
       false,
       {new_set, new_set},
       0,
       "level=INFO msg=\"zone is aligned, no changes needed\" " + P,
       false},
      {"standard, triggered",
       false,
       true,
       {new_set, new_set},
       0,
       "level=INFO msg=\"zone is aligned, no changes needed\" " + P + note,
       false},
      {"standard, not triggered",
       false,
       false,
       {new_set, new_set},
       0,
       "level=INFO msg=\"zone is aligned, no changes needed\" " + P,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns_ = FakeDNS{};
    dns_.keys = cached.keys;
    // The parent has the first key's DS. The old set therefore means an aligned zone, and the new
    // set an update that adds one key; this is how a case shows which set the step believed.
    dns_.ds = {DS(t1, "beef")};
    dns_.nameservers = {NS(1), NS(2)};
    dns_.served = c.served;
    dns_.fetch_error = c.fetch_error;
    strict_ = c.strict;
    // Read by RunStep when it builds the slot, while strict_ goes into the runner; both have to be
    // set before RunSteps.
    triggered_ = c.triggered;
    group_->requests.clear();
    group_->results = {UpdateResult{false, std::nullopt, 0s}};
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    RunSteps(1);
    ASSERT_EQ(group_->requests.size(), c.requests);
    const auto lines = Messages();
    // Compares two truth values, so the record must be the first one in a triggered step and must
    // not be there in the others.
    EXPECT_EQ(lines.front() == "level=INFO msg=\"check triggered by NOTIFY\" " + P, c.triggered);
    if (c.requests == 1) {
      // The new key is added, and the strict checks passed with the
      // servers' set.
      ASSERT_EQ(group_->requests[0].ToAdd.size(), 1u);
      EXPECT_EQ(group_->requests[0].ToAdd[0].Tag, new_set.CDS[1].KeyTag);
      EXPECT_TRUE(group_->requests[0].ToRemove.empty());
    } else {
      // When the servers fail or disagree on a triggered check, the step does not refuse: it falls
      // back on the resolvers, finds the zone aligned with their older set and says so.
      EXPECT_EQ(lines[lines.size() - 2], c.aligned);
    }
    EXPECT_EQ(Count("msg=\"taking the CDS/CDNSKEY records from the zone's nameservers\""),
              c.took_from_servers ? 1 : 0);
    // The resolvers are asked only when the servers do not settle it.
    EXPECT_EQ(dns_.fetches, c.took_from_servers ? 0 : 1);
    EXPECT_EQ(Count("msg=\"checking zone alignment\""), 1);
    // A triggered strict check asks the servers once, whether their set
    // is taken or not: a set they agree on needs no second round.
    EXPECT_EQ(dns_.nameserver_rounds, c.strict && c.triggered ? 1 : 0);
    if (!c.strict) {
      EXPECT_FALSE(dns_.asked_limit.has_value());
    }
  }
}

TEST_F(GroupRunnerTest, StepReportsWhatItDid) {
  struct Case {
    const char* name;
    std::function<void(FakeDNS&, FakeGroup&)> setup;
    StepReport::Result outcome;
    std::string reason;
    // What the figures of the status endpoint are made of.
    StepReport::Cause why = StepReport::kNoCause;
    StepReport::Call call = StepReport::kNotCalled;
    uint32_t added = 0, removed = 0;
  } cases[] = {
      {"aligned",
       [](FakeDNS& d, FakeGroup&) {
         d.keys = {Desired(1, "abcd")};
         d.ds = {DS(1, "abcd")};
       },
       StepReport::kAligned, ""},
      {"updated",
       [](FakeDNS& d, FakeGroup& g) {
         d.keys = {Desired(2, "beef")};
         d.ds = {DS(1, "abcd")};
         g.results = {UpdateResult{false, std::nullopt, 0s}};
       },
       StepReport::kUpdated, "", StepReport::kNoCause, StepReport::kDone, 1, 1},
      {"in progress",
       [](FakeDNS& d, FakeGroup& g) {
         d.keys = {Desired(2, "beef")};
         g.results = {UpdateResult{true, ValueMap{{"task_id", Value("9")}}, 0s}};
       },
       StepReport::kInProgress, "operation in progress at the parent", StepReport::kNoCause,
       StepReport::kStillInProgress, 1, 0},
      {"continued operation done",
       [this](FakeDNS&, FakeGroup& g) {
         g.results = {UpdateResult{false, std::nullopt, 0s}};
         // Runs after the loop has cleared the store, so this entry is still there when the step
         // starts. The lambda captures the fixture because the store is not among its arguments.
         StoreInProgress(ValueMap{{"task_id", Value("9")}});
       },
       StepReport::kUpdated, "", StepReport::kNoCause, StepReport::kDone, 0, 0},
      {"plugin failure",
       [](FakeDNS& d, FakeGroup& g) {
         d.keys = {Desired(2, "beef")};
         // The counts of this case stay at 1 and 0 although the call failed: they tell what was
         // asked of the plugin, not what the parent took over.
         g.results = {Fail("registrar said no")};
       },
       StepReport::kFailed, "registrar said no", StepReport::kNoCause, StepReport::kCallFailed, 1,
       0},
      {"DNS failure", [](FakeDNS& d, FakeGroup&) { d.fetch_error = "querying CDNSKEY: x"; },
       StepReport::kFailed, "querying CDNSKEY: x"},
      {"refused by the chain guard",
       [](FakeDNS& d, FakeGroup&) {
         d.keys = {Desired(2, "beef")};
         // An empty list of signing keys makes the chain guard refuse. The report then names the
         // guard as the cause, says that the plugin was not called and counts no records.
         d.signing = std::vector<dns::SigningKey>{};
       },
       StepReport::kRefused,
       "no DS record of an algorithm would name a key that signs the zone's DNSKEY set",
       StepReport::kChain},
      {"no CDS", [](FakeDNS&, FakeGroup&) {}, StepReport::kSkipped, "no CDS/CDNSKEY records",
       StepReport::kNoKeys},
      {"sentinel", [](FakeDNS& d, FakeGroup&) { d.sentinel = true; }, StepReport::kSkipped,
       "DNSSEC removal requested (sentinel), not supported", StepReport::kSentinel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns_ = FakeDNS{};
    group_->results.clear();
    store_->Clear("example.org");  // no operation left in progress by the case before
    // Filled with a reason no step gives, so that a step which left the report untouched would
    // fail the comparison below.
    report_ = {StepReport::kFailed, "unset"};
    c.setup(dns_, *group_);
    RunSteps(1);
    EXPECT_EQ(report_.Outcome, c.outcome);
    EXPECT_EQ(report_.Reason, c.reason);
    EXPECT_EQ(report_.Why, c.why);
    EXPECT_EQ(report_.Plugin, c.call);
    EXPECT_EQ(report_.Added, c.added);
    EXPECT_EQ(report_.Removed, c.removed);
  }
}

TEST_F(GroupRunnerTest, DryRunCallsNoPluginAndStoresNothing) {
  dry_run_ = true;
  dns_.keys = {Desired(2, "beef")};
  dns_.ds = {DS(1, "abcd")};
  // A result that would let a real update succeed at once, so the dry run alone keeps the plugin
  // from being called.
  group_->results = {UpdateResult{false, std::nullopt, 0s}};
  auto lines = RunUntilSleeps(1, 1h, 2h);
  EXPECT_TRUE(group_->requests.empty());
  EXPECT_EQ(report_.Outcome, StepReport::kWouldUpdate);
  // The difference is worked out as in a real run: key 2 is missing at the parent and DS 1 is no
  // longer wanted, which makes one of each.
  EXPECT_EQ(report_.Reason, "add 1, remove 1");
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2],
            "level=INFO msg=\"dry run: would update DS records\" " + P + " ds_add=1 ds_remove=1");
  EXPECT_EQ(lines.back(), "level=INFO msg=sleeping " + P + " interval=1h0m0s");
  // An operation in progress is not followed, and a foreign entry is kept.
  StoreInProgress(ValueMap{{"task_id", Value("7")}});
  RunSteps(1);
  EXPECT_TRUE(group_->requests.empty());
  EXPECT_EQ(report_.Outcome, StepReport::kInProgress);
  StoreInProgress(ValueMap{{"task_id", Value("7")}}, "other", "fake");
  RunSteps(1);
  // A normal run would discard this entry because its group is another one. A dry run leaves it
  // for the owner.
  EXPECT_TRUE(store_->Get("example.org").has_value());
  // Holds for all three steps: none of them saved the store, and the entries put there by the test
  // exist in memory alone.
  EXPECT_FALSE(fs::exists(dir_ / "status.json"));
}

// What a hook event carries besides the command and the zone's names.
struct Raised {
  std::string event, added, removed, error;
  bool operator==(const Raised&) const = default;
};
// Lets the test library print the fields when the lists differ, instead of the bytes of the
// object.
std::ostream& operator<<(std::ostream& os, const Raised& r) {
  return os << "{" << r.event << " added=[" << r.added << "] removed=[" << r.removed << "] error=["
            << r.error << "]}";
}

TEST_F(GroupRunnerTest, ChangeHookHearsOfEveryChangeSubmittedFinishedFailedOrRefused) {
  // Records are given to the hook in zone file form: owner, class, type, tag, algorithm, digest
  // type and digest, here with the "beef" of the key turned into upper case.
  const std::string added = "example.org. IN DS 2 13 2 BEEF";
  const std::string removed = "example.org. IN DS 1 13 2 ABCD";
  const auto misaligned = [](FakeDNS& d) {
    d.keys = {Desired(2, "beef")};
    d.ds = {DS(1, "abcd")};
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<Raised> want;
  } cases[] = {
      {"a synchronous update is submitted and finished at once",
       [&] {
         misaligned(dns_);
         group_->results = {UpdateResult{false, std::nullopt, 0s}};
       },
       {{"submitted", added, removed, ""}, {"finished", added, removed, ""}}},
      {"an asynchronous update is submitted",
       [&] {
         misaligned(dns_);
         group_->results = {UpdateResult{true, ValueMap{{"task_id", Value("9")}}, 0s}};
       },
       {{"submitted", added, removed, ""}}},
      {"several records, one a line",
       [&] {
         // There is no DS at the parent, so both keys are added and nothing is removed. The lines
         // are joined by a newline without one at the end, and the mixed-case "Ca01" arrives as
         // "CA01".
         dns_.keys = {Desired(2, "beef"), Desired(3, "Ca01")};
         group_->results = {UpdateResult{true, std::nullopt, 0s}};
       },
       {{"submitted", added + "\nexample.org. IN DS 3 13 2 CA01", "", ""}}},
      {"a continuation still in progress",
       [&] {
         StoreInProgress(ValueMap{{"task_id", Value("7")}});
         group_->results = {UpdateResult{true, ValueMap{{"task_id", Value("7")}}, 0s}};
       },
       {}},
      {"a continuation finishes, its records unknown",
       [&] {
         StoreInProgress(ValueMap{{"task_id", Value("7")}});
         // The request of a continuation carries no records, so the event reports the end of the
         // operation with empty lists.
         group_->results = {UpdateResult{false, std::nullopt, 0s}};
       },
       {{"finished", "", "", ""}}},
      {"a fresh update fails",
       [&] {
         misaligned(dns_);
         group_->results = {Fail("registrar said no")};
       },
       {{"failed", added, removed, "registrar said no"}}},
      {"a continuation fails",
       [&] {
         StoreInProgress(ValueMap{{"task_id", Value("7")}});
         group_->results = {Fail("task 7: not found")};
       },
       {{"failed", "", "", "task 7: not found"}}},
      {"the chain guard refuses",
       [&] {
         misaligned(dns_);
         // A refusal still tells the hook what would have changed, although none of it was sent to
         // the plugin.
         dns_.signing = std::vector<dns::SigningKey>{};
       },
       {{"refused", added, removed,
         "no DS record of an algorithm would name a key that signs the zone's DNSKEY set"}}},
      {"the strict checks refuse",
       [&] {
         misaligned(dns_);
         strict_ = true;
         dns_.nameservers = {NS(1)};
         dns_.served = {Fail("CDS: rcode REFUSED")};
       },
       {{"refused", added, removed,
         "a nameserver failed the strict checks: ns1.example.org.@192.0.2.1:53: CDS: rcode "
         "REFUSED"}}},
      {"aligned",
       [&] {
         dns_.keys = {Desired(1, "abcd")};
         dns_.ds = {DS(1, "abcd")};
       },
       {}},
      {"DNS fails", [&] { dns_.fetch_error = "querying CDNSKEY: x"; }, {}},
      {"the DNSKEY query fails",
       [&] {
         misaligned(dns_);
         // A failed lookup is no verdict on the change. The step ends before the update and raises
         // no event, unlike the case above in which the keys are known and none of them signs.
         dns_.signing_error = "querying DNSKEY: x";
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns_ = FakeDNS{};
    // One case turns the strict checks on, so they are turned off again before each setup.
    strict_ = false;
    group_ = std::make_shared<FakeGroup>();
    store_->Clear("example.org");
    hooks_.events.clear();
    // Set before RunSteps, because the runner gets a copy of the hook when it is built. The
    // command is not run; the test checks that it arrives unchanged with each event.
    hook_ = ChangeHook{&hooks_, {"/usr/local/bin/notify", "--quiet"}};
    c.setup();
    RunSteps(1);
    std::vector<Raised> got;
    for (const auto& ev : hooks_.events) {
      got.push_back({ev.Event, ev.Added, ev.Removed, ev.Error});
      EXPECT_EQ(ev.Command, (std::vector<std::string>{"/usr/local/bin/notify", "--quiet"}));
      EXPECT_EQ(ev.Zone, "example.org");
      EXPECT_EQ(ev.Group, "main");
      EXPECT_EQ(ev.Plugin, "fake");
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(GroupRunnerTest, ChangeHookHearsNothingOfADryRunOrACancelledUpdate) {
  hook_ = ChangeHook{&hooks_, {"/usr/local/bin/notify"}};
  dry_run_ = true;
  // A change that would be made, one the chain guard refuses, an operation
  // in progress.
  dns_.keys = {Desired(2, "beef")};
  dns_.ds = {DS(1, "abcd")};
  RunSteps(1);
  EXPECT_EQ(report_.Outcome, StepReport::kWouldUpdate);
  // The chain guard still judges the change in a dry run, so the report says refused and not that
  // the zone would be updated.
  dns_.signing = std::vector<dns::SigningKey>{};
  RunSteps(1);
  EXPECT_EQ(report_.Outcome, StepReport::kRefused);
  StoreInProgress(ValueMap{{"task_id", Value("7")}});
  RunSteps(1);
  EXPECT_EQ(report_.Outcome, StepReport::kInProgress);
  EXPECT_TRUE(hooks_.events.empty());
  // The run's stop cuts an update short: no failure to report.
  dry_run_ = false;
  store_->Clear("example.org");
  // Back to the fake's default, in which the zone signs with its own keys. Otherwise the chain
  // guard would refuse the change and the plugin would not be reached.
  dns_.signing.reset();
  group_->on_update = [this](const Context&) { ctx_.Cancel(); };
  group_->results = {Result<UpdateResult>(Fail("context canceled"))};
  auto runner = NewRunner();
  EXPECT_FALSE(RunStep(*runner));
  runner->StopWorkers();
  // The plugin was called and failed, which would normally raise a failed event. The cancelled
  // context is what keeps the list below empty.
  EXPECT_EQ(group_->requests.size(), 1u);
  EXPECT_TRUE(hooks_.events.empty());
}

// The zone keeps key 1, adds key 2 and drops key 3: the DS set it leaves
// holds keys 1 and 2.
void ChangeKeys(FakeDNS& d) {
  d.keys = {Desired(1, "abcd"), Desired(2, "beef")};
  d.ds = {DS(1, "abcd"), DS(3, "cafe")};
}

const resolver::ParentServers kParent{"org.",
                                      {{"a.org.", "192.0.2.1:53"}, {"b.org.", "192.0.2.2:53"}}};

TEST_F(GroupRunnerTest, AChangeThePluginFinishedIsConfirmedAtTheParentsServers) {
  // The whole set the parent should end up with: key 1 stays, key 2 is new and DS 3 is gone. A
  // confirmation compares with this and not just with the records that were added.
  const std::vector<dns::DSRecord> resulting = {DS(1, "ABCD"), DS(2, "beef")};
  const std::string published =
      "level=INFO msg=\"DS set published at every parent server\" " + P + " servers=2 took=0s";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<Result<std::vector<dns::DSRecord>>> served;  // by each server
    std::string record;
    bool published;
  } cases[] = {
      {"a fresh change, served",
       [&] { ChangeKeys(dns_); },
       {resulting, resulting},
       published,
       true},
      {"a fresh change, one server serving what it adds alone",
       [&] { ChangeKeys(dns_); },
       {std::vector{DS(2, "beef")}, resulting},
       "level=WARN msg=\"DS set not published at every parent server\" " + P +
           " timeout=0s lagging=\"a.org.@192.0.2.1:53: DS 2/ECDSAP256SHA256/SHA256/beef\"",
       false},
      {"an operation in progress that finished, against the zone's desired keys",
       [&] {
         ChangeKeys(dns_);
         // The continuation's request names no records, so the confirmation has to fetch the
         // zone's desired keys itself. These are keys 1 and 2, the same set as after the fresh
         // change.
         StoreInProgress(ValueMap{{"task_id", Value("7")}});
       },
       {resulting, resulting},
       published,
       true},
  };
  confirm_timeout_ = 0s;  // one round
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns_ = FakeDNS{};
    dns_.parents = {kParent};
    dns_.rounds = {c.served};
    store_->Clear("example.org");
    // The plugin reports the change as finished at once, which is the condition for a confirmation
    // to start.
    group_->results = {UpdateResult{false, std::nullopt, 0s}};
    confirmations_.told.clear();
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    c.setup();
    // The outcome of the confirmation has no influence on the wait: the step asks for the check
    // interval even when a server lags.
    EXPECT_EQ(RunSteps(1), std::vector<Duration>{1h});
    const auto lines = Messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.record), lines.end()) << c.record;
    EXPECT_EQ(confirmations_.told,
              (std::vector<FakeConfirmations::Told>{{"main", c.published, 0s}}));
    EXPECT_EQ(dns_.parent_zone_asked, "example.org");
    EXPECT_EQ(dns_.ds_servers_asked, kParent.Servers);
    EXPECT_EQ(dns_.fetches, 1);  // by the step, or by the confirmation of a continuation
  }
}

TEST_F(GroupRunnerTest, NothingIsConfirmedWithoutAChangeThePluginFinished) {
  // Prepares a change that would be submitted and lets the case choose the plugin's answer, so
  // that the cases differ in the one thing that keeps the confirmation away.
  const auto fresh = [this](Result<UpdateResult> r) {
    ChangeKeys(dns_);
    group_->results = {std::move(r)};
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
  } cases[] = {
      {"submitted, in progress at the parent",
       [&] {
         fresh(UpdateResult{true, ValueMap{{"task_id", Value("7")}}, 0s});
       }},
      {"the plugin failed", [&] { fresh(Fail("registrar said no")); }},
      {"an operation still in progress",
       [&] {
         StoreInProgress(ValueMap{{"task_id", Value("7")}});
         group_->results = {UpdateResult{true, ValueMap{{"task_id", Value("7")}}, 0s}};
       }},
      {"aligned",
       [&] {
         dns_.keys = {Desired(1, "abcd")};
         dns_.ds = {DS(1, "abcd")};
       }},
      {"refused by the chain guard",
       [&] {
         fresh(UpdateResult{false, std::nullopt, 0s});
         dns_.signing = std::vector<dns::SigningKey>{};
       }},
      {"a dry run",
       [&] {
         fresh(UpdateResult{false, std::nullopt, 0s});
         dry_run_ = true;
       }},
      {"confirmations off",
       [&] {
         fresh(UpdateResult{false, std::nullopt, 0s});
         confirm_timeout_.reset();
       }},
      // Last: the run's token stays cancelled.
      {"the run stops while the plugin works",
       [&] {
         fresh(UpdateResult{false, std::nullopt, 0s});
         // The plugin reports the change as done, but the run was stopped in the meantime, so
         // there is no confirmation to wait for.
         group_->on_update = [this](const Context&) { ctx_.Cancel(); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns_ = FakeDNS{};
    dns_.parents = {kParent};
    // Answers that lag behind the change: a confirmation started by mistake would report a failure
    // and log it, and so could not pass unnoticed.
    dns_.rounds = {{std::vector{DS(1, "abcd")}, std::vector{DS(1, "abcd")}}};
    group_ = std::make_shared<FakeGroup>();
    store_->Clear("example.org");
    dry_run_ = false;
    confirm_timeout_ = 0s;
    c.setup();
    // Uses RunStep directly because the last case returns no wait, which RunSteps would count as a
    // failure.
    auto runner = NewRunner();
    RunStep(*runner);
    runner->StopWorkers();
    EXPECT_EQ(dns_.parent_lookups, 0);
    EXPECT_EQ(dns_.ds_rounds, 0);
  }
  // Checked after the loop and without clearing in between, so it covers the cases together.
  EXPECT_TRUE(confirmations_.told.empty());
  EXPECT_EQ(Count("parent server"), 0);
}

TEST_F(GroupRunnerTest, ANewerConfirmationOfTheZoneEndsTheOlderOneSilently) {
  // Declared before the runner and shared by both steps. The loop of RunStep would not do, as it
  // runs until it is out of work, while here a confirmation has to stay suspended between the
  // steps.
  asio::io_context io;
  confirm_timeout_ = 1h;
  auto runner = NewRunner();
  // Steps on one loop, each run until it returns; what they leave running
  // stays, and moves only when the test turns the loop.
  const auto step = [&] {
    std::optional<std::optional<Duration>> out;
    // No slot and no report are passed: this step runs outside the loop class and the test looks
    // at neither.
    asio::co_spawn(io, runner->Step(ctx_, zone_, dns_, nullptr),
                   [&](const std::exception_ptr& e, std::optional<Duration> wait) {
                     if (e) std::rethrow_exception(e);
                     out = wait;
                   });
    while (!out) io.run_one();
    // Turns the loop once more after the step returned, so that the confirmation it left runs its
    // first round and then waits on the fake clock.
    io.poll();
    EXPECT_EQ(*out, std::optional<Duration>(1h));
  };
  dns_.parents = {kParent};
  const std::vector<dns::DSRecord> before = {DS(1, "abcd")};
  dns_.rounds = {{before, before}};
  group_->results = {UpdateResult{false, std::nullopt, 0s}};
  // A change adds key 2; the step returns while the parent still serves the
  // set before it.
  dns_.keys = {Desired(2, "beef")};
  dns_.ds = before;
  step();
  EXPECT_EQ(dns_.ds_rounds, 1);
  // A second change replaces key 2 with key 3 before the parent caught up.
  dns_.keys = {Desired(3, "cafe")};
  // Stands for the parent as the resolvers see it after the first change. Compared with the new
  // key it gives a request that adds 3 and removes 2, while the scripted parent servers still
  // answer with DS 1.
  dns_.ds = {DS(2, "beef")};
  step();
  EXPECT_EQ(dns_.ds_rounds, 2);
  // The parent serves the second change: only its confirmation asks again,
  // and tells.
  const std::vector<dns::DSRecord> after = {DS(3, "cafe")};
  dns_.rounds = {{after, after}};
  // The first wait of a confirmation is 100ms, so this brings the second round of whatever
  // confirmation is still alive.
  clock_.Advance(100ms);
  io.poll();
  // One round more than before. If the older confirmation were still running it would ask at the
  // same time, and the count would be 4.
  EXPECT_EQ(dns_.ds_rounds, 3);
  // Goes past the 1h timeout of both. An older confirmation left waiting would now ask once more
  // and report that its set, key 2, was not published.
  clock_.Advance(2h);
  io.poll();
  EXPECT_EQ(dns_.ds_rounds, 3);
  EXPECT_EQ(confirmations_.told, (std::vector<FakeConfirmations::Told>{{"main", true, 100ms}}));
  EXPECT_EQ(Count("parent server"), 1);
  EXPECT_EQ(Count("level=INFO msg=\"DS set published at every parent server\" " + P +
                  " servers=2 took=100ms"),
            1);
  runner->StopWorkers();
  // The status writer may still be handing its last save to this loop, which
  // goes at the end of the test: the store goes first, its writer joined.
  store_.reset();
}

TEST_F(GroupRunnerTest, TheLoopsStopWaitsForTheConfirmationsItsStepsLeft) {
  confirm_timeout_ = 1h;
  ChangeKeys(dns_);
  dns_.parents = {kParent};
  // The parent keeps serving the old set, so the confirmation stays in its wait for as long as the
  // clock does not move.
  dns_.rounds = {{std::vector{DS(1, "abcd")}, std::vector{DS(1, "abcd")}}};  // lagging
  group_->results = {UpdateResult{false, std::nullopt, 0s}};
  auto runner = NewRunner();
  runtime::Loop loop(clock_);
  loop.Start(
      {0}, [](runtime::Loop::ZoneID) { return 0s; },
      [&](runtime::Loop::ZoneID, runtime::StepSlot& slot) {
        return runner->Step(ctx_, zone_, dns_, &slot);
      });
  // The step has returned, and the confirmation it left waits (the clock's
  // watchers: the loop's and the confirmation's).
  const auto until = std::chrono::steady_clock::now() + FakeClock::kSafetyLimit;
  // The loop does its work while this thread watches, so the test waits in real time, up to the
  // safety limit, until the step has logged its sleep and both waits are on the fake clock. The
  // assertions after it tell a timeout from success.
  while ((Count("msg=sleeping") == 0 || clock_.Watchers() < 2) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(Count("msg=sleeping"), 1);
  ASSERT_EQ(clock_.Watchers(), 2u);
  // The cancellation is handed to Stop as a callback. It is what ends the waiting confirmation,
  // since the fake clock stands still and its 1h would not run out.
  loop.Stop([this] { ctx_.Cancel(); });
  EXPECT_EQ(clock_.Watchers(), 0u);  // the confirmation ended before the loop did
  EXPECT_EQ(Count("parent server"), 0);
  EXPECT_TRUE(confirmations_.told.empty());
  runner->StopWorkers();
}

// A newly signed example.org as its nameservers serve it, signed now.
struct SignedApex {
  using Rdatas = std::vector<std::vector<uint8_t>>;
  testing::ZoneSigner signer{"example.org."};
  // The members are initialised in this order: the keys come from the signer, and the window below
  // is worked out from the current time.
  testing::TestKey ksk = signer.NewKey(true);
  testing::TestKey zsk = signer.NewKey(false);
  uint32_t now = static_cast<uint32_t>(::time(nullptr));
  // Starts an hour in the past and ends a day ahead, so the signatures hold for the length of a
  // test without depending on the exact second.
  testing::SignWindow window{now - 3600, now + 86400};

  // Signs the three sets with the key given as by, which lets a case serve sets signed by the
  // wrong key. An empty CDS or CDNSKEY set gives an answer without records.
  dns::ServerResponses Responses(const testing::TestKey& by, const Rdatas& cds,
                                 const Rdatas& cdnskey, Rdatas dnskey = {}) const {
    // An empty argument stands for both keys of the zone, so this helper cannot serve an empty
    // DNSKEY set.
    if (dnskey.empty()) dnskey = {ksk.rdata, zsk.rdata};
    const auto answer = [&](uint16_t type, const Rdatas& set) {
      Rdatas sigs;
      // A signature covers a set of records, so an empty set gets none.
      if (!set.empty()) sigs.push_back(signer.Sign(by, type, set, window));
      return signer.Answer(type, set, sigs);
    };
    return {answer(dns::kTypeDNSKEY, dnskey), answer(dns::kTypeCDS, cds),
            answer(dns::kTypeCDNSKEY, cdnskey)};
  }
  // The KSK asked for, signed by it.
  dns::ServerResponses Responses() const {
    return Responses(ksk, {signer.CDSData(ksk)}, {ksk.rdata});
  }
  resolver::Signal Signal() const {
    // Read back from the answers the servers give, so the signal agrees with them from the start;
    // a case that wants a difference changes its copy.
    const auto sets = dns::ReadApex(Responses(), "example.org.").value();
    return {resolver::Signal::kSecure, sets.CDS, sets.CDNSKEY};
  }
  // The DS that the first update should add, in the form in which the tests compare it with the
  // request.
  model::KeyRecord DS() const { return dns::KeyRecordFromDS(signer.DS(ksk)); }
};

// The name under which the operator of ns1.example.net signals for example.org. The host inside
// the zone has none in the script, because it could only vouch for itself.
const std::string kSignalName = "_dsboot.example.org._signal.ns1.example.net.";

// example.org has no DS: its records do not validate, and the parent proves
// it has none. Its delegation names one host inside and one outside it,
// whose operator signals the zone's records.
void BootstrapCandidate(FakeDNS& d, const SignedApex& a) {
  // The failed fetch and the empty DS answer belong together: a zone that does not validate is
  // considered for bootstrap only when the parent has no DS for it.
  d.fetch_error = "192.0.2.53:53: AD flag not set";
  d.ds = {};
  d.parents = {resolver::ParentServers{
      "org.", {{"a0.org.", "192.0.2.100:53"}, {"b0.org.", "192.0.2.101:53"}}}};
  d.rounds = {{std::vector<dns::DSRecord>{}, std::vector<dns::DSRecord>{}}};
  d.delegation = {"ns1.example.net.", "ns1.example.org."};
  // Two hosts with three addresses between them. Servers are checked by address, which is why the
  // record of a successful bootstrap says servers=3.
  d.host_addresses = {{"ns1.example.org.", {"198.51.100.1:53"}},
                      {"ns1.example.net.", {"198.51.100.2:53", "[2001:db8::2]:53"}}};
  for (const auto* address : {"198.51.100.1:53", "198.51.100.2:53", "[2001:db8::2]:53"}) {
    d.apex[address] = a.Responses();
  }
  d.signals = {{kSignalName, a.Signal()}};
}

TEST_F(GroupRunnerTest, BootstrapBySignalsPushesTheFirstDSSetOnlyWhenEverythingAgrees) {
  const SignedApex a;
  // Raw record data, because the signer works on bytes; the case that uses it needs the request
  // properly signed.
  const std::vector<uint8_t> sentinel_cds = {0, 0, 0, 0, 0};
  const std::vector<uint8_t> sentinel_cdnskey = {0, 0, 3, 0, 0};
  struct Case {
    const char* name;
    std::function<void(FakeDNS&)> change;
    StepReport::Result outcome;
    std::string reason;  // the report's, and the refusal record's
  } cases[] = {
      {"the signals confirm what every address serves", [](FakeDNS&) {}, StepReport::kBootstrapped,
       ""},
      {"one address times out", [](FakeDNS& d) { d.apex.erase("[2001:db8::2]:53"); },
       StepReport::kRefused, "server-failed"},
      {"a lame server serves other CDS",
       [&](FakeDNS& d) {
         // The set is signed by the right key and would pass on its own. It asks for another key
         // than the other two addresses do, and that alone refuses it.
         d.apex["198.51.100.1:53"] = a.Responses(a.ksk, {a.signer.CDSData(a.zsk)}, {a.ksk.rdata});
       },
       StepReport::kRefused, "servers-disagree"},
      {"the parent's servers serve different delegations",
       [](FakeDNS& d) { d.delegation_answers = {std::vector<std::string>{"ns1.example.net."}}; },
       StepReport::kRefused, "servers-disagree"},
      {"no signal", [](FakeDNS& d) { d.signals.clear(); }, StepReport::kRefused, "signal-missing"},
      {"an unsigned signaling zone",
       [&](FakeDNS& d) {
         auto s = a.Signal();
         s.trust = resolver::Signal::kInsecure;
         d.signals[kSignalName] = s;
       },
       StepReport::kRefused, "signal-insecure"},
      {"a signal with another CDNSKEY",
       [&](FakeDNS& d) {
         auto s = a.Signal();
         // Changes the CDNSKEY record and leaves the CDS as it was: a signal has to agree in both
         // sets.
         s.CDNSKEY.front().PublicKey = "AwEAAQ==";
         d.signals[kSignalName] = s;
       },
       StepReport::kRefused, "signal-differs"},
      {"a parent with more addresses than asked speaks through its first ones",
       [](FakeDNS& d) {
         resolver::ParentServers many{"org.", {}};
         for (int i = 0; i < 20; ++i) {
           many.Servers.push_back({"a0.org.", fmt::format("192.0.2.{}:53", 100 + i)});
         }
         d.parents = {many};
         // Holds as many answers as the limit allows, for the first of the 20 servers. More
         // addresses at the parent are no reason to refuse, unlike too many nameservers of the
         // zone in a strict check.
         d.rounds = {std::vector<Result<std::vector<dns::DSRecord>>>(kMaxNameserverAddresses,
                                                                     std::vector<dns::DSRecord>{})};
       },
       StepReport::kBootstrapped, ""},
      {"a parent server serves a DS the resolvers have not seen",
       [](FakeDNS& d) {
         // The resolvers said that there is no DS, but the second parent server has one. The
         // servers' word counts, as a zone with a DS set is no candidate.
         d.rounds = {{std::vector<dns::DSRecord>{}, std::vector{DS(1, "aa")}}};
       },
       StepReport::kRefused, "parent-has-ds"},
      {"every nameserver inside the zone", [](FakeDNS& d) { d.delegation = {"ns1.example.org."}; },
       StepReport::kRefused, "in-domain-only"},
      {"the DNSKEY set is signed by a key no new DS names",
       [&](FakeDNS& d) {
         // The zone signing key signs the three sets while the CDS names the other key. Servers
         // and signal still agree, so the refusal comes from the chain check: the new DS would
         // name no key that signs the DNSKEY set.
         const auto zsk_signed = a.Responses(a.zsk, {a.signer.CDSData(a.ksk)}, {a.ksk.rdata});
         for (auto& [address, r] : d.apex) r = zsk_signed;
         auto s = a.Signal();
         d.signals[kSignalName] = s;
       },
       StepReport::kRefused, "not-self-signed"},
      {"every nameserver inside a zone that publishes no CDS/CDNSKEY",
       [&](FakeDNS& d) {
         d.delegation = {"ns1.example.org."};
         // With no records to act on, the zone is skipped before its nameservers' names are
         // judged; the same delegation with records is refused as in-domain-only.
         for (auto& [address, r] : d.apex) r = a.Responses(a.ksk, {}, {}, {});
       },
       StepReport::kSkipped, "no CDS/CDNSKEY records"},
      {"the zone publishes the removal sentinel",
       [&](FakeDNS& d) {
         for (auto& [address, r] : d.apex)
           r = a.Responses(a.ksk, {sentinel_cds}, {sentinel_cdnskey});
         d.signals.clear();
       },
       StepReport::kSkipped, "no DS at the parent, removal sentinel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns_ = FakeDNS{};
    BootstrapCandidate(dns_, a);
    // Applied to a complete candidate, so a case differs from the successful one by its own change
    // alone.
    c.change(dns_);
    bootstrap_ = Bootstrap::kSignal;
    group_ = std::make_shared<FakeGroup>();
    group_->results = {UpdateResult{}};
    report_ = StepReport{};
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    const auto waits = RunSteps(1);
    EXPECT_EQ(report_.Outcome, c.outcome) << report_.Reason;
    EXPECT_EQ(report_.Reason, c.reason);
    // Also holds for the refused and skipped cases: the report tells that the step was about a
    // bootstrap whatever came of it.
    EXPECT_EQ(report_.Lifecycle, StepReport::kBootstrap);
    if (c.outcome != StepReport::kBootstrapped) {
      EXPECT_TRUE(group_->requests.empty());
      if (c.outcome == StepReport::kRefused) {
        EXPECT_EQ(Count("level=WARN msg=\"refusing bootstrap\" " + P + " reason=" + c.reason), 1);
        // A refused bootstrap is tried again after the retry interval, 2h here.
        EXPECT_EQ(waits, std::vector<Duration>{2h});
      }
      continue;
    }
    ASSERT_EQ(group_->requests.size(), 1u);
    const UpdateRequest& req = group_->requests.front();
    ASSERT_EQ(req.ToAdd.size(), 1u);
    // The request also carries the public key, which a DS does not have. Normalising takes the
    // extra fields away before the comparison, and the next line checks that the key was there.
    EXPECT_EQ(dns::NormKeyRecord(req.ToAdd.front()), a.DS());
    EXPECT_TRUE(req.ToAdd.front().PublicKey.has_value());
    EXPECT_TRUE(req.ToRemove.empty());
    EXPECT_FALSE(req.RemoveAll);
    EXPECT_EQ(Count("level=INFO msg=\"bootstrapping the zone's first DS set\" " + P +
                    " via=signal ds_add=1 servers=3"),
              1);
    // Every address was asked over TCP; the signal only under the host
    // outside the zone.
    EXPECT_EQ(dns_.apex_rounds, 1);
    // The scripted zone has a host inside it and one outside, and one signal name was asked for:
    // the inside host is left out and not just found without a signal.
    EXPECT_EQ(dns_.signal_names, std::vector<std::string>{kSignalName});
  }
}

TEST_F(GroupRunnerTest, AZoneWithADSSetIsNoBootstrapCandidate) {
  const SignedApex a;
  BootstrapCandidate(dns_, a);
  // The one difference from a candidate. With a DS at the parent, records that do not validate are
  // an ordinary failure, so the step logs the fetch error, waits 2h and does not ask the
  // nameservers at all.
  dns_.ds = {DS(1, "aa")};
  bootstrap_ = Bootstrap::kSignal;
  EXPECT_EQ(RunSteps(1), std::vector<Duration>{2h});
  EXPECT_EQ(Count("level=ERROR msg=\"failed to fetch zone keys\" " + P), 1);
  EXPECT_EQ(dns_.apex_rounds, 0);
  EXPECT_TRUE(group_->requests.empty());
}

// The wall clock of the delay tests.
Timestamp g_wall{};
// The function that wall_now_ points to. It returns whatever g_wall holds, so a test moves the
// wall clock by writing that variable.
Timestamp wallNow() { return g_wall; }
Timestamp minutesFrom(const Timestamp& t, int minutes) {
  Timestamp out = t;
  // Widened to 64 bits before the multiplication, so that the minutes cannot overflow an int on
  // their way to seconds.
  out.unix_seconds += int64_t{minutes} * 60;
  return out;
}

TEST_F(GroupRunnerTest, BootstrapAfterDelayCountsChecksAcrossRestartsAndStartsAgainOnChange) {
  // Not const, unlike in the neighbouring tests, because a new key is made from its signer further
  // down.
  SignedApex a;
  BootstrapCandidate(dns_, a);
  dns_.signals.clear();  // nobody signals: only the delay can accept the zone
  bootstrap_ = Bootstrap::kSignalOrDelay;
  bootstrap_delay_ = 1h;
  wall_now_ = &wallNow;
  group_->results = {UpdateResult{}};
  const Timestamp t0{.unix_seconds = 1'800'000'000, .nanos = 0, .offset_seconds = 0};
  // Runs one check at the given minute after t0. The numbers in this test are points in time and
  // not distances: check(40) after check(0) leaves 20 minutes of the 1h delay.
  const auto check = [&](int minute) {
    g_wall = minutesFrom(t0, minute);
    report_ = StepReport{};
    RunSteps(1);
  };
  const auto restart = [&] {
    ASSERT_TRUE(store_->Save());
    // Everything the old store held in memory is gone with it, so the count that the next check
    // continues must have come from the file.
    store_ = std::make_unique<status::Store>((dir_ / "status.json").string());
    store_->Load();
  };

  check(0);
  EXPECT_EQ(report_.Outcome, StepReport::kPending);
  EXPECT_EQ(report_.Reason, "delay-pending");
  EXPECT_EQ(report_.Progress, "1 of 3 checks, 1h0m0s left");
  EXPECT_EQ(Count("level=INFO msg=\"bootstrap delay pending\" " + P +
                  " reason=delay-pending checks=1 checks_left=2 time_left=1h0m0s restarted=false"),
            1);
  restart();
  check(40);
  EXPECT_EQ(report_.Progress, "2 of 3 checks, 20m0s left");
  // A key appears: the view is another one, counted from the start.
  const auto rolled = a.Responses(a.ksk, {a.signer.CDSData(a.ksk)}, {a.ksk.rdata},
                                  {a.ksk.rdata, a.zsk.rdata, a.signer.NewKey(false).rdata});
  // Changed at all three addresses at once, so the servers still agree with each other and the
  // step sees a new view of the zone, not a disagreement.
  for (auto& [address, r] : dns_.apex) r = rolled;
  check(50);
  // Without the new key this would be the third check, with 10 minutes left. The change makes it
  // the first of a new count with the full hour ahead.
  EXPECT_EQ(report_.Progress, "1 of 3 checks, 1h0m0s left");
  EXPECT_EQ(Count("restarted=true"), 1);
  // One server failing starts the count again too.
  auto kept = dns_.apex["198.51.100.1:53"];
  dns_.apex.erase("198.51.100.1:53");
  check(60);
  EXPECT_EQ(report_.Reason, "server-failed");
  // The failed check removes the entry with the count, and the check at minute 70 therefore begins
  // at 1 of 3.
  EXPECT_FALSE(store_->Get("example.org").has_value());
  dns_.apex["198.51.100.1:53"] = kept;
  check(70);
  restart();
  check(100);
  // Counted from minute 70: this is the second check, 30 minutes later, and half of the hour is
  // left.
  EXPECT_EQ(report_.Progress, "2 of 3 checks, 30m0s left");
  EXPECT_TRUE(group_->requests.empty());
  // The third check since minute 70 and 61 minutes after it. Both conditions are met now, the
  // number of checks and the delay, and the zone is accepted.
  check(131);
  EXPECT_EQ(report_.Outcome, StepReport::kBootstrapped);
  ASSERT_EQ(group_->requests.size(), 1u);
  EXPECT_EQ(Count("via=delay"), 1);
  // Done: nothing of the delay is kept.
  const auto st = store_->Get("example.org");
  // An entry for the zone may remain for other reasons; what must be gone is the bootstrap part in
  // it.
  EXPECT_FALSE(st && st->Bootstrap);
}

TEST_F(GroupRunnerTest, ADryRunReportsTheDelaysProgressWithoutRecordingIt) {
  const SignedApex a;
  BootstrapCandidate(dns_, a);
  dns_.signals.clear();
  bootstrap_ = Bootstrap::kSignalOrDelay;
  bootstrap_delay_ = 2h;
  dry_run_ = true;
  RunSteps(1);
  EXPECT_EQ(report_.Outcome, StepReport::kPending);
  // The check just made counts as the first of three, which leaves two. The full 2h remain because
  // they would start with this check.
  EXPECT_EQ(report_.Progress, "would bootstrap after 2 more checks and 2h0m0s");
  EXPECT_FALSE(store_->Get("example.org").has_value());
  // A signal that exists and differs is no reason to wait: it refuses.
  auto s = a.Signal();
  // Leaves the CDNSKEY set in place and empties the other, so the signal exists and yet does not
  // match what the servers publish.
  s.CDS.clear();
  dns_.signals[kSignalName] = s;
  RunSteps(1);
  EXPECT_EQ(report_.Reason, "signal-differs");
  // Nobody can signal for a zone served from inside itself alone; the
  // delay can still accept it.
  dns_.delegation = {"ns1.example.org."};
  RunSteps(1);
  EXPECT_EQ(report_.Outcome, StepReport::kPending);
  bootstrap_ = Bootstrap::kSignal;
  // The same delegation as in the step before. With signals as the sole way to accept a zone there
  // is nothing to wait for, so it is refused instead of pending.
  RunSteps(1);
  EXPECT_EQ(report_.Reason, "in-domain-only");
}

dns::ServerKeys SentinelKeys() {
  dns::ServerKeys out;
  dns::DSRecord cds;
  cds.Hdr = {.Name = "example.org.", .Type = dns::kTypeCDS};
  // The algorithm, tag and digest type are not set here and keep the defaults of the record, as
  // does the algorithm of the key below.
  cds.Digest = "00";
  dns::CDNSKEYRecord key;
  key.Hdr.Name = "example.org.";
  key.Protocol = 3;
  key.PublicKey = "AA==";
  out.CDS = {cds};
  out.CDNSKEY = {key};
  return out;
}

TEST_F(GroupRunnerTest, RemovalOnRequestRemovesEveryDSOnceEveryServerServesTheRequest) {
  const Timestamp last{.unix_seconds = 1'800'000'000, .nanos = 0, .offset_seconds = 0};
  struct Case {
    const char* name;
    std::function<void()> change;
    StepReport::Result outcome;
    std::string reason;
  } cases[] = {
      {"every server serves the request", [] {}, StepReport::kRemoved, ""},
      {"a sentinel beside a key", [this] { dns_.removal = resolver::RemovalRequest::kInvalid; },
       StepReport::kRefused, "sentinel-with-keys"},
      {"one server still serves a key",
       [this] {
         // The first server asks for removal and the second asks for a key. One that does not
         // agree is enough to keep the DS set.
         dns_.served[1] = Served({{"AAAA", "beef"}});
       },
       StepReport::kRefused, "servers-disagree"},
      {"one server does not answer", [this] { dns_.served[1] = Fail("i/o timeout"); },
       StepReport::kRefused, "server-failed"},
      {"the request is signed before the last change",
       [&, this] {
         guard_replay_ = true;
         // Ten minutes before the inception stored with the last change, so the request counts as
         // older than what was already acted on.
         dns_.inception = last.unix_seconds - 600;
         status::ZoneState st;
         st.Group = "main";
         st.Plugin = "fake";
         st.LastInception = last;
         // The entry has no operation in progress. It is there for the stored inception, and the
         // step has to go on to DNS and not to a continuation.
         store_->Set("example.org", st);
       },
       StepReport::kRefused, "replayed"},
      {"the DS set is gone already", [this] { dns_.ds.clear(); }, StepReport::kSkipped,
       "no DS at the parent, removal sentinel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns_ = FakeDNS{};
    dns_.sentinel = true;
    dns_.removal = resolver::RemovalRequest::kRemove;
    dns_.ds = {DS(1, "aa"), DS(2, "bb")};
    dns_.nameservers = {NS(1), NS(2)};
    dns_.served = {SentinelKeys(), SentinelKeys()};
    allow_delete_ = true;
    guard_replay_ = false;
    store_->Clear("example.org");
    group_ = std::make_shared<FakeGroup>();
    group_->results = {UpdateResult{}};
    hooks_.events.clear();
    hook_ = {&hooks_, {"/bin/true"}};
    report_ = StepReport{};
    // Comes after the store and the options were put back, so an entry or a flag that the case
    // sets is still there when the step runs.
    c.change();
    RunSteps(1);
    EXPECT_EQ(report_.Outcome, c.outcome) << report_.Reason;
    EXPECT_EQ(report_.Reason, c.reason);
    EXPECT_EQ(report_.Lifecycle, StepReport::kRemoval);
    if (c.outcome == StepReport::kRefused) {
      EXPECT_EQ(Count("level=WARN msg=\"refusing DNSSEC removal\" " + P + " reason=" + c.reason),
                1);
    }
    if (c.outcome != StepReport::kRemoved) {
      EXPECT_TRUE(group_->requests.empty());
      continue;
    }
    ASSERT_EQ(group_->requests.size(), 1u);
    const UpdateRequest& req = group_->requests.front();
    // The flag is set and the two DS records are listed as well, so a plugin can work from either.
    EXPECT_TRUE(req.RemoveAll);
    EXPECT_TRUE(req.ToAdd.empty());
    EXPECT_EQ(req.ToRemove.size(), 2u);
    std::vector<std::string> events;
    for (const auto& e : hooks_.events) events.push_back(e.Event);
    // A removal ends with an event of its own, removed, where another change would end with
    // finished.
    EXPECT_EQ(events, (std::vector<std::string>{"submitted", "removed"}));
  }
}

TEST_F(GroupRunnerTest, TheSentinelIsOnlyWarnedAboutWhereRemovalIsNotAllowed) {
  dns_.sentinel = true;
  dns_.removal = resolver::RemovalRequest::kRemove;
  dns_.ds = {DS(1, "aa")};
  // allow_delete_ keeps its default of false. The request is valid and the parent has a DS, so the
  // missing permission is what leaves it at a warning.
  RunSteps(1);
  EXPECT_EQ(Count("DNSSEC removal requested - not supported, skipping"), 1);
  EXPECT_TRUE(group_->requests.empty());
}

TEST_F(GroupRunnerTest, ReplayGuardRefusesRecordsSignedBeforeTheLastChange) {
  guard_replay_ = true;
  const int64_t t = 1'800'000'000;
  dns_.keys = {Desired(2, "beef")};
  dns_.ds = {DS(1, "aa")};
  // The update goes through because nothing is stored for the zone yet, and this inception becomes
  // the mark for later records.
  dns_.inception = t;
  group_->results = {UpdateResult{}};
  RunSteps(1);
  ASSERT_EQ(group_->requests.size(), 1u);
  auto st = store_->Get("example.org");
  ASSERT_TRUE(st.has_value());
  // An entry that is not in progress stays in the store for its inception. Without a guard against
  // replay a finished update leaves none.
  EXPECT_FALSE(st->InProgress);
  ASSERT_TRUE(st->LastInception.has_value());
  EXPECT_EQ(st->LastInception->unix_seconds, t);

  // Older records, still validly signed, asking for another key.
  dns_.keys = {Desired(3, "cafe")};
  // Below the stored mark by 100 seconds. The change is refused before the plugin is called, which
  // the unchanged number of requests shows.
  dns_.inception = t - 100;
  RunSteps(1);
  EXPECT_EQ(report_.Outcome, StepReport::kRefused);
  EXPECT_EQ(report_.Reason, "replayed");
  EXPECT_EQ(group_->requests.size(), 1u);
  EXPECT_EQ(Count("level=WARN msg=\"refusing DS update\" " + P + " reason=replayed"), 1);

  // The same key is asked for as in the refused step. Only the newer inception lets it through,
  // and the stored mark then moves on to it.
  dns_.inception = t + 100;
  RunSteps(1);
  EXPECT_EQ(group_->requests.size(), 2u);
  EXPECT_EQ(store_->Get("example.org")->LastInception->unix_seconds, t + 100);
}

}  // namespace
}  // namespace keyferry::zone
