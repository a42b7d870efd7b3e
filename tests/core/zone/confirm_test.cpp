/*
 * Drives one publication confirmation at a time on an io_context that the tests turn by hand, with
 * time taken from a fake clock and DNS answers from a scripted fake. A test first scripts the
 * parent's servers and the rounds of DS answers; Start then spawns the coroutine and runs its
 * first round, and Advance moves the clock and polls the loop for the next one. The outcome
 * reaches out_ through the completion handler while log records gather in lines_, so the result,
 * the exact record and the number of queries can be checked together.
 */
#include "core/zone/confirm.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <mutex>

#include "core/zone/decide.h"
#include "core/zone/fake_zone_dns.h"
#include "support/fake_clock.h"
#include "support/key_records.h"

using namespace std::chrono_literals;

namespace keyferry::zone {
namespace {

using testing::Desired;
using testing::DS;

using Answers = std::vector<Result<std::vector<dns::DSRecord>>>;

// Has to match the names that Start gives to the ZoneLogger, since the expected records are
// compared as whole strings.
const std::string P = "group=main zone=example.org";

resolver::Nameserver NS(int n) {
  return {fmt::format("ns{}.org.", n), fmt::format("192.0.2.{}:53", n)};
}

resolver::ParentServers Parent(int servers) {
  resolver::ParentServers p{"org.", {}};
  for (int i = 1; i <= servers; ++i) p.Servers.push_back(NS(i));
  return p;
}

const std::vector<dns::DSRecord> kOld = {DS(1, "abcd")};
const std::vector<dns::DSRecord> kNew = {DS(1, "abcd"), DS(2, "beef")};

// One confirmation on a loop the test turns itself: poll() runs what is
// ready and returns, so rounds happen when the fake clock says, and each
// round's DNS (the fake's) completes at once.
class ConfirmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::Install(logging::Logger(logging::Level::kDebug, [this](std::string_view l) {
      std::lock_guard lock(mu_);
      // Drops the last character, the record's line end, so that the expected strings can be
      // written without one.
      lines_.emplace_back(l.substr(0, l.size() - 1));
    }));
  }
  void TearDown() override {
    // The sink installed by SetUp points into this fixture, so it has to be replaced before the
    // fixture goes.
    logging::Install(logging::Logger(logging::Level::kInfo, logging::StdoutSink()));
  }

  // Starts the confirmation of the change that finished now, expecting kNew
  // unless told otherwise, and runs its first round.
  void Start(Duration timeout,
             std::optional<std::vector<model::KeyRecord>> expected = ExpectedNew()) {
    ConfirmRequest req{"example.org", std::move(expected), clock_.Now(), timeout};
    asio::co_spawn(io_,
                   ConfirmPublication(ctx_, dns_, clock_,
                                      logging::ZoneLogger("main", "example.org"), std::move(req)),
                   [this](const std::exception_ptr& e, std::optional<ConfirmOutcome> o) {
                     // An exception thrown in a completion handler leaves through poll(), so a
                     // confirmation that throws fails the test that turned the loop.
                     if (e) std::rethrow_exception(e);
                     out_ = o;
                   });
    io_.restart();  // after the last confirmation, which left the loop out of work
    io_.poll();
  }
  void Advance(Duration d) {
    clock_.Advance(d);
    io_.poll();
  }
  static std::vector<model::KeyRecord> ExpectedNew() {
    // The digests are upper case here and lower case in kNew, so a published verdict also shows
    // that the comparison ignores letter case.
    return {Desired(1, "ABCD", false), Desired(2, "BEEF", false)};
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  Context ctx_ = Context::WithCancel(Context::Background());
  FakeClock clock_;
  FakeDNS dns_;
  // Declared after the context, the clock and the fake DNS, and so destroyed before them: a
  // confirmation still suspended when a test ends goes while they exist.
  asio::io_context io_;
  // Set when the confirmation ended: its outcome, nothing when cancelled.
  std::optional<std::optional<ConfirmOutcome>> out_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ConfirmTest, PublishedAtOnce) {
  dns_.parents = {Parent(2)};
  dns_.rounds = {{kNew, kNew}};
  Start(1h);
  ASSERT_TRUE(out_.has_value());
  ASSERT_TRUE(out_->has_value());
  EXPECT_TRUE((*out_)->Published);
  EXPECT_EQ((*out_)->Took, 0s);
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"level=INFO msg=\"DS set published at every parent server\" " +
                                     P + " servers=2 took=0s"});
  EXPECT_EQ(dns_.parent_zone_asked, "example.org");
  EXPECT_EQ(dns_.parent_limit, std::optional<size_t>(kMaxNameserverAddresses));
  EXPECT_EQ(dns_.ds_zone_asked, "example.org");
  EXPECT_EQ(dns_.ds_servers_asked, Parent(2).Servers);
  EXPECT_EQ(dns_.fetches, 0);  // the set was given
}

