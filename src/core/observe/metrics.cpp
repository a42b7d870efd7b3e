/*
 * Turns a snapshot of the daemon's figures into Prometheus text. RenderMetrics registers the
 * families in a local registry, fills in one series per label combination from the input, then
 * collects, sorts and serializes them. The figures arrive as plain totals, so each new counter is
 * raised once by its whole total and each histogram gets its buckets and sum in one call. The
 * helpers at the top convert durations and arrays to the types the library takes.
 */
#include "core/observe/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace keyferry::observe {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;
using prometheus::Histogram;

// Prometheus uses seconds as its base unit; the floating-point conversion keeps the fraction, so
// 1500 ms gives 1.5.
double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The bounds must be in ascending order, as the library requires. It adds the bucket above the
// last bound itself, so that one is not listed here.
template <size_t N>
Histogram::BucketBoundaries bucketBounds(const std::array<double, N>& bounds) {
  return {bounds.begin(), bounds.end()};
}

// Per-bucket counts (not cumulative, the last above every bound) as the
// library takes them.
template <size_t N>
std::vector<double> increments(const std::array<uint64_t, N>& buckets) {
  // The array must have one entry more than the bounds given to the same histogram, or
  // ObserveMultiple throws. The range constructor converts each count to double, which is exact up
  // to 2^53.
  return {buckets.begin(), buckets.end()};
}

}  // namespace

