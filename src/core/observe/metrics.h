// The Prometheus text exposition (format 0.0.4) of a run's figures, made
// with prometheus-cpp.
#pragma once

#include <optional>
#include <string>

#include "core/listen/listener.h"
#include "core/observe/exchange_counts.h"
#include "core/observe/registry.h"
#include "status/status.h"

namespace keyferry::observe {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4";

struct MetricsInput {
  std::string version;
  Registry::Figures zones;
  ExchangeFigures dns;
  status::Store::SaveCounts saves;
  // The NOTIFY listener's counts; nothing when the run has no listener, and
  // then its family is left out.
  std::optional<listen::Stats> notify;
  // A cluster member's figures; nothing outside a cluster, and then its
  // families are left out.
  struct Cluster {
    uint64_t members = 0;       // live members, this one included
    uint64_t shards_owned = 0;  // this member's
    uint64_t takeovers = 0;     // shards taken since the start
    uint64_t fenced = 0;        // shards lost to a failed guard or another owner
  };
  std::optional<Cluster> cluster;
};

// Every family with HELP and TYPE, every label combination written even when
// zero (so that alerts see a series rather than none); the families by type
// (counters, gauges, histograms), a family's series in order of their labels;
// no per-zone series.
std::string RenderMetrics(const MetricsInput& in);

}  // namespace keyferry::observe
