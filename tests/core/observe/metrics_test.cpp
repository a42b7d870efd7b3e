/*
 * Checks the text that RenderMetrics makes of a MetricsInput, in the Prometheus exposition format.
 * Fixture() builds an input with one group and neither a listener nor a cluster; one test pins its
 * whole output, and the others extend it and search the output for the lines that the change
 * brings. Bucket counts go in separately per bucket and come out cumulative, and durations come
 * out in seconds.
 */
#include "core/observe/metrics.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace keyferry::observe {
namespace {

using zone::StepReport;

// The long expected text below is tied to these numbers, so a value changed here must change there
// too. Figures left unset still come out as series with value 0, such as result="skipped"; notify
// and cluster, left unset, bring no lines at all.
MetricsInput Fixture() {
  MetricsInput in;
  in.version = "1.2.3";
  Registry::GroupFigures g;
  g.name = "main";
  g.zones[size_t(ZoneState::kAligned)] = 2;
  g.zones[size_t(ZoneState::kFailing)] = 1;
  g.oldest[size_t(ZoneState::kAligned)] = 30s;
  g.oldest[size_t(ZoneState::kFailing)] = 1500ms;
  g.checks[StepReport::kAligned] = 5;
  g.checks[StepReport::kFailed] = 2;
  g.updates[0] = 1;
  g.ds_added = 1;
  // Published first, then timed out. Only the published ones are timed, so the three buckets set
  // below add up to 3, not to 4.
  g.confirmations = {3, 1};
  g.confirmation_buckets[0] = 1;
  g.confirmation_buckets[3] = 1;
  g.confirmation_buckets.back() = 1;
  // Two hours and 850ms, which must come out in seconds with the fraction kept: 7200.85.
  g.confirmation_total = 7200850ms;
  // The order is bootstrapped, refused, pending, failed, and for the removals removed, refused,
  // failed. The output sorts these results by label instead, so the 0 for failed bootstraps comes
  // second there.
  g.bootstraps = {1, 2, 3, 0};
  g.removals = {1, 0, 4};
  g.zones[size_t(ZoneState::kPending)] = 1;
  // push_back stores a copy of g, so a field set on g after this line would not reach the input.
  in.zones.groups.push_back(g);
  // Index 0 is the "chain" reason. Refusals are held beside the groups, not in them, so their
  // series have no group label.
  in.zones.refusals[0] = 1;
  in.dns.ok = 3;
  in.dns.timeout = 1;
  // Timeouts are timed here, unlike those of the confirmations: 3 ok and 1 timeout make the 4
  // exchanges in these buckets. They render as 1 up to le="0.025", 3 from le="0.05" to le="10",
  // and 4 at +Inf.
  in.dns.buckets[0] = 1;
  in.dns.buckets[3] = 2;
  in.dns.buckets.back() = 1;
  in.dns.total = 5250ms;
  // The first two are the writes that succeeded and failed; the third has no series in the
  // expected text.
  in.saves = {4, 1, false};
  return in;
}

// Counters, gauges and histograms in turn, each family's series in order of
// their labels, a histogram's count and sum before its buckets.
TEST(Metrics, RendersEveryFamilyInTheTextFormat) {
  // The comparison is exact, so a reworded help text or a missing final newline fails it. The
  // confirmation buckets show the summing: slots 0, 3 and the last hold 1 each, so the lines read
  // 1 up to le="0.5", 2 from le="1" to le="3600" and 3 at +Inf, which has to equal the _count
  // line. A state's label can differ from its enumerator: kPending is written bootstrap_pending.
  EXPECT_EQ(RenderMetrics(Fixture()),
            R"(# HELP keyferry_checks_total Zone checks by group and result.
# TYPE keyferry_checks_total counter
keyferry_checks_total{group="main",result="aligned"} 5
keyferry_checks_total{group="main",result="bootstrapped"} 0
keyferry_checks_total{group="main",result="failed"} 2
keyferry_checks_total{group="main",result="in_progress"} 0
keyferry_checks_total{group="main",result="pending"} 0
keyferry_checks_total{group="main",result="refused"} 0
keyferry_checks_total{group="main",result="removed"} 0
keyferry_checks_total{group="main",result="skipped"} 0
keyferry_checks_total{group="main",result="updated"} 0
keyferry_checks_total{group="main",result="would_update"} 0
# HELP keyferry_updates_total Calls of the group's plugin by result.
# TYPE keyferry_updates_total counter
keyferry_updates_total{group="main",result="done"} 1
keyferry_updates_total{group="main",result="error"} 0
keyferry_updates_total{group="main",result="in_progress"} 0
# HELP keyferry_ds_records_added_total DS records in changes the group's plugin accepted, to add.
# TYPE keyferry_ds_records_added_total counter
keyferry_ds_records_added_total{group="main"} 1
# HELP keyferry_ds_records_removed_total DS records in changes the group's plugin accepted, to remove.
# TYPE keyferry_ds_records_removed_total counter
keyferry_ds_records_removed_total{group="main"} 0
# HELP keyferry_ds_confirmations_total Confirmations that every server of the parent serves a changed DS set, by result.
# TYPE keyferry_ds_confirmations_total counter
keyferry_ds_confirmations_total{group="main",result="published"} 3
keyferry_ds_confirmations_total{group="main",result="timeout"} 1
# HELP keyferry_bootstrap_total Steps that tried to give a zone without DS its first DS set.
# TYPE keyferry_bootstrap_total counter
keyferry_bootstrap_total{group="main",result="bootstrapped"} 1
keyferry_bootstrap_total{group="main",result="failed"} 0
keyferry_bootstrap_total{group="main",result="pending"} 3
keyferry_bootstrap_total{group="main",result="refused"} 2
# HELP keyferry_removals_total Steps that acted on a zone's request to remove its DS set.
# TYPE keyferry_removals_total counter
keyferry_removals_total{group="main",result="failed"} 4
keyferry_removals_total{group="main",result="refused"} 0
keyferry_removals_total{group="main",result="removed"} 1
# HELP keyferry_safety_refusals_total Changes refused by a safety check.
# TYPE keyferry_safety_refusals_total counter
keyferry_safety_refusals_total{reason="chain"} 1
keyferry_safety_refusals_total{reason="nameservers_disagree"} 0
keyferry_safety_refusals_total{reason="nameservers_failed"} 0
keyferry_safety_refusals_total{reason="resolver_differs"} 0
keyferry_safety_refusals_total{reason="too_many_addresses"} 0
# HELP keyferry_dns_queries_total DNS exchanges (a UDP query, a TCP conversation) by result.
# TYPE keyferry_dns_queries_total counter
keyferry_dns_queries_total{result="error"} 0
keyferry_dns_queries_total{result="ok"} 3
keyferry_dns_queries_total{result="timeout"} 1
# HELP keyferry_status_saves_total Writes of the status file by result.
# TYPE keyferry_status_saves_total counter
keyferry_status_saves_total{result="error"} 1
keyferry_status_saves_total{result="ok"} 4
# HELP keyferry_build_info The version of the running daemon.
# TYPE keyferry_build_info gauge
keyferry_build_info{version="1.2.3"} 1
# HELP keyferry_zones Zones by group and the state their last check left.
# TYPE keyferry_zones gauge
keyferry_zones{group="main",state="aligned"} 2
keyferry_zones{group="main",state="bootstrap_pending"} 1
keyferry_zones{group="main",state="failing"} 1
keyferry_zones{group="main",state="in_progress"} 0
keyferry_zones{group="main",state="misaligned"} 0
keyferry_zones{group="main",state="no_cds"} 0
keyferry_zones{group="main",state="refused"} 0
keyferry_zones{group="main",state="sentinel"} 0
keyferry_zones{group="main",state="unchecked"} 0
# HELP keyferry_zone_state_oldest_seconds How long the zone longest in a state has been in it, in this run.
# TYPE keyferry_zone_state_oldest_seconds gauge
keyferry_zone_state_oldest_seconds{group="main",state="aligned"} 30
keyferry_zone_state_oldest_seconds{group="main",state="bootstrap_pending"} 0
keyferry_zone_state_oldest_seconds{group="main",state="failing"} 1.5
keyferry_zone_state_oldest_seconds{group="main",state="in_progress"} 0
keyferry_zone_state_oldest_seconds{group="main",state="misaligned"} 0
keyferry_zone_state_oldest_seconds{group="main",state="no_cds"} 0
keyferry_zone_state_oldest_seconds{group="main",state="refused"} 0
keyferry_zone_state_oldest_seconds{group="main",state="sentinel"} 0
keyferry_zone_state_oldest_seconds{group="main",state="unchecked"} 0
# HELP keyferry_ds_confirmation_seconds How long a changed DS set took to be served by every server of the parent.
# TYPE keyferry_ds_confirmation_seconds histogram
keyferry_ds_confirmation_seconds_count{group="main"} 3
keyferry_ds_confirmation_seconds_sum{group="main"} 7200.85
keyferry_ds_confirmation_seconds_bucket{group="main",le="0.1"} 1
keyferry_ds_confirmation_seconds_bucket{group="main",le="0.25"} 1
keyferry_ds_confirmation_seconds_bucket{group="main",le="0.5"} 1
keyferry_ds_confirmation_seconds_bucket{group="main",le="1"} 2
keyferry_ds_confirmation_seconds_bucket{group="main",le="2.5"} 2
keyferry_ds_confirmation_seconds_bucket{group="main",le="5"} 2
keyferry_ds_confirmation_seconds_bucket{group="main",le="10"} 2
keyferry_ds_confirmation_seconds_bucket{group="main",le="30"} 2
keyferry_ds_confirmation_seconds_bucket{group="main",le="60"} 2
keyferry_ds_confirmation_seconds_bucket{group="main",le="300"} 2
keyferry_ds_confirmation_seconds_bucket{group="main",le="900"} 2
keyferry_ds_confirmation_seconds_bucket{group="main",le="3600"} 2
keyferry_ds_confirmation_seconds_bucket{group="main",le="+Inf"} 3
# HELP keyferry_dns_query_duration_seconds How long DNS exchanges took.
# TYPE keyferry_dns_query_duration_seconds histogram
keyferry_dns_query_duration_seconds_count 4
keyferry_dns_query_duration_seconds_sum 5.25
keyferry_dns_query_duration_seconds_bucket{le="0.005"} 1
keyferry_dns_query_duration_seconds_bucket{le="0.01"} 1
keyferry_dns_query_duration_seconds_bucket{le="0.025"} 1
keyferry_dns_query_duration_seconds_bucket{le="0.05"} 3
keyferry_dns_query_duration_seconds_bucket{le="0.1"} 3
keyferry_dns_query_duration_seconds_bucket{le="0.25"} 3
keyferry_dns_query_duration_seconds_bucket{le="0.5"} 3
keyferry_dns_query_duration_seconds_bucket{le="1"} 3
keyferry_dns_query_duration_seconds_bucket{le="2.5"} 3
keyferry_dns_query_duration_seconds_bucket{le="5"} 3
keyferry_dns_query_duration_seconds_bucket{le="10"} 3
keyferry_dns_query_duration_seconds_bucket{le="+Inf"} 4
)");
}

// The family depends on whether notify is set, not on its counts: dropped = 0 still gets its
// series once there is a listener. The first search is for the bare prefix, so a stray HELP or
// TYPE line would fail it too.
TEST(Metrics, TheNotifyFamilyComesOnlyWithAListener) {
  MetricsInput in = Fixture();
  EXPECT_EQ(RenderMetrics(in).find("keyferry_notify"), std::string::npos);
  in.notify = listen::Stats{.accepted = 5, .refused = 2, .dropped = 0};
  const std::string out = RenderMetrics(in);
  // With the next family's HELP line appended, one search checks both the content and the place.
  // The results are sorted by label, so dropped comes before refused although Stats declares it
  // after.
  const std::string family =
      R"(# HELP keyferry_notify_messages_total Messages the NOTIFY listener received, by what it made of them.
# TYPE keyferry_notify_messages_total counter
keyferry_notify_messages_total{result="accepted"} 5
keyferry_notify_messages_total{result="dropped"} 0
keyferry_notify_messages_total{result="refused"} 2
)";
  // The last counter family, before the gauges.
  EXPECT_NE(out.find(family + "# HELP keyferry_build_info "), std::string::npos) << out;
}