// The counts belong to their owners (the zone registry, the DNS exchanges,
// the store, the listener), which only ever raise them; a registry made for
// the scrape takes each as it is now, so no series ever goes down and none
// is kept between scrapes.
std::string RenderMetrics(const MetricsInput& in) {
  prometheus::Registry reg;
  // The value is a constant 1 and the version is carried by the label, so that queries can join it
  // to other series.
  BuildGauge()
      .Name("keyferry_build_info")
      .Help("The version of the running daemon.")
      .Register(reg)
      .Add({{"version", in.version}})
      .Set(1);

  // The registry owns the families and these references stay valid until it goes out of scope. The
  // families are registered once, ahead of the loop, because all groups add their series to the
  // same ones.
  auto& zones = BuildGauge()
                    .Name("keyferry_zones")
                    .Help("Zones by group and the state their last check left.")
                    .Register(reg);
  auto& oldest = BuildGauge()
                     .Name("keyferry_zone_state_oldest_seconds")
                     .Help("How long the zone longest in a state has been in it, in this run.")
                     .Register(reg);
  auto& checks = BuildCounter()
                     .Name("keyferry_checks_total")
                     .Help("Zone checks by group and result.")
                     .Register(reg);
  auto& updates = BuildCounter()
                      .Name("keyferry_updates_total")
                      .Help("Calls of the group's plugin by result.")
                      .Register(reg);
  auto& added = BuildCounter()
                    .Name("keyferry_ds_records_added_total")
                    .Help("DS records in changes the group's plugin accepted, to add.")
                    .Register(reg);
  auto& removed = BuildCounter()
                      .Name("keyferry_ds_records_removed_total")
                      .Help("DS records in changes the group's plugin accepted, to remove.")
                      .Register(reg);
  auto& confirmations =
      BuildCounter()
          .Name("keyferry_ds_confirmations_total")
          .Help("Confirmations that every server of the parent serves a changed DS set, by result.")
          .Register(reg);
  // The bounds are not part of the family: they are passed with each series, in the Add at the end
  // of the loop.
  auto& confirmation_seconds =
      BuildHistogram()
          .Name("keyferry_ds_confirmation_seconds")
          .Help("How long a changed DS set took to be served by every server of the parent.")
          .Register(reg);
  auto& bootstraps = BuildCounter()
                         .Name("keyferry_bootstrap_total")
                         .Help("Steps that tried to give a zone without DS its first DS set.")
                         .Register(reg);
  auto& removals = BuildCounter()
                       .Name("keyferry_removals_total")
                       .Help("Steps that acted on a zone's request to remove its DS set.")
                       .Register(reg);
  // Each group gets the full set of label values, with zero counts written too, so the number of
  // series depends on the number of groups and not on what has happened so far.
  for (const auto& g : in.zones.groups) {
    // The index picks both the label and the count, so the names in kBootstrapResults must stand
    // in the order in which the counts are kept. The same holds for the other name arrays below.
    for (size_t r = 0; r < kBootstrapResults.size(); ++r) {
      // A counter has no way to set a value, but this one has just been created at 0, so a single
      // increment by the total gives the total.
      bootstraps.Add({{"group", g.name}, {"result", std::string(kBootstrapResults[r])}})
          .Increment(static_cast<double>(g.bootstraps[r]));
    }
    for (size_t r = 0; r < kRemovalResults.size(); ++r) {
      removals.Add({{"group", g.name}, {"result", std::string(kRemovalResults[r])}})
          .Increment(static_cast<double>(g.removals[r]));
    }
    // The cast from index to enum needs the states to be numbered from 0 without gaps up to
    // kZoneStates - 1; the step results below need the same.
    for (size_t s = 0; s < kZoneStates; ++s) {
      const prometheus::Labels labels = {{"group", g.name},
                                         {"state", std::string(StateName(ZoneState(s)))}};
      zones.Add(labels).Set(static_cast<double>(g.zones[s]));
      oldest.Add(labels).Set(seconds(g.oldest[s]));
    }
    for (size_t r = 0; r < kStepResults; ++r) {
      checks
          .Add({{"group", g.name},
                {"result", std::string(ResultLabel(zone::StepReport::Result(r)))}})
          .Increment(static_cast<double>(g.checks[r]));
    }
    for (size_t r = 0; r < kUpdateResults.size(); ++r) {
      updates.Add({{"group", g.name}, {"result", std::string(kUpdateResults[r])}})
          .Increment(static_cast<double>(g.updates[r]));
    }
    added.Add({{"group", g.name}}).Increment(static_cast<double>(g.ds_added));
    removed.Add({{"group", g.name}}).Increment(static_cast<double>(g.ds_removed));
    for (size_t r = 0; r < kConfirmationResults.size(); ++r) {
      confirmations.Add({{"group", g.name}, {"result", std::string(kConfirmationResults[r])}})
          .Increment(static_cast<double>(g.confirmations[r]));
    }
    // The library takes counts per bucket and makes them cumulative on output: 2, 1 and 0 in the
    // first three buckets are written as 2, 3 and 3. The sum is passed separately, since the
    // durations cannot be recovered from the buckets.
    confirmation_seconds.Add({{"group", g.name}}, bucketBounds(kConfirmationBuckets))
        .ObserveMultiple(increments(g.confirmation_buckets), seconds(g.confirmation_total));
  }

  auto& refusals = BuildCounter()
                       .Name("keyferry_safety_refusals_total")
                       .Help("Changes refused by a safety check.")
                       .Register(reg);
  // Refusals are counted for the whole run, so the reason is their only label and they stay
  // outside the group loop.
  for (size_t r = 0; r < kRefusalReasons.size(); ++r) {
    refusals.Add({{"reason", std::string(kRefusalReasons[r])}})
        .Increment(static_cast<double>(in.zones.refusals[r]));
  }

  auto& queries = BuildCounter()
                      .Name("keyferry_dns_queries_total")
                      .Help("DNS exchanges (a UDP query, a TCP conversation) by result.")
                      .Register(reg);
  queries.Add({{"result", "ok"}}).Increment(static_cast<double>(in.dns.ok));
  queries.Add({{"result", "timeout"}}).Increment(static_cast<double>(in.dns.timeout));
  queries.Add({{"result", "error"}}).Increment(static_cast<double>(in.dns.error));
  // A single series without labels. Its bounds are the ones ExchangeCounts sorted the durations
  // by; with others, the counts would stand under the wrong limits.
  BuildHistogram()
      .Name("keyferry_dns_query_duration_seconds")
      .Help("How long DNS exchanges took.")
      .Register(reg)
      .Add({}, bucketBounds(kExchangeBuckets))
      .ObserveMultiple(increments(in.dns.buckets), seconds(in.dns.total));

  auto& saves = BuildCounter()
                    .Name("keyferry_status_saves_total")
                    .Help("Writes of the status file by result.")
                    .Register(reg);
  saves.Add({{"result", "ok"}}).Increment(static_cast<double>(in.saves.ok));
  saves.Add({{"result", "error"}}).Increment(static_cast<double>(in.saves.failed));

  // Without a listener the family is not even registered, so a scrape shows it as absent rather
  // than as zeros.
  if (in.notify) {
    auto& notify = BuildCounter()
                       .Name("keyferry_notify_messages_total")
                       .Help("Messages the NOTIFY listener received, by what it made of them.")
                       .Register(reg);
    notify.Add({{"result", "accepted"}}).Increment(static_cast<double>(in.notify->accepted));
    notify.Add({{"result", "refused"}}).Increment(static_cast<double>(in.notify->refused));
    notify.Add({{"result", "dropped"}}).Increment(static_cast<double>(in.notify->dropped));
  }

  if (in.cluster) {
    // Members and owned shards can go down as well as up, so they are gauges; takeovers and fenced
    // shards add up since the start, so they are counters.
    BuildGauge()
        .Name("keyferry_cluster_members")
        .Help("Live members of the cluster, as this member sees them.")
        .Register(reg)
        .Add({})
        .Set(static_cast<double>(in.cluster->members));
    BuildGauge()
        .Name("keyferry_cluster_shards_owned")
        .Help("Shards this member owns.")
        .Register(reg)
        .Add({})
        .Set(static_cast<double>(in.cluster->shards_owned));
    BuildCounter()
        .Name("keyferry_cluster_takeovers_total")
        .Help("Shards this member took.")
        .Register(reg)
        .Add({})
        .Increment(static_cast<double>(in.cluster->takeovers));
    BuildCounter()
        .Name("keyferry_cluster_fenced_total")
        .Help("Shards this member lost to a failed fencing guard or another owner.")
        .Register(reg)
        .Add({})
        .Increment(static_cast<double>(in.cluster->fenced));
  }

  // A family keeps its series in a hash map: sorted by their labels, a
  // scrape reads the same from one time to the next.
  auto families = reg.Collect();
  for (auto& f : families) {
    // Labels compare by name and then by value, pair after pair: group a with result error comes
    // before group a with result ok, and both before group b.
    std::sort(f.metric.begin(), f.metric.end(),
              [](const auto& a, const auto& b) { return a.label < b.label; });
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace keyferry::observe