TEST_F(ConfirmTest, PublishedAfterSomeRoundsWithTheTimeItTook) {
  dns_.parents = {Parent(2)};
  // By the second round each server has served the new set once, but not both in the same round.
  // The confirmation has to go on to the third, which shows that a round is judged by its own
  // answers.
  dns_.rounds = {{kOld, kNew}, {kNew, kOld}, {kNew, kNew}};
  Start(1h);
  EXPECT_EQ(dns_.ds_rounds, 1);
  Advance(100ms);
  EXPECT_EQ(dns_.ds_rounds, 2);
  EXPECT_FALSE(out_.has_value());
  Advance(200ms);
  EXPECT_EQ(dns_.ds_rounds, 3);
  EXPECT_EQ(dns_.parent_lookups, 1);  // found once, asked three times
  ASSERT_TRUE(out_.has_value() && out_->has_value());
  EXPECT_TRUE((*out_)->Published);
  EXPECT_EQ((*out_)->Took, 300ms);
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"level=INFO msg=\"DS set published at every parent server\" " +
                                     P + " servers=2 took=300ms"});
}

TEST_F(ConfirmTest, RoundsBackOffFromATenthOfASecondToTenSecondsUntilTheTimeout) {
  dns_.parents = {Parent(3)};
  // A single scripted round stays for later calls, so ns2 keeps lagging and ns3 keeps failing
  // until the timeout.
  dns_.rounds = {{kNew, kOld, Fail("read tcp 192.0.2.3:53: i/o timeout")}};
  Start(30s);
  // Each wait, then the last one cut short by the timeout.
  const Duration waits[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 10s, 7300ms};
  int rounds = 1;
  for (const Duration w : waits) {
    SCOPED_TRACE(FormatDuration(w));
    // Stops one nanosecond short of the wait, where no new round may have run; the nanosecond
    // after it must bring exactly one.
    Advance(w - 1ns);
    EXPECT_EQ(dns_.ds_rounds, rounds);
    Advance(1ns);
    EXPECT_EQ(dns_.ds_rounds, ++rounds);
  }
  ASSERT_TRUE(out_.has_value() && out_->has_value());
  EXPECT_FALSE((*out_)->Published);
  EXPECT_EQ((*out_)->Took, 30s);
  // ns1 is missing from the record because it serves the expected set. A lagging server is shown
  // with the DS set it gave, a failing one with its error.
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "level=WARN msg=\"DS set not published at every parent server\" " + P +
                         " timeout=30s lagging=\"ns2.org.@192.0.2.2:53: DS "
                         "1/ECDSAP256SHA256/SHA256/abcd; ns3.org.@192.0.2.3:53: read tcp "
                         "192.0.2.3:53: i/o timeout\""});
  Advance(1h);
  EXPECT_EQ(dns_.ds_rounds, rounds);  // nothing after the end
}

