/*
 * Drives a Registry, which turns the StepReports of zone checks into a state per zone and counts
 * per group, and checks the JSON written from its zone views. Writes go in by zone index through
 * Record and MarkInProgress, or by group name through Confirmed; reads come out by zone name
 * through Find, in pages through List and as totals through figures. The tests pass in every time
 * themselves, so ages and dates are exact. Several tests feed one zone a series of reports, where
 * a result depends on the reports before it.
 */
#include "core/observe/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/observe/server.h"

using namespace std::chrono_literals;

namespace keyferry::observe {
namespace {

using zone::StepReport;

// This is 2023-11-14T22:13:20Z, the date the JSON test expects. The fixture gives it to the
// registry as the start of the run, from which unchecked zones age.
const WallTime kStart = WallTime(std::chrono::seconds(1700000000));

// Lifecycle and Progress keep their defaults here; a test that needs them sets them on the
// returned report.
StepReport Report(StepReport::Result r, std::string reason = "",
                  StepReport::Cause why = StepReport::kNoCause,
                  StepReport::Call call = StepReport::kNotCalled, uint32_t added = 0,
                  uint32_t removed = 0) {
  StepReport rep;
  rep.Outcome = r;
  rep.Reason = std::move(reason);
  rep.Why = why;
  rep.Plugin = call;
  rep.Added = added;
  rep.Removed = removed;
  return rep;
}

// Record takes a zone's position in the list below: 0 is c.example and 1 is a.example, both in
// main; 2 is b.example and 3 is d.example, both in ovh. The number beside each name is the index
// of its group in the first list.
class RegistryTest : public ::testing::Test {
 protected:
  // Names out of order, over two groups.
  RegistryTest()
      : names_{"c.example", "a.example", "b.example", "d.example"},
        registry_({{"main", "rfc2136"}, {"ovh", "ovh-v1"}},
                  {{&names_[0], 0}, {&names_[1], 0}, {&names_[2], 1}, {&names_[3], 1}}, kStart) {}

