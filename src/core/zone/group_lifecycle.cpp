// The two ends of a zone's DNSSEC life, as steps of its group's runner: the
// first DS set of a zone without one, and the removal of the DS set of a
// zone that asks to go insecure.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "core/resolver/desired_keys.h"
#include "core/zone/group_runner.h"
#include "core/zone/keyset_log.h"
#include "core/zone/zone_view.h"
#include "dns/compare.h"
#include "dns/name.h"
#include "dns/wire.h"

namespace keyferry::zone {

namespace {

uint32_t unixNow() { return static_cast<uint32_t>(::time(nullptr)); }

// The newest signature inception over the CDS and CDNSKEY sets any of the
// responses carries.
std::optional<int64_t> apexInception(const std::string& zone,
                                     const std::vector<dns::ServerResponses>& responses) {
  std::optional<int64_t> newest;
  const int64_t now = ::time(nullptr);
  for (const auto& r : responses) {
    for (const auto& [raw, type] :
         {std::pair{&r.CDS, dns::kTypeCDS}, std::pair{&r.CDNSKEY, dns::kTypeCDNSKEY}}) {
      auto msg = dns::ParseMessage(*raw);
      if (!msg) continue;
      const auto at = dns::NewestInception(msg->Answer, zone, type, now);
      if (at && (!newest || *at > *newest)) newest = at;
    }
  }
  return newest;
}

std::string describeWait(const DelayProgress& p) {
  return fmt::format("{} of {} checks, {} left", p.wait.Checks,
                     std::max(p.wait.Checks, kBootstrapChecks), FormatDuration(p.time_left));
}

}  // namespace

Error GroupRunner::refuseLifecycle(const ZoneView& z, StepReport::Path path, const Verdict& verdict,
                                   const plugin::UpdateRequest* req) const {
  const std::string id(RefusalId(*verdict.refusal));
  const char* message = "refusing DS update";
  if (path == StepReport::kBootstrap) message = "refusing bootstrap";
  if (path == StepReport::kRemoval) message = "refusing DNSSEC removal";
  z.log.Warn(message, {{"reason", id}, {"detail", verdict.detail}});
  if (req != nullptr) raiseHook(z, "refused", hookRecords(z, *req), id + ": " + verdict.detail);
  z.Report(StepReport::kRefused, id);
  if (z.report != nullptr) z.report->Lifecycle = path;
  return Fail(fmt::format("{}: {}", id, verdict.detail), ErrorKind::kFailedPrecondition).error();
}

asio::awaitable<void> GroupRunner::storeWait(const ZoneView& z,
                                             const std::optional<status::ZoneState>& state,
                                             std::optional<status::BootstrapWait> wait) const {
  if (dry_run_) co_return;  // a dry run records no observation
  const bool had = state && state->Bootstrap;
  if (!had && !wait) co_return;
  status::ZoneState st;
  if (state) st = *state;
  st.Group = group_;
  st.Plugin = plugin_name_;
  st.Bootstrap = std::move(wait);
  if (!st.InProgress && !st.Raw && !st.Bootstrap && !st.LastInception) {
    store_.Clear(z.zone);
  } else {
    store_.Set(z.zone, std::move(st));
  }
  co_await saveOrLog(z);
}

asio::awaitable<Result<GroupRunner::Prepared>> GroupRunner::afterFailedFetch(
    const ZoneView& z, const std::optional<status::ZoneState>& state,
    const std::optional<std::vector<dns::DSRecord>>& current, const Error& error) const {
  std::optional<std::vector<dns::DSRecord>> ds = current;
  if (!ds) {
    auto asked = co_await z.dns.QueryDS(z.ctx, z.zone);
    if (asked) ds = std::move(*asked);
  }
  // A DS set, or no proof that there is none: the zone is secure or its
  // state unknown, and the fetch's error stands.
  if (!ds || !ds->empty()) {
    z.log.Error("failed to fetch zone keys", {{"error", error}});
    co_return std::unexpected(error);
  }
  if (bootstrap_ == Bootstrap::kOff) {
    z.log.Info("zone has no DS at the parent and bootstrap is off, nothing to do");
    z.Report(StepReport::kSkipped, "no DS at the parent, bootstrap off", StepReport::kNoKeys);
    co_return Prepared{};
  }
  co_return co_await prepareBootstrap(z, state);
}

asio::awaitable<Result<GroupRunner::Prepared>> GroupRunner::prepareBootstrap(
    const ZoneView& z, const std::optional<status::ZoneState>& state) const {
  if (z.report != nullptr) z.report->Lifecycle = StepReport::kBootstrap;
  bool keep_wait = false;
  auto out = co_await bootstrapSteps(z, state, keep_wait);
  // Any other outcome than a delay still counting, or a change about to be
  // made, starts the count again.
  if (!keep_wait) co_await storeWait(z, state, std::nullopt);
  co_return out;
}

asio::awaitable<Result<GroupRunner::Prepared>> GroupRunner::bootstrapSteps(
    const ZoneView& z, const std::optional<status::ZoneState>& state, bool& keep_wait) const {
  z.log.Info("zone has no DS at the parent, checking for a bootstrap");
  const auto refuse = [&](const Verdict& v, const plugin::UpdateRequest* req = nullptr) {
    return std::unexpected(refuseLifecycle(z, StepReport::kBootstrap, v, req));
  };

  // The delegation, as the parent's own servers serve it.
  auto parent = co_await z.dns.ParentNameservers(z.ctx, z.zone, kMaxNameserverAddresses);
  if (!parent) {
    z.log.Error("failed to find the parent's nameservers", {{"error", parent.error()}});
    co_return std::unexpected(parent.error());
  }
  // A top-level domain has more addresses than that: its first ones speak
  // for the parent zone, as in the confirmation.
  if (parent->Servers.size() > kMaxNameserverAddresses) {
    parent->Servers.resize(kMaxNameserverAddresses);
  }
  const auto delegation_answers = co_await z.dns.AskDelegation(z.ctx, z.zone, parent->Servers);
  const Delegation delegation = CheckDelegation(z.zone, parent->Servers, delegation_answers);
  // A delegation to hosts inside the zone alone cannot be signalled for;
  // whether that matters waits until the zone is seen to publish keys.
  const bool in_domain_only = delegation.verdict.refusal == Refusal::kInDomainOnly;
  if (!delegation.verdict.passed() && !in_domain_only) co_return refuse(delegation.verdict);
  // The resolvers' proof may come from a cache: the parent's own servers
  // must serve no DS either.
  const auto ds_answers = co_await z.dns.AskDS(z.ctx, z.zone, parent->Servers);
  if (const Verdict v = CheckNoDS(parent->Servers, ds_answers); !v.passed()) co_return refuse(v);

  // The apex, at every address of every nameserver of the delegation.
  auto servers = co_await z.dns.HostAddresses(z.ctx, delegation.hosts, kMaxNameserverAddresses);
  if (!servers) {
    co_return refuse(Verdict::Refuse(Refusal::kServerFailed, servers.error().message()));
  }
  if (servers->size() > kMaxNameserverAddresses) {
    co_return refuse(Verdict::Refuse(
        Refusal::kServerFailed,
        fmt::format("the zone has more than {} nameserver addresses", kMaxNameserverAddresses)));
  }
  const auto apex_answers = co_await z.dns.AskApex(z.ctx, z.zone, *servers);
  const Apex apex = CheckApex(z.zone, *servers, apex_answers);
  if (!apex.verdict.passed()) co_return refuse(apex.verdict);

  auto desired = resolver::desiredKeySet(z.zone, apex.sets.CDNSKEY, apex.sets.CDS);
  if (!desired) {
    z.log.Error("failed to fetch zone keys", {{"error", desired.error()}});
    co_return std::unexpected(desired.error());
  }
  logDesiredKeys(z.log, desired->keys);
  if (desired->sentinel) {
    // Insecure already, and asking to stay so.
    z.log.Info("zone has no DS at the parent and publishes the removal sentinel, nothing to do");
    z.Report(StepReport::kSkipped, "no DS at the parent, removal sentinel", StepReport::kSentinel);
    co_return Prepared{};
  }
  if (!acceptKeySet(z, *desired)) co_return Prepared{};

  // The signals of the operators of the out-of-domain nameservers.
  std::vector<Result<resolver::Signal>> signals;
  for (const auto& host : delegation.signal_hosts) {
    auto name = dns::BootstrapSignalName(z.zone, host);
    if (!name) {
      signals.emplace_back(std::unexpected(name.error()));
      continue;
    }
    signals.push_back(co_await z.dns.QuerySignal(z.ctx, *name));
  }
  Signals signalled = CheckSignals(apex.sets, delegation.signal_hosts, signals);
  if (in_domain_only) signalled = {delegation.verdict, /*none=*/true};
  const char* via = "signal";
  if (!signalled.verdict.passed()) {
    if (!signalled.none || bootstrap_ != Bootstrap::kSignalOrDelay) {
      co_return refuse(signalled.verdict);
    }
    // No signal anywhere: the same view must last.
    via = "delay";
    const DelayProgress progress = ObserveDelay(state ? state->Bootstrap : std::nullopt,
                                                BootstrapFingerprint(delegation.hosts, apex.sets),
                                                wall_now_(), bootstrap_delay_);
    keep_wait = true;
    if (!progress.ready) {
      co_await storeWait(z, state, progress.wait);
      const std::string where = describeWait(progress);
      z.log.Info("bootstrap delay pending", {{"reason", "delay-pending"},
                                             {"checks", progress.wait.Checks},
                                             {"checks_left", progress.checks_left},
                                             {"time_left", progress.time_left},
                                             {"restarted", progress.restarted}});
      z.Report(StepReport::kPending, "delay-pending");
      if (z.report != nullptr) {
        z.report->Progress =
            dry_run_ ? fmt::format("would bootstrap after {} more checks and {}",
                                   progress.checks_left, FormatDuration(progress.time_left))
                     : where;
      }
      co_return Prepared{};
    }
  }

  // The zone must validate with the DS set it asks for, on every server.
  plugin::UpdateRequest req{.Zone = z.zone, .ToAdd = desired->keys, .ToRemove = {}, .Raw = {}};
  std::vector<dns::ServerResponses> responses;
  responses.reserve(apex_answers.size());
  for (const auto& a : apex_answers) responses.push_back(*a);
  if (const Verdict v = CheckSelfSigned(z.zone, desired->keys, *servers, responses, unixNow());
      !v.passed()) {
    keep_wait = false;
    co_return refuse(v, &req);
  }
  const std::optional<int64_t> inception = apexInception(z.zone, responses);
  if (guard_replay_) {
    const Verdict replay = CheckReplay(inception, state ? state->LastInception : std::nullopt);
    if (!replay.passed()) {
      keep_wait = false;
      co_return refuse(replay, &req);
    }
  }
  logModifications(z.log, req.ToAdd, req.ToRemove);
  z.log.Info("bootstrapping the zone's first DS set",
             {{"via", via}, {"ds_add", req.ToAdd.size()}, {"servers", servers->size()}});
  auto resulting = ResultingDSSet({}, req);
  co_return Prepared{std::move(req), false, std::move(resulting), StepReport::kBootstrap,
                     inception};
}

asio::awaitable<Result<GroupRunner::Prepared>> GroupRunner::prepareRemoval(
    const ZoneView& z, const resolver::FetchResult& keys, const std::vector<dns::DSRecord>& current,
    const std::optional<status::ZoneState>& state) const {
  if (z.report != nullptr) z.report->Lifecycle = StepReport::kRemoval;
  if (keys.removal != resolver::RemovalRequest::kRemove) {
    co_return std::unexpected(refuseLifecycle(
        z, StepReport::kRemoval,
        Verdict::Refuse(Refusal::kSentinelWithKeys,
                        "the sentinel must be the only record of each type it appears in, in "
                        "its one form (CDS 0 0 0 00, CDNSKEY 0 3 0 AA==)"),
        nullptr));
  }
  logCurrentDS(z.log, current);
  if (current.empty()) {
    // Removed already (the resolvers' view of the zone has not caught up).
    z.log.Info("zone has no DS at the parent and publishes the removal sentinel, nothing to do");
    z.Report(StepReport::kSkipped, "no DS at the parent, removal sentinel", StepReport::kSentinel);
    co_return Prepared{};
  }
  plugin::UpdateRequest req{.Zone = z.zone, .ToAdd = {}, .ToRemove = {}, .Raw = {}};
  for (const auto& ds : current) req.ToRemove.push_back(dns::KeyRecordFromDS(ds));
  req.RemoveAll = true;
  const auto refuse = [&](const Verdict& v) {
    return std::unexpected(refuseLifecycle(z, StepReport::kRemoval, v, &req));
  };
  if (guard_replay_) {
    const Verdict replay = CheckReplay(keys.inception, state ? state->LastInception : std::nullopt);
    if (!replay.passed()) co_return refuse(replay);
  }

  // Every address of every nameserver must serve the request, signed from
  // the current DS set down.
  auto servers = co_await z.dns.ZoneNameservers(z.ctx, z.zone, kMaxNameserverAddresses);
  if (!servers)
    co_return refuse(Verdict::Refuse(Refusal::kServerFailed, servers.error().message()));
  if (servers->size() > kMaxNameserverAddresses) {
    co_return refuse(Verdict::Refuse(
        Refusal::kServerFailed,
        fmt::format("the zone has more than {} nameserver addresses", kMaxNameserverAddresses)));
  }
  const auto answers = co_await z.dns.AskNameservers(z.ctx, z.zone, *servers, current);
  const NameserverVerdict v = CheckNameservers(z.zone, *servers, answers, keys);
  std::string details;
  for (const auto& d : v.Details) details += (details.empty() ? "" : "; ") + d;
  switch (v.Verdict) {
    case NameserverVerdict::kConfirmed:
      break;
    case NameserverVerdict::kFailed:
      co_return refuse(Verdict::Refuse(Refusal::kServerFailed, details));
    case NameserverVerdict::kDisagree:
      co_return refuse(Verdict::Refuse(Refusal::kServersDisagree, details));
    case NameserverVerdict::kResolverDiffers:
      co_return refuse(
          Verdict::Refuse(Refusal::kServersDisagree,
                          fmt::format("nameservers: {}; resolver: {}", v.Nameservers, v.Resolver)));
  }
  logModifications(z.log, req.ToAdd, req.ToRemove);
  z.log.Info("removing the zone's DS set on its request",
             {{"ds_remove", req.ToRemove.size()}, {"servers", servers->size()}});
  co_return Prepared{std::move(req), false, std::vector<model::KeyRecord>{}, StepReport::kRemoval,
                     keys.inception};
}

}  // namespace keyferry::zone