TEST_F(ConfirmTest, WhatARoundCouldNotFindIsRetriedAndTheLastFailureReported) {
  const Error no_ns("org.: querying NS: 127.0.0.1:53: rcode SERVFAIL");
  struct Case {
    const char* name;
    std::function<void(FakeDNS&)> setup;
    std::optional<std::vector<model::KeyRecord>> expected;
    std::string final_record;  // after 1s; empty: published at the second round
  } cases[] = {
      {"the parent's servers, found at the second round",
       [&](FakeDNS& d) {
         d.parents = {std::unexpected(no_ns), Parent(1)};
       },
       ExpectedNew(), ""},
      {"the parent's servers, never found",
       [&](FakeDNS& d) { d.parents = {std::unexpected(no_ns)}; }, ExpectedNew(),
       "level=WARN msg=\"DS set not published at every parent server\" " + P +
           " timeout=1s error=\"finding the parent zone's servers: org.: querying NS: "
           "127.0.0.1:53: rcode SERVFAIL\""},
      {"the desired key set, when none was given",
       [](FakeDNS& d) {
         d.parents = {Parent(1)};
         d.fetch_error = "querying CDNSKEY: x: AD flag not set";
       },
       std::nullopt,
       "level=WARN msg=\"DS set not published at every parent server\" " + P +
           " timeout=1s error=\"fetching the zone's keys: querying CDNSKEY: x: AD flag not "
           "set\""},
      {"a desired key set without keys", [](FakeDNS& d) { d.parents = {Parent(1)}; }, std::nullopt,
       "level=WARN msg=\"DS set not published at every parent server\" " + P +
           " timeout=1s error=\"fetching the zone's keys: no usable CDS/CDNSKEY records\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake also sets the counters and scripts back, so it has to come before the case's own
    // setup.
    dns_ = FakeDNS{};
    dns_.rounds = {{kNew}};
    c.setup(dns_);
    out_.reset();
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    Start(1s, c.expected);
    EXPECT_FALSE(out_.has_value());
    Advance(100ms);
    if (c.final_record.empty()) {
      ASSERT_TRUE(out_.has_value() && out_->has_value());
      EXPECT_TRUE((*out_)->Published);
      EXPECT_EQ(Lines().back(), "level=INFO msg=\"DS set published at every parent server\" " + P +
                                    " servers=1 took=100ms");
      continue;
    }
    // Brings the clock to 1.1s after the start, past the 1s timeout, so the round that runs now is
    // the last one.
    Advance(1s);
    ASSERT_TRUE(out_.has_value() && out_->has_value());
    EXPECT_FALSE((*out_)->Published);
    // The whole log is compared: the failed rounds before the last leave no record, although debug
    // records are collected too.
    EXPECT_EQ(Lines(), std::vector<std::string>{c.final_record});
  }
}

TEST_F(ConfirmTest, WithoutAGivenSetTheZonesDesiredKeySetIsFetchedOnce) {
  dns_.keys = {Desired(1, "abcd"), Desired(2, "beef")};
  dns_.parents = {Parent(1)};
  // The old set comes first to force a second round, which has to reuse the keys fetched for the
  // first.
  dns_.rounds = {{kOld}, {kNew}};
  Start(1h, std::nullopt);
  Advance(100ms);
  ASSERT_TRUE(out_.has_value() && out_->has_value());
  EXPECT_TRUE((*out_)->Published);
  EXPECT_EQ(dns_.fetches, 1);
}

TEST_F(ConfirmTest, AParentWithMoreAddressesIsAskedAtTheFirstOfThem) {
  // The fake hands out all 17 servers whatever limit it is given, so cutting the list to 16 has to
  // happen in the confirmation itself.
  dns_.parents = {Parent(int(kMaxNameserverAddresses) + 1)};
  dns_.rounds = {Answers(kMaxNameserverAddresses, kNew)};
  Start(1h);
  ASSERT_TRUE(out_.has_value() && out_->has_value());
  EXPECT_TRUE((*out_)->Published);
  auto first = Parent(int(kMaxNameserverAddresses)).Servers;
  EXPECT_EQ(dns_.ds_servers_asked, first);
  EXPECT_EQ(Lines().back(), "level=INFO msg=\"DS set published at every parent server\" " + P +
                                " servers=16 took=0s");
}

TEST_F(ConfirmTest, CancellationEndsItSilently) {
  dns_.parents = {Parent(1)};
  dns_.rounds = {{kOld}};
  // During a wait.
  Start(1h);
  ctx_.Cancel();
  io_.poll();
  ASSERT_TRUE(out_.has_value());
  EXPECT_FALSE(out_->has_value());
  // Goes past the 1h timeout as well: a confirmation that had survived the cancellation would ask
  // again and log its end.
  Advance(2h);
  EXPECT_EQ(dns_.ds_rounds, 1);
  // During the last round, whose errors would be the cancellation's.
  ctx_ = Context::WithCancel(Context::Background());
  out_.reset();
  dns_.rounds = {{Fail("context canceled")}};
  dns_.on_ask_ds = [this] { ctx_.Cancel(); };
  // With a timeout of 0s the first round is also the last. Its error would be logged as a set not
  // published, were the context not checked after the answers came in.
  Start(0s);
  ASSERT_TRUE(out_.has_value());
  EXPECT_FALSE(out_->has_value());
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
}  // namespace keyferry::zone