// The fields differ in metric type: members can fall and is declared a gauge, while fenced is a
// counter and carries _total in its name.
TEST(Metrics, TheClusterFamiliesComeOnlyWithACluster) {
  MetricsInput in = Fixture();
  EXPECT_EQ(RenderMetrics(in).find("keyferry_cluster"), std::string::npos);
  in.cluster =
      MetricsInput::Cluster{.members = 3, .shards_owned = 85, .takeovers = 90, .fenced = 2};
  const std::string out = RenderMetrics(in);
  // The newlines around a sample tie the match to a whole line. Without the last one, "members 3"
  // would also match a value of 30.
  for (const char* series :
       {"\nkeyferry_cluster_members 3\n", "\nkeyferry_cluster_shards_owned 85\n",
        "\nkeyferry_cluster_takeovers_total 90\n", "\nkeyferry_cluster_fenced_total 2\n",
        "# TYPE keyferry_cluster_members gauge\n",
        "# TYPE keyferry_cluster_fenced_total counter\n"}) {
    EXPECT_NE(out.find(series), std::string::npos) << series << out;
  }
}

// Each group is inserted at the front, which leaves the input in the order alpha, we"ird, zeta,
// main. In the output main comes second, so the renderer has to sort and can't just keep the order
// it is given.
TEST(Metrics, LabelValuesAreEscapedAndSeriesComeInOrderOfTheirLabels) {
  MetricsInput in = Fixture();
  for (const char* name : {"zeta", "we\"ird\\\n", "alpha"}) {
    Registry::GroupFigures g;
    g.name = name;
    g.ds_added = 7;
    in.zones.groups.insert(in.zones.groups.begin(), g);
  }
  const std::string out = RenderMetrics(in);
  // Backslashes in this raw string are literal output: the quote, the backslash and the newline in
  // the name each become two characters. An unescaped newline would split the sample over two
  // lines, and an unescaped quote would end the label value early.
  EXPECT_NE(out.find(R"(# TYPE keyferry_ds_records_added_total counter
keyferry_ds_records_added_total{group="alpha"} 7
keyferry_ds_records_added_total{group="main"} 1
keyferry_ds_records_added_total{group="we\"ird\\\n"} 7
keyferry_ds_records_added_total{group="zeta"} 7
)"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace keyferry::observe