  // Must stay declared before registry_: members are initialised in the order of their
  // declaration, and the registry is built from the addresses of these strings. As the vector is
  // const, it can't reallocate and move them.
  const std::vector<std::string> names_;
  Registry registry_;
};

// The cases all go to zone 0 in turn, so Record must also take the zone out of the state that the
// previous case left, or the group's counts would add up to more than its two zones. A kSkipped
// result has no state of its own: its cause decides, kNoKeys giving kNoCDS and kSentinel giving
// the state of that name.
TEST_F(RegistryTest, EachReportMapsToTheZonesStateAndTheGroupsCountsMove) {
  struct Case {
    const char* name;
    StepReport report;
    ZoneState state;
  } cases[] = {
      {"aligned", Report(StepReport::kAligned), ZoneState::kAligned},
      {"updated", Report(StepReport::kUpdated), ZoneState::kAligned},
      {"in progress", Report(StepReport::kInProgress), ZoneState::kInProgress},
      {"would update", Report(StepReport::kWouldUpdate), ZoneState::kMisaligned},
      {"refused", Report(StepReport::kRefused, "x", StepReport::kChain), ZoneState::kRefused},
      {"failed", Report(StepReport::kFailed, "boom"), ZoneState::kFailing},
      {"no CDS", Report(StepReport::kSkipped, "", StepReport::kNoKeys), ZoneState::kNoCDS},
      {"sentinel", Report(StepReport::kSkipped, "", StepReport::kSentinel), ZoneState::kSentinel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry_.Record(0, c.report, kStart + 1s, 1h);
    const auto z = registry_.Find("c.example");
    ASSERT_TRUE(z);
    EXPECT_EQ(z->state, c.state);
    EXPECT_EQ(z->last_result, c.report.Outcome);
    const auto f = registry_.figures(kStart + 1s);
    // The other zone of the group stays unchecked; the zone is counted once.
    auto want = std::array<uint64_t, kZoneStates>{};
    want[size_t(ZoneState::kUnchecked)] = 1;
    ++want[size_t(c.state)];
    EXPECT_EQ(f.groups[0].zones, want);
    EXPECT_EQ(f.groups[1].zones[size_t(ZoneState::kUnchecked)], 2u);
  }
}

// since moves when the state changes, not at each check: failures at 10s and 20s leave it at 10s,
// while last_check, next_check and reason follow the latest report. Before the first check it is
// the start of the run, and the optional fields are empty.
TEST_F(RegistryTest, AZoneShowsItsLastCheckNextCheckReasonAndSince) {
  auto z = registry_.Find("a.example");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->zone, "a.example");
  EXPECT_EQ(z->group, "main");
  EXPECT_EQ(z->plugin, "rfc2136");
  EXPECT_EQ(z->state, ZoneState::kUnchecked);
  EXPECT_EQ(z->since, kStart);
  EXPECT_FALSE(z->last_result);
  EXPECT_FALSE(z->last_check);
  EXPECT_FALSE(z->next_check);

  registry_.Record(1, Report(StepReport::kFailed, "querying CDNSKEY: timeout"), kStart + 10s, 5min);
  registry_.Record(1, Report(StepReport::kFailed, "querying CDS: timeout"), kStart + 20s, 5min);
  z = registry_.Find("a.example");
  EXPECT_EQ(z->state, ZoneState::kFailing);
  EXPECT_EQ(z->since, kStart + 10s);  // failing since the first failure
  EXPECT_EQ(z->last_check, kStart + 20s);
  // The last argument of Record is a delay counted from the time of that check, here 20s into the
  // run.
  EXPECT_EQ(z->next_check, kStart + 20s + 5min);
  EXPECT_EQ(z->reason, "querying CDS: timeout");
  registry_.Record(1, Report(StepReport::kAligned), kStart + 30s, 12h);
  z = registry_.Find("a.example");
  EXPECT_EQ(z->reason, "");
  EXPECT_EQ(z->since, kStart + 30s);
  EXPECT_FALSE(registry_.Find("e.example"));
  // A mere prefix of a known name must not match, though it sorts right beside a.example.
  EXPECT_FALSE(registry_.Find("a.exampl"));
}

// The steps form one sequence and can't be reordered. The same failed call leaves the flag set
// while an operation is open and unset once kDone has ended it, so a failure keeps the flag as it
// finds it. This makes in_progress separate from the state, which a failure does change.
TEST_F(RegistryTest, AnOperationInProgressLastsUntilAStepEndsIt) {
  struct Case {
    const char* name;
    StepReport report;
    bool in_progress;
  } steps[] = {
      {"started",
       Report(StepReport::kInProgress, "", StepReport::kNoCause, StepReport::kStillInProgress, 1,
              0),
       true},
      {"a failed continuation leaves it",
       Report(StepReport::kFailed, "registrar down", StepReport::kNoCause, StepReport::kCallFailed),
       true},
      {"done", Report(StepReport::kUpdated, "", StepReport::kNoCause, StepReport::kDone), false},
      {"a failed fresh change starts none",
       Report(StepReport::kFailed, "registrar down", StepReport::kNoCause, StepReport::kCallFailed),
       false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    registry_.Record(2, s.report, kStart, 1h);
    EXPECT_EQ(registry_.Find("b.example")->in_progress, s.in_progress);
  }
  // One from an earlier run, kept by a DNS failure.
  registry_.MarkInProgress(3);
  EXPECT_TRUE(registry_.Find("d.example")->in_progress);
  registry_.Record(3,
                   Report(StepReport::kFailed, "x", StepReport::kNoCause, StepReport::kCallFailed),
                   kStart, 1h);
  EXPECT_TRUE(registry_.Find("d.example")->in_progress);
}

// The listing starts strictly after the given name, which need not be a zone, and runs across both
// groups. next is the last name on the page and is set only when more zones follow: a limit of 4
// over four zones fills the page but gives no next, which spares the caller an empty last page.
// Passing next back as after continues the listing, as the "b.example" case does.
TEST_F(RegistryTest, ListingGoesInNameOrderPageByPage) {
  struct Case {
    std::string after;
    size_t limit;
    std::vector<std::string> zones;
    std::optional<std::string> next;
  } cases[] = {
      {"", 10, {"a.example", "b.example", "c.example", "d.example"}, std::nullopt},
      {"", 4, {"a.example", "b.example", "c.example", "d.example"}, std::nullopt},
      {"", 2, {"a.example", "b.example"}, "b.example"},
      {"b.example", 2, {"c.example", "d.example"}, std::nullopt},
      {"b", 1, {"b.example"}, "b.example"},  // after a name no zone has
      {"d.example", 5, {}, std::nullopt},
      {"zzz", 5, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after + "/" + std::to_string(c.limit));
    const auto page = registry_.List(c.after, c.limit);
    std::vector<std::string> got;
    for (const auto& z : page.zones) got.push_back(z.zone);
    EXPECT_EQ(got, c.zones);
    EXPECT_EQ(page.next, c.next);
  }
}

// Reports go to three zones and leave d.example unchecked, so the figures can be told apart by
// zone, by group and by check.
TEST_F(RegistryTest, FiguresCountChecksUpdatesRecordsRefusalsAndAges) {
  registry_.Record(0,
                   Report(StepReport::kUpdated, "", StepReport::kNoCause, StepReport::kDone, 2, 1),
                   kStart + 1s, 12h);
  registry_.Record(
      1,
      Report(StepReport::kInProgress, "", StepReport::kNoCause, StepReport::kStillInProgress, 1, 0),
      kStart + 2s, 1h);
  registry_.Record(
      1, Report(StepReport::kFailed, "down", StepReport::kNoCause, StepReport::kCallFailed),
      kStart + 3s, 5min);
  const StepReport::Cause causes[] = {StepReport::kChain,
                                      StepReport::kNameserversFailed,
                                      StepReport::kNameserversDisagree,
                                      StepReport::kResolverDiffers,
                                      StepReport::kTooManyAddresses,
                                      StepReport::kChain};
  for (const auto why : causes) {
    registry_.Record(2, Report(StepReport::kRefused, "r", why), kStart + 4s, 5min);
  }
  const auto f = registry_.figures(kStart + 64s);
  ASSERT_EQ(f.groups.size(), 2u);
  const auto& main = f.groups[0];
  EXPECT_EQ(main.name, "main");
  EXPECT_EQ(main.checks[StepReport::kUpdated], 1u);
  EXPECT_EQ(main.checks[StepReport::kInProgress], 1u);
  EXPECT_EQ(main.checks[StepReport::kFailed], 1u);
  EXPECT_EQ(main.updates, (std::array<uint64_t, 3>{1, 1, 1}));
  // 2 from the finished update and 1 from the change still in progress: records count when the
  // plugin takes the change, and the later failed call doesn't take them back.
  EXPECT_EQ(main.ds_added, 3u);
  EXPECT_EQ(main.ds_removed, 1u);
  // An age is the time passed to figures minus the zone's since: 64s - 1s here, and 64s - 3s for
  // a.example, which left kInProgress when it failed.
  EXPECT_EQ(main.oldest[size_t(ZoneState::kAligned)], 63s);
  EXPECT_EQ(main.oldest[size_t(ZoneState::kFailing)], 61s);
  EXPECT_EQ(main.oldest[size_t(ZoneState::kInProgress)], 0s);  // none is
  const auto& ovh = f.groups[1];
  // Six checks but one refused zone: b.example counts once in its state however often it is
  // refused. Its age runs from 4s, giving the 60s below.
  EXPECT_EQ(ovh.checks[StepReport::kRefused], 6u);
  EXPECT_EQ(ovh.zones[size_t(ZoneState::kRefused)], 1u);
  EXPECT_EQ(ovh.zones[size_t(ZoneState::kUnchecked)], 1u);
  EXPECT_EQ(ovh.oldest[size_t(ZoneState::kUnchecked)], 64s);  // since the run started
  EXPECT_EQ(ovh.oldest[size_t(ZoneState::kRefused)], 60s);
  // kChain, at index 0, was reported twice and the other causes once, which accounts for the six
  // refusals. This array covers the whole run, not one group.
  EXPECT_EQ(f.refusals, (std::array<uint64_t, 5>{2, 1, 1, 1, 1}));
}

// The counts depend on Lifecycle together with the result: the same kRefused counts as a
// bootstrap, as a removal or, on a rollover, as neither.
TEST_F(RegistryTest, BootstrapsAndRemovalsCountByResultAndAPendingZoneShowsItsProgress) {
  const auto lifecycle = [](StepReport::Path path, StepReport::Result r,
                            StepReport::Call call = StepReport::kNotCalled) {
    StepReport rep = Report(r, "", StepReport::kNoCause, call);
    rep.Lifecycle = path;
    return rep;
  };
  const StepReport steps[] = {
      lifecycle(StepReport::kBootstrap, StepReport::kBootstrapped, StepReport::kDone),
      lifecycle(StepReport::kBootstrap, StepReport::kInProgress, StepReport::kStillInProgress),
      lifecycle(StepReport::kBootstrap, StepReport::kRefused),
      lifecycle(StepReport::kBootstrap, StepReport::kFailed, StepReport::kCallFailed),
      lifecycle(StepReport::kBootstrap, StepReport::kWouldUpdate),  // a dry run: not counted
      lifecycle(StepReport::kBootstrap, StepReport::kSkipped),      // nothing to act on
      lifecycle(StepReport::kRemoval, StepReport::kRemoved, StepReport::kDone),
      lifecycle(StepReport::kRemoval, StepReport::kRefused),
      lifecycle(StepReport::kRemoval, StepReport::kRefused),
      lifecycle(StepReport::kRollover, StepReport::kRefused),  // neither
  };
  for (const auto& r : steps) registry_.Record(0, r, kStart + 1s, 1h);
  StepReport pending = lifecycle(StepReport::kBootstrap, StepReport::kPending);
  pending.Reason = "delay-pending";
  pending.Progress = "1 of 3 checks, 71h59m0s left";
  registry_.Record(0, pending, kStart + 2s, 12h);
  const auto f = registry_.figures(kStart + 3s);
  // In the order bootstrapped, refused, pending, failed. The first is 2 because a bootstrap still
  // in progress counts along with the finished one; the dry run and the skipped step add nothing.
  EXPECT_EQ(f.groups[0].bootstraps, (std::array<uint64_t, 4>{2, 1, 1, 1}));
  // One removed, two refused, none failed.
  EXPECT_EQ(f.groups[0].removals, (std::array<uint64_t, 3>{1, 2, 0}));
  const auto z = registry_.Find("c.example");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->state, ZoneState::kPending);
  EXPECT_EQ(z->reason, "delay-pending");
  EXPECT_EQ(z->progress, "1 of 3 checks, 71h59m0s left");
  // Progress lasts only as long as the reports carry it: this one has none, so the earlier text
  // must not linger.
  registry_.Record(0, Report(StepReport::kAligned), kStart + 4s, 12h);
  EXPECT_EQ(registry_.Find("c.example")->progress, "");
}

// Groups are found by name, and a confirmation for an unknown one is dropped without adding a
// group. The result slots are published, then timed out. A timeout adds to neither the buckets nor
// the total, so main's 1h and ovh's 10min appear in no duration figure.
TEST_F(RegistryTest, ConfirmationsCountByGroupAndResultWithThePublishedOnesTimes) {
  const struct {
    const char* group;
    bool published;
    Duration took;
  } told[] = {
      {"main", true, 50ms},                          // le 0.1
      {"main", true, 100ms},                         // le 0.1: the bound itself
      {"main", true, 101ms},                         // le 0.25
      {"main", true, 2h},                            // above every bound
      {"main", false, 1h},                           // counted, not timed
      {"ovh", false, 10min}, {"nowhere", true, 1s},  // not a group of the run
  };
  for (const auto& t : told) registry_.Confirmed(t.group, {t.published, t.took});
  const auto f = registry_.figures(kStart);
  const auto& main = f.groups[0];
  EXPECT_EQ(main.confirmations, (std::array<uint64_t, 2>{4, 1}));
  std::array<uint64_t, kConfirmationBuckets.size() + 1> buckets{};
  // The buckets hold 4 entries for main's 5 confirmations, each in its own slot without summing.
  buckets[0] = 2;
  buckets[1] = 1;
  buckets.back() = 1;
  EXPECT_EQ(main.confirmation_buckets, buckets);
  EXPECT_EQ(main.confirmation_total, 50ms + 100ms + 101ms + 2h);
  const auto& ovh = f.groups[1];
  EXPECT_EQ(ovh.confirmations, (std::array<uint64_t, 2>{0, 1}));
  EXPECT_EQ(ovh.confirmation_buckets, (std::array<uint64_t, kConfirmationBuckets.size() + 1>{}));
  EXPECT_EQ(ovh.confirmation_total, 0s);
}

// Each zone has its own writing thread, but two zones share a group, so their threads compete for
// the same counters while the reader goes through all three read paths.
TEST_F(RegistryTest, StepsOnManyThreadsWhileScrapesReadKeepEveryCount) {
  constexpr int kSteps = 2000;
  std::vector<std::thread> steps;
  std::atomic<bool> done{false};
  // The values read during the run can't be predicted and are thrown away; the loop is there to
  // overlap with the writes.
  std::thread reader([&] {
    while (!done) {
      (void)registry_.figures(kStart);
      (void)registry_.List("", 10);
      (void)registry_.Find("c.example");
    }
  });
  for (uint32_t zone = 0; zone < 4; ++zone) {
    // zone is captured by value because the loop goes on changing it while the thread runs.
    steps.emplace_back([this, zone] {
      for (int i = 0; i < kSteps; ++i) {
        registry_.Record(zone,
                         Report(i % 2 ? StepReport::kAligned : StepReport::kFailed,
                                i % 2 ? "" : "a reason long enough to be allocated"),
                         kStart, 1s);
      }
    });
  }
  // And each group's confirmations from a thread of their own.
  for (const std::string group : {"main", "ovh"}) {
    // group is copied into the thread: the loop's string is destroyed at the end of each pass, and
    // a reference to it would dangle.
    steps.emplace_back([this, group] {
      for (int i = 0; i < kSteps; ++i) registry_.Confirmed(group, {i % 2 == 0, 1s});
    });
  }
  // The order matters: joining the writers before setting done keeps the reader running through
  // all of their writes, and joining the reader before setting done would wait forever.
  for (auto& t : steps) t.join();
  done = true;
  reader.join();
  const auto f = registry_.figures(kStart);
  for (const auto& g : f.groups) {
    // kSteps is even, so the last i is 1999, an odd number, and each zone ends aligned. An odd
    // kSteps would end on a failure and break this check, and the halves below would no longer be
    // exact.
    EXPECT_EQ(g.zones[size_t(ZoneState::kAligned)], 2u);
    EXPECT_EQ(g.checks[StepReport::kAligned] + g.checks[StepReport::kFailed], 2u * kSteps);
    EXPECT_EQ(g.confirmations, (std::array<uint64_t, 2>{kSteps / 2, kSteps / 2}));
    EXPECT_EQ(g.confirmation_total, (kSteps / 2) * 1s);
  }
}

TEST(ZoneJSON, WritesEveryFieldWithTimesInUTC) {
  Registry::ZoneView z;
  z.zone = "a.example";
  z.group = "main";
  z.plugin = "rfc2136";
  z.state = ZoneState::kFailing;
  z.since = kStart;
  z.last_result = StepReport::kFailed;
  z.reason = "querying CDS: \"x\" <y>";
  z.last_check = kStart + 1500ms;
  z.next_check = kStart + 301s;
  z.in_progress = true;
  // Fractions of a second appear only where there are some: 1500ms after the start gives 21.5Z,
  // and 301s gives 22:18:21Z. The angle brackets come out as six-character escapes, which the raw
  // string holds literally.
  EXPECT_EQ(ZoneJSON(z),
            R"({"zone":"a.example","group":"main","plugin":"rfc2136","state":"failing",)"
            R"("since":"2023-11-14T22:13:20Z","last_check":"2023-11-14T22:13:21.5Z",)"
            R"("last_result":"failed","reason":"querying CDS: \"x\" \u003cy\u003e",)"
            R"("next_check":"2023-11-14T22:18:21Z","in_progress":true})");
  Registry::ZoneView fresh;
  fresh.zone = "b.example";
  fresh.since = kStart;
  // A zone without a check keeps the same keys, with null for the unset times and result and an
  // empty string for the reason. The default state is unchecked.
  EXPECT_EQ(PageJSON({{fresh}, std::string("b.example")}),
            R"({"zones":[{"zone":"b.example","group":"","plugin":"","state":"unchecked",)"
            R"("since":"2023-11-14T22:13:20Z","last_check":null,"last_result":null,"reason":"",)"
            R"("next_check":null,"in_progress":false}],"next":"b.example"})");
  EXPECT_EQ(PageJSON({}), R"({"zones":[],"next":null})");
  // A zone waiting out its bootstrap delay says where it stands.
  Registry::ZoneView pending = fresh;
  // The progress text goes out under the key "bootstrap", which the views above, with no progress,
  // leave out altogether.
  pending.state = ZoneState::kPending;
  pending.reason = "delay-pending";
  pending.progress = "2 of 3 checks, 20m0s left";
  EXPECT_EQ(ZoneJSON(pending),
            R"({"zone":"b.example","group":"","plugin":"","state":"bootstrap_pending",)"
            R"("since":"2023-11-14T22:13:20Z","last_check":null,"last_result":null,)"
            R"("reason":"delay-pending","next_check":null,"in_progress":false,)"
            R"("bootstrap":"2 of 3 checks, 20m0s left"})");
}

}  // namespace
}  // namespace keyferry::observe
