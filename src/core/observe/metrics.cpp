#include "core/observe/metrics.h"

#include <fmt/format.h>

#include <chrono>
#include <iterator>

namespace keyferry::observe {

namespace {

std::string LabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (const char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

class Writer {
 public:
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }
  template <class V>
  void Sample(std::string_view name, std::string_view labels, V value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
    } else {
      fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, labels, value);
    }
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string Labels(std::string_view k1, std::string_view v1) {
  return fmt::format("{}=\"{}\"", k1, LabelValue(v1));
}
std::string Labels(std::string_view k1, std::string_view v1, std::string_view k2,
                   std::string_view v2) {
  return fmt::format("{}=\"{}\",{}=\"{}\"", k1, LabelValue(v1), k2, LabelValue(v2));
}

}  // namespace

std::string RenderMetrics(const MetricsInput& in) {
  Writer w;
  w.Family("keyferry_build_info", "gauge", "The version of the running daemon.");
  w.Sample("keyferry_build_info", Labels("version", in.version), 1);

  w.Family("keyferry_zones", "gauge", "Zones by group and the state their last check left.");
  for (const auto& g : in.zones.groups) {
    for (size_t s = 0; s < kZoneStates; ++s) {
      w.Sample("keyferry_zones", Labels("group", g.name, "state", StateName(ZoneState(s))),
               g.zones[s]);
    }
  }
  w.Family("keyferry_zone_state_oldest_seconds", "gauge",
           "How long the zone longest in a state has been in it, in this run.");
  for (const auto& g : in.zones.groups) {
    for (size_t s = 0; s < kZoneStates; ++s) {
      w.Sample("keyferry_zone_state_oldest_seconds",
               Labels("group", g.name, "state", StateName(ZoneState(s))), Seconds(g.oldest[s]));
    }
  }
  w.Family("keyferry_checks_total", "counter", "Zone checks by group and result.");
  for (const auto& g : in.zones.groups) {
    for (size_t r = 0; r < kStepResults; ++r) {
      w.Sample("keyferry_checks_total",
               Labels("group", g.name, "result", ResultLabel(zone::StepReport::Result(r))),
               g.checks[r]);
    }
  }
  w.Family("keyferry_updates_total", "counter", "Calls of the group's plugin by result.");
  for (const auto& g : in.zones.groups) {
    for (size_t r = 0; r < kUpdateResults.size(); ++r) {
      w.Sample("keyferry_updates_total", Labels("group", g.name, "result", kUpdateResults[r]),
               g.updates[r]);
    }
  }
  w.Family("keyferry_ds_records_added_total", "counter",
           "DS records in changes the group's plugin accepted, to add.");
  for (const auto& g : in.zones.groups) {
    w.Sample("keyferry_ds_records_added_total", Labels("group", g.name), g.ds_added);
  }
  w.Family("keyferry_ds_records_removed_total", "counter",
           "DS records in changes the group's plugin accepted, to remove.");
  for (const auto& g : in.zones.groups) {
    w.Sample("keyferry_ds_records_removed_total", Labels("group", g.name), g.ds_removed);
  }
  w.Family("keyferry_ds_confirmations_total", "counter",
           "Confirmations that every server of the parent serves a changed DS set, by result.");
  for (const auto& g : in.zones.groups) {
    for (size_t r = 0; r < kConfirmationResults.size(); ++r) {
      w.Sample("keyferry_ds_confirmations_total",
               Labels("group", g.name, "result", kConfirmationResults[r]), g.confirmations[r]);
    }
  }
  w.Family("keyferry_ds_confirmation_seconds", "histogram",
           "How long a changed DS set took to be served by every server of the parent.");
  for (const auto& g : in.zones.groups) {
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kConfirmationBuckets.size(); ++b) {
      cumulative += g.confirmation_buckets[b];
      w.Sample("keyferry_ds_confirmation_seconds_bucket",
               Labels("group", g.name, "le", fmt::format("{}", kConfirmationBuckets[b])),
               cumulative);
    }
    cumulative += g.confirmation_buckets.back();
    w.Sample("keyferry_ds_confirmation_seconds_bucket", Labels("group", g.name, "le", "+Inf"),
             cumulative);
    w.Sample("keyferry_ds_confirmation_seconds_sum", Labels("group", g.name),
             Seconds(g.confirmation_total));
    w.Sample("keyferry_ds_confirmation_seconds_count", Labels("group", g.name), cumulative);
  }
  w.Family("keyferry_safety_refusals_total", "counter", "Changes refused by a safety check.");
  for (size_t r = 0; r < kRefusalReasons.size(); ++r) {
    w.Sample("keyferry_safety_refusals_total", Labels("reason", kRefusalReasons[r]),
             in.zones.refusals[r]);
  }

  w.Family("keyferry_dns_queries_total", "counter",
           "DNS exchanges (a UDP query, a TCP conversation) by result.");
  w.Sample("keyferry_dns_queries_total", Labels("result", "ok"), in.dns.ok);
  w.Sample("keyferry_dns_queries_total", Labels("result", "timeout"), in.dns.timeout);
  w.Sample("keyferry_dns_queries_total", Labels("result", "error"), in.dns.error);
  w.Family("keyferry_dns_query_duration_seconds", "histogram", "How long DNS exchanges took.");
  uint64_t cumulative = 0;
  for (size_t b = 0; b < dns::kExchangeBuckets.size(); ++b) {
    cumulative += in.dns.buckets[b];
    w.Sample("keyferry_dns_query_duration_seconds_bucket",
             Labels("le", fmt::format("{}", dns::kExchangeBuckets[b])), cumulative);
  }
  cumulative += in.dns.buckets.back();
  w.Sample("keyferry_dns_query_duration_seconds_bucket", Labels("le", "+Inf"), cumulative);
  w.Sample("keyferry_dns_query_duration_seconds_sum", "", Seconds(in.dns.total));
  w.Sample("keyferry_dns_query_duration_seconds_count", "", cumulative);

  w.Family("keyferry_status_saves_total", "counter", "Writes of the status file by result.");
  w.Sample("keyferry_status_saves_total", Labels("result", "ok"), in.saves.ok);
  w.Sample("keyferry_status_saves_total", Labels("result", "error"), in.saves.failed);

  if (in.notify) {
    w.Family("keyferry_notify_messages_total", "counter",
             "Messages the NOTIFY listener received, by what it made of them.");
    w.Sample("keyferry_notify_messages_total", Labels("result", "accepted"), in.notify->accepted);
    w.Sample("keyferry_notify_messages_total", Labels("result", "refused"), in.notify->refused);
    w.Sample("keyferry_notify_messages_total", Labels("result", "dropped"), in.notify->dropped);
  }
  return w.Take();
}

}  // namespace keyferry::observe
