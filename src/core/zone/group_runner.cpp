/*
 * Takes a zone through one check: it compares the DS set at the parent with the keys the zone asks
 * for and hands the difference to the group's plugin. A step loads the zone's stored record,
 * prepares a request, submits it on the worker pool and stores the result; what it returns is the
 * wait before the next step. An operation still in progress is resumed from the stored record
 * ahead of any DNS query, while a new rollover first passes the replay, chain and nameserver
 * guards that the options turn on. A finished change starts a detached confirmation, and
 * confirm_mu_ guards the map that holds the latest one for each zone.
 */
#include "core/zone/group_runner.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <cctype>
#include <random>
#include <utility>

#include "core/runtime/await.h"
#include "core/zone/keyset_log.h"
#include "core/zone/zone_view.h"
#include "dns/mnemonics.h"
#include "dns/name.h"

namespace keyferry::zone {

// Members are initialised in the order the class declares them, so plugin_ must be declared ahead
// of plugin_name_ and requires_cdnskey_, which read through it after the parameter has been moved
// away. Both plugin and options.clock are dereferenced here and must not be null.
GroupRunner::GroupRunner(std::string group, std::shared_ptr<plugin::GroupPlugin> plugin,
                         status::Store& store, GroupOptions options)
    : group_(std::move(group)),
      check_interval_(options.check_interval),
      error_retry_interval_(options.error_retry_interval),
      plugin_(std::move(plugin)),
      plugin_name_(plugin_->Name()),
      requires_cdnskey_(plugin_->Capabilities().RequiresCDNSKEY),
      store_(store),
      skip_initial_jitter_(options.skip_initial_jitter),
      strict_(options.strict),
      dry_run_(options.dry_run),
      bootstrap_(options.bootstrap),
      bootstrap_delay_(options.bootstrap_delay),
      allow_delete_(options.allow_delete),
      guard_replay_(options.guard_replay),
      call_gate_(std::move(options.call_gate)),
      wall_now_(options.wall_now),
      hook_(std::move(options.hook)),
      confirm_timeout_(options.confirm_timeout),
      confirmations_(options.confirmations),
      clock_(*options.clock),
      pool_(options.plugin_workers) {}

namespace {

// Why a triggered check in a group without the strict checks may find
// nothing new.
constexpr std::string_view kStaleNote =
    "triggered by NOTIFY: the resolvers may serve the previous CDS/CDNSKEY records until their "
    "TTL runs out";

// Draws uniformly from zero up to one tick below kMaxInitialJitter. The generator is thread_local,
// so threads draw without a lock and without sharing a sequence.
Duration drawJitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> dist(0, kMaxInitialJitter.count() - 1);
  return Duration(dist(rng));
}

// The plugin call as a job for the pool. Built outside the coroutine: GCC 12
// mishandles init-captures of lambdas inside coroutine bodies.
std::function<Result<plugin::UpdateResult>()> updateCall(plugin::GroupPlugin& plugin,
                                                         const Context& ctx,
                                                         plugin::UpdateRequest req) {
  // The job keeps plugin and ctx by reference, so both must outlive the call; submitUpdate holds
  // them by awaiting the result with the context in its own frame. The lambda is mutable because
  // it moves the request out, which also means it can run just once.
  return [&plugin, &ctx, req = std::move(req)]() mutable {
    return plugin.Update(ctx, std::move(req));
  };
}

// "zone. IN DS tag algorithm digest-type DIGEST", one record a line.
std::string presentDS(const std::string& owner, const std::vector<model::KeyRecord>& records) {
  std::string out;
  for (const auto& r : records) {
    if (!out.empty()) out += '\n';
    std::string digest = r.Digest;
    // The cast to unsigned char is needed because toupper is undefined for a negative char. A
    // digest of 3490a680 comes out as 3490A680.
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out += fmt::format("{} IN DS {} {} {} {}", owner, r.Tag, r.Algorithm, r.DigestType, digest);
  }
  return out;
}

}  // namespace

asio::awaitable<Status> SaveAsync(status::Store& store) {
  // Suspends the coroutine until the store calls done with the result of the save. The store is
  // captured by reference and must outlive the request.
  co_return co_await runtime::AwaitCallback<Status>(
      [&store](std::function<void(Status)> done) { store.RequestSave(std::move(done)); });
}

// Spreads the first checks of a group's zones over time, so that a start does not query for all of
// them at once. Later waits come from Step, not from here.
Duration GroupRunner::FirstWait(const std::string& zone) const {
  const auto log = logging::ZoneLogger(group_, zone);
  if (skip_initial_jitter_) {
    log.Info("initial sleep bypassed");
    return Duration::zero();
  }
  const Duration jitter = drawJitter();
  log.Info("initial sleep before first check", {{"jitter", jitter}});
  return jitter;
}

// Returns the wait until the zone's next step, or nullopt once the context is cancelled, which
// tells the caller to schedule nothing more. An error or a refusal waits error_retry_interval_;
// nothing to do and a dry run wait check_interval_; an accepted update waits what
// applyUpdateResult returns. slot and report may be null.
asio::awaitable<std::optional<Duration>> GroupRunner::Step(const Context& ctx,
                                                           const std::string& zone,
                                                           const resolver::ZoneDNSClient& dns,
                                                           runtime::StepSlot* slot,
                                                           StepReport* report) const {
  // A zone that came due as the run ends starts nothing.
  if (ctx.Cancelled()) co_return std::nullopt;
  const ZoneView z{ctx, zone, dns, slot, logging::ZoneLogger(group_, zone), report};
  if (z.triggered()) z.log.Info("check triggered by NOTIFY");
  // The state comes first because the prepare step depends on it: it decides whether to resume an
  // operation, and it carries the last inception the replay guard compares with.
  const auto state = co_await loadOwnedState(z);
  auto prepared = co_await prepareUpdateRequest(z, state);
  Duration wait;
  if (!prepared) {
    // A refusal has reported itself already.
    if (report != nullptr && report->Outcome != StepReport::kRefused) {
      z.Report(StepReport::kFailed, prepared.error().message());
    }
    wait = error_retry_interval_;
  } else if (!prepared->request) {
    wait = check_interval_;
  } else if (dry_run_) {
    wait = reportDryRun(z, *prepared);
  } else {
    // Copied out now, since prepared is moved into submitUpdate before applyUpdateResult needs the
    // path.
    const StepReport::Path path = prepared->path;
    // What the zone's record keeps of the change: the inception of the
    // records it acted on, else that of the change before.
    std::optional<Timestamp> last;
    if (guard_replay_ && prepared->inception) {
      last = Timestamp{.unix_seconds = *prepared->inception, .nanos = 0, .offset_seconds = 0};
    } else if (guard_replay_ && state) {
      // Carries the earlier inception forward when the request has none. A continuation is such a
      // case: its Prepared has no inception, so without this the value stored when the operation
      // began would be lost once it finished.
      last = state->LastInception;
    }
    if (auto result = co_await submitUpdate(z, std::move(*prepared))) {
      wait = co_await applyUpdateResult(z, *result, path, last);
    } else {
      // submitUpdate has already reported why it has no result, so just the wait is set. The
      // stored record is untouched, and an operation that was in progress is tried again at the
      // next step.
      wait = error_retry_interval_;
    }
  }
  // Checked again because the run may have ended during one of the awaits. Any state the step had
  // to store has been handled by then.
  if (ctx.Cancelled()) co_return std::nullopt;
  z.log.Info("sleeping", {{"interval", wait}});
  co_return wait;
}

// Stands in for submitUpdate and applyUpdateResult in a dry run: the plugin is not called and the
// zone's record is not written. A continuation is told apart first, because its request resumes an
// operation and has no additions or removals to count.
Duration GroupRunner::reportDryRun(const ZoneView& z, const Prepared& prepared) const {
  if (prepared.continuing) {
    z.log.Info("dry run: would follow the operation in progress");
    z.Report(StepReport::kInProgress, "operation in progress, not followed in a dry run");
  } else {
    const size_t add = prepared.request->ToAdd.size();
    const size_t remove = prepared.request->ToRemove.size();
    switch (prepared.path) {
      case StepReport::kRollover:
        z.log.Info("dry run: would update DS records", {{"ds_add", add}, {"ds_remove", remove}});
        z.Report(StepReport::kWouldUpdate, fmt::format("add {}, remove {}", add, remove));
        break;
      case StepReport::kBootstrap:
        z.log.Info("dry run: would bootstrap the zone's first DS set", {{"ds_add", add}});
        z.Report(StepReport::kWouldUpdate, fmt::format("bootstrap: add {}", add));
        break;
      case StepReport::kRemoval:
        z.log.Info("dry run: would remove the zone's DS set", {{"ds_remove", remove}});
        z.Report(StepReport::kWouldUpdate, fmt::format("removal: remove {}", remove));
        break;
    }
    if (z.report != nullptr) z.report->Lifecycle = prepared.path;
  }
  return check_interval_;
}

asio::awaitable<std::optional<status::ZoneState>> GroupRunner::loadOwnedState(
    const ZoneView& z) const {
  auto state = store_.Get(z.zone);
  if (!state) co_return std::nullopt;
  // Both the group and the plugin must match. The raw state is the plugin's own data, and resuming
  // with another plugin's data would hand this one an operation it never started.
  if (state->Group == group_ && state->Plugin == plugin_name_) co_return state;
  z.log.Warn("discarding persisted state from different owner", {{"stored_group", state->Group},
                                                                 {"stored_plugin", state->Plugin},
                                                                 {"current_group", group_},
                                                                 {"current_plugin", plugin_name_}});
  if (dry_run_) co_return std::nullopt;  // nothing is stored in a dry run
  // Cleared and saved at once, so that the foreign record does not come back after a restart. The
  // zone then goes on as one without any state.
  store_.Clear(z.zone);
  co_await saveOrLog(z);
  co_return std::nullopt;
}

// Has three outcomes: an error, a Prepared without a request when there is nothing to do, and a
// Prepared with the request to submit. The order matters: an operation in progress comes first,
// then the desired keys, then the removal or acceptance of the key set, and the guards run last,
// once there is a change to guard.
asio::awaitable<Result<GroupRunner::Prepared>> GroupRunner::prepareUpdateRequest(
    const ZoneView& z, const std::optional<status::ZoneState>& state) const {
  // While an operation runs at the parent, no new difference is computed, so a second change
  // cannot be sent on top of it. The resulting DS set is not known here, hence the nullopt that
  // later reaches the confirmation.
  if (auto req = ContinuationRequest(z.zone, state))
    co_return Prepared{std::move(req), true, std::nullopt};
  std::optional<resolver::FetchResult> keys;
  std::optional<std::vector<dns::DSRecord>> current;
  if (strict_ && z.triggered()) {
    // A NOTIFY announced new records, which the resolvers may not have
    // yet, or only in part: the zone's own servers tell.
    z.log.Info("checking zone alignment");
    // The DS set is queried ahead of the keys, since the nameservers' answers are checked against
    // it.
    auto ds = co_await queryDS(z);
    if (!ds) co_return std::unexpected(ds.error());
    current = std::move(*ds);
    // Gives nullopt when the servers do not all validate and agree; the resolvers are then asked
    // below, and guardNameservers still has to confirm the change.
    keys = co_await nameserverKeys(z, *current);
  }
  // A set the servers agreed on, against this DS set, has passed what the
  // strict checks would ask them again.
  const bool from_servers = keys.has_value();
  if (!keys) {
    // queryDS has run already if current is set, and the check was announced with it. With
    // lifecycle() true the error is not logged yet: afterFailedFetch may find a zone without a DS
    // set, for which a failed fetch is no error, and logs it otherwise.
    auto fetched = co_await fetchKeys(z, /*announce=*/!current.has_value(),
                                      /*log_error=*/!lifecycle());
    if (!fetched) {
      if (!lifecycle()) co_return std::unexpected(fetched.error());
      co_return co_await afterFailedFetch(z, state, current, fetched.error());
    }
    keys = std::move(*fetched);
  }
  // Must come before acceptKeySet, which turns a sentinel down as not supported. With
  // allow_delete_ off the sentinel falls through to that answer.
  if (keys->sentinel && allow_delete_) {
    if (!current) {
      auto ds = co_await queryDS(z);
      if (!ds) co_return std::unexpected(ds.error());
      current = std::move(*ds);
    }
    co_return co_await prepareRemoval(z, *keys, *current, state);
  }
  if (!acceptKeySet(z, *keys)) co_return Prepared{};
  if (!current) {
    auto ds = co_await queryDS(z);
    if (!ds) co_return std::unexpected(ds.error());
    current = std::move(*ds);
  }
  auto req = planAlignment(z, *current, keys->keys);
  if (!req) co_return Prepared{};
  // Compares the signature inception of these records with that of the last change acted on, so
  // that an older signed set played back later does not undo a newer change.
  if (guard_replay_) {
    const Verdict replay =
        CheckReplay(keys->inception, state ? state->LastInception : std::nullopt);
    if (!replay.passed())
      co_return std::unexpected(refuseLifecycle(z, StepReport::kRollover, replay, &*req));
  }
  // Worked out once, while req is still whole, and used twice: guardChain checks it before the
  // change, and the confirmation expects it at the parent afterwards.
  auto resulting = ResultingDSSet(*current, *req);
  if (auto st = co_await guardChain(z, resulting, *req); !st) co_return std::unexpected(st.error());
  if (strict_ && !from_servers) {
    if (auto st = co_await guardNameservers(z, *current, *keys, *req); !st)
      co_return std::unexpected(st.error());
  }
  co_return Prepared{std::move(req), false, std::move(resulting), StepReport::kRollover,
                     keys->inception};
}

// Asks which keys sign the zone's DNSKEY set and refuses a change that would leave an algorithm of
// the DS set without one. If the set would hold DS records of algorithms 8 and 13 while keys of 13
// alone sign, the change is refused and 8 is named in the log. A failed query also stops the
// change, but as an error and not as a refusal.
asio::awaitable<Status> GroupRunner::guardChain(const ZoneView& z,
                                                const std::vector<model::KeyRecord>& resulting,
                                                const plugin::UpdateRequest& req) const {
  auto signing = co_await z.dns.ZoneSigningKeys(z.ctx, z.zone);
  if (!signing) {
    z.log.Error("failed to query DNSKEY records", {{"error", signing.error()}});
    co_return std::unexpected(signing.error());
  }
  const ChainVerdict verdict = CheckChain(resulting, *signing);
  if (verdict.Keeps) co_return Ok();
  // Sets the kRefused outcome before the error is returned. Step looks for it and would otherwise
  // report the same error again as kFailed.
  refuse(z, req,
         "no DS record of an algorithm would name a key that signs the "
         "zone's DNSKEY set",
         StepReport::kChain);
  z.log.Error(
      "refusing DS update: no DS record of an algorithm would name a key that signs the zone's "
      "DNSKEY set",
      {{"algorithms", JoinOrNone(verdict.UnsignedAlgorithms, dns::algoString)},
       {"ds_tags", JoinOrNone(verdict.Tags, [](uint16_t t) { return std::to_string(t); })},
       {"signing_keys", JoinOrNone(*signing, [](const dns::SigningKey& k) {
          return fmt::format("{}/{}", k.Tag, dns::algoString(k.Algorithm));
        })}});
  co_return Fail("the DS set after the update would break the chain of trust",
                 ErrorKind::kFailedPrecondition);
}

// Asks every address of the zone's nameservers and lets the change through on kConfirmed alone.
// Each other verdict reports its own cause, then leaves the switch for the shared error at the
// end.
asio::awaitable<Status> GroupRunner::guardNameservers(const ZoneView& z,
                                                      const std::vector<dns::DSRecord>& current,
                                                      const resolver::FetchResult& resolver,
                                                      const plugin::UpdateRequest& req) const {
  auto servers = co_await z.dns.ZoneNameservers(z.ctx, z.zone, kMaxNameserverAddresses);
  if (!servers) {
    z.log.Error("failed to find the zone's nameservers", {{"error", servers.error()}});
    co_return std::unexpected(servers.error());
  }
  // The lookup can return more addresses than the limit passed to it, so the size is tested here.
  // The list is not cut short, since an address left out could serve different records.
  if (servers->size() > kMaxNameserverAddresses) {
    refuse(z, req, "more nameserver addresses than strict checks ask",
           StepReport::kTooManyAddresses);
    z.log.Error("refusing DS update: the zone has more nameserver addresses than strict checks ask",
                {{"limit", kMaxNameserverAddresses}});
    co_return Fail("too many nameserver addresses", ErrorKind::kFailedPrecondition);
  }
  // The current DS set goes along because the servers' answers must validate from what the parent
  // serves now, not from the set the change would leave.
  const auto answers = co_await z.dns.AskNameservers(z.ctx, z.zone, *servers, current);
  const NameserverVerdict v = CheckNameservers(z.zone, *servers, answers, resolver);
  const auto joined = [&v] {
    std::string out;
    for (const auto& d : v.Details) out += (out.empty() ? "" : "; ") + d;
    return out;
  };
  switch (v.Verdict) {
    case NameserverVerdict::kConfirmed:
      co_return Ok();
    case NameserverVerdict::kFailed:
      refuse(z, req, "a nameserver failed the strict checks: " + joined(),
             StepReport::kNameserversFailed);
      z.log.Error("refusing DS update: a nameserver of the zone failed the strict checks",
                  {{"servers", joined()}});
      break;
    case NameserverVerdict::kDisagree:
      refuse(z, req, "the nameservers serve different CDS/CDNSKEY records",
             StepReport::kNameserversDisagree);
      z.log.Error("refusing DS update: the zone's nameservers serve different CDS/CDNSKEY records",
                  {{"servers", joined()}});
      break;
    case NameserverVerdict::kResolverDiffers:
      refuse(z, req, "the nameservers and the resolver give different CDS/CDNSKEY records",
             StepReport::kResolverDiffers);
      z.log.Error(
          "refusing DS update: the zone's nameservers and the resolver give different CDS/CDNSKEY "
          "records",
          {{"nameservers", v.Nameservers}, {"resolver", v.Resolver}});
      break;
  }
  co_return Fail("the zone's nameservers do not confirm the change",
                 ErrorKind::kFailedPrecondition);
}

// Every problem gives nullopt and not an error, because the caller can still fall back to the
// resolvers. No refusal is reported here for the same reason.
asio::awaitable<std::optional<resolver::FetchResult>> GroupRunner::nameserverKeys(
    const ZoneView& z, const std::vector<dns::DSRecord>& current) const {
  auto servers = co_await z.dns.ZoneNameservers(z.ctx, z.zone, kMaxNameserverAddresses);
  if (!servers || servers->size() > kMaxNameserverAddresses) co_return std::nullopt;
  const auto answers = co_await z.dns.AskNameservers(z.ctx, z.zone, *servers, current);
  // There is no resolver view to compare with yet, so an empty one is passed. The verdict may
  // therefore be kResolverDiffers, which means nothing here; Agreed is set whenever the servers
  // validated and agree, and is all that is read.
  NameserverVerdict v = CheckNameservers(z.zone, *servers, answers, resolver::FetchResult{});
  if (!v.Agreed) co_return std::nullopt;
  // Agreed implies that every answer validated, so the first one can be dereferenced and speaks
  // for all of them.
  z.log.Info("taking the CDS/CDNSKEY records from the zone's nameservers",
             {{"servers", servers->size()},
              {"records", answers.empty() ? "none" : DescribeServerKeys(*answers.front())}});
  logDesiredKeys(z.log, v.Agreed->keys);
  co_return std::move(v.Agreed);
}

asio::awaitable<Result<resolver::FetchResult>> GroupRunner::fetchKeys(const ZoneView& z,
                                                                      bool announce,
                                                                      bool log_error) const {
  if (announce) z.log.Info("checking zone alignment");
  auto keys = co_await z.dns.FetchZoneKeys(z.ctx, z.zone);
  if (!keys) {
    if (log_error) z.log.Error("failed to fetch zone keys", {{"error", keys.error()}});
    co_return keys;
  }
  logDesiredKeys(z.log, keys->keys);
  co_return keys;
}

bool GroupRunner::staleAfterTrigger(const ZoneView& z) const { return z.triggered() && !strict_; }

// False means the step ends without a request, and the report and log are already written. The
// caller turns that into an empty Prepared, so the zone waits check_interval_, even for
// kCDNSKEYMissing, which is reported as failed.
bool GroupRunner::acceptKeySet(const ZoneView& z, const resolver::FetchResult& fetched) const {
  switch (CheckKeySet(fetched, requires_cdnskey_)) {
    case KeySetVerdict::kUsable:
      return true;
    case KeySetVerdict::kSentinel:
      z.Report(StepReport::kSkipped, "DNSSEC removal requested (sentinel), not supported",
               StepReport::kSentinel);
      z.log.Warn(
          "zone has sentinel CDS/CDNSKEY (algorithm 0), DNSSEC removal requested - not supported, "
          "skipping");
      return false;
    case KeySetVerdict::kEmpty:
      z.Report(StepReport::kSkipped, "no CDS/CDNSKEY records", StepReport::kNoKeys);
      if (staleAfterTrigger(z)) {
        z.log.Info("no CDS/CDNSKEY records found, nothing to do", {{"note", kStaleNote}});
      } else {
        z.log.Info("no CDS/CDNSKEY records found, nothing to do");
      }
      return false;
    case KeySetVerdict::kCDNSKEYMissing:
      z.Report(StepReport::kFailed, "plugin requires CDNSKEY but only CDS is available");
      z.log.Error("plugin requires CDNSKEY but only CDS is available");
      return false;
  }
  // Reached just for a value outside the enumerators, which is treated as not usable.
  return false;
}

// An empty set is a success and means the parent serves no DS; an error means this is unknown.
// Callers must keep the two apart, or a failed query would look like a zone without DS records.
asio::awaitable<Result<std::vector<dns::DSRecord>>> GroupRunner::queryDS(const ZoneView& z) const {
  auto current = co_await z.dns.QueryDS(z.ctx, z.zone);
  if (!current) {
    z.log.Error("failed to query DS records", {{"error", current.error()}});
    co_return current;
  }
  logCurrentDS(z.log, *current);
  co_return current;
}

std::optional<plugin::UpdateRequest> GroupRunner::planAlignment(
    const ZoneView& z, const std::vector<dns::DSRecord>& current,
    const std::vector<model::KeyRecord>& desired) const {
  // No request means the sets already match. That is reported as kAligned here, so the caller has
  // nothing left to report.
  auto req = AlignmentRequest(z.zone, current, desired);
  if (!req) {
    z.Report(StepReport::kAligned, "");
    if (staleAfterTrigger(z)) {
      z.log.Info("zone is aligned, no changes needed", {{"note", kStaleNote}});
    } else {
      z.log.Info("zone is aligned, no changes needed");
    }
    return req;
  }
  logModifications(z.log, req->ToAdd, req->ToRemove);
  z.log.Info("zone is misaligned",
             {{"ds_add", req->ToAdd.size()}, {"ds_remove", req->ToRemove.size()}});
  return req;
}

// Returns the plugin's result, or nullopt when the gate declined or the call failed, both reported
// here. It takes Prepared by value because it moves the request to the worker and the resulting
// set to the confirmation.
asio::awaitable<std::optional<plugin::UpdateResult>> GroupRunner::submitUpdate(
    const ZoneView& z, Prepared prepared) const {
  // The plugin may take seconds: the loop's other zones go on meanwhile.
  if (z.slot != nullptr) z.slot->Release();
  if (z.report != nullptr && !prepared.continuing) {
    z.report->Added = static_cast<uint32_t>(prepared.request->ToAdd.size());
    z.report->Removed = static_cast<uint32_t>(prepared.request->ToRemove.size());
  }
  // Where the zone is shared with other daemons, the call must end while
  // this one surely owns it.
  Context call_ctx = z.ctx;
  // The gate may decline, and then the plugin is not called. Otherwise its context replaces the
  // zone's own for this call, while the checks for the run's stop still use z.ctx.
  if (call_gate_) {
    auto gated = call_gate_(z.zone, z.ctx);
    if (!gated) {
      z.Report(StepReport::kFailed,
               "not acting: the zone's ownership is not sure to last the call");
      z.log.Warn("not acting: the zone's ownership is not sure to last the call");
      co_return std::nullopt;
    }
    call_ctx = std::move(*gated);
  }
  // Taken before the request goes to the plugin; a continuation has none.
  const HookRecords records = hookRecords(z, *prepared.request);
  // Suspends here while a pool thread runs the plugin. call_ctx must stay in this frame until
  // then, since the job refers to it.
  auto result = co_await runtime::RunOn<Result<plugin::UpdateResult>>(
      pool_, updateCall(*plugin_, call_ctx, std::move(*prepared.request)));
  if (result) {
    // Raised for the step that sent the change, not for those that follow it. An operation that
    // takes three steps gives submitted in the first, nothing in the second and finished in the
    // third; one that completes at once gives both events in the same step.
    if (!prepared.continuing) raiseHook(z, "submitted", records);
    if (!result->InProgress) {
      raiseHook(z, prepared.path == StepReport::kRemoval ? "removed" : "finished", records);
      startConfirmation(z, co_await asio::this_coro::executor, std::move(prepared.resulting));
    }
    co_return std::move(*result);
  }
  z.Report(StepReport::kFailed, result.error().message());
  z.ReportCall(StepReport::kCallFailed);
  z.log.Error(prepared.continuing ? "failed to continue update" : "failed to submit update",
              {{"error", result.error()}});
  // A call cut short by the run's stop is no failure of the change: the
  // next run checks the zone again.
  if (!z.ctx.Cancelled()) raiseHook(z, "failed", records, result.error().message());
  co_return std::nullopt;
}

// Starts watching the parent's servers for the new DS set without holding up the zone's step. A
// zone has one current confirmation: a newer change replaces the older entry and cancels it, since
// the set it waits for is out of date.
void GroupRunner::startConfirmation(const ZoneView& z, const asio::any_io_executor& ex,
                                    std::optional<std::vector<model::KeyRecord>> expected) const {
  if (!confirm_timeout_ || dry_run_ || z.ctx.Cancelled()) return;
  ConfirmRequest req{z.zone, std::move(expected), clock_.Now(), *confirm_timeout_};
  // A context of its own, so that a later change can cancel this confirmation without stopping the
  // zone's run.
  const Context ctx = Context::WithCancel(z.ctx);
  std::optional<Context> older;
  uint64_t id = 0;
  {
    std::lock_guard lock(confirm_mu_);
    id = ++confirm_ids_;
    // try_emplace leaves an existing entry as it is, so the exchange then puts the new one in
    // place and yields the older context.
    auto [it, fresh] = confirming_.try_emplace(z.zone, Confirming{id, ctx});
    if (!fresh) older = std::exchange(it->second, Confirming{id, ctx}).ctx;
  }
  // Cancelled after the lock is released, so that nothing the cancellation sets off runs with
  // confirm_mu_ held.
  if (older) older->Cancel();
  runtime::LoopHold hold = z.slot != nullptr ? z.slot->Hold() : runtime::LoopHold();
  // The coroutine outlives this call and the step, so it gets the context, request and hold by
  // value. The DNS client is passed by reference, and it and this runner must last until the
  // confirmation ends.
  asio::co_spawn(ex, confirm(ctx, id, z.dns, std::move(req), std::move(hold)), asio::detached);
}

asio::awaitable<void> GroupRunner::confirm(Context ctx, uint64_t id,
                                           const resolver::ZoneDNSClient& dns, ConfirmRequest req,
                                           runtime::LoopHold hold) const {
  (void)hold;  // kept to the end of the frame
  // Copied because req is moved into ConfirmPublication, and the name is still needed afterwards
  // to find the entry.
  const std::string zone = req.zone;
  const auto outcome = co_await ConfirmPublication(
      ctx, dns, clock_, logging::ZoneLogger(group_, zone), std::move(req));
  {
    std::lock_guard lock(confirm_mu_);
    // The id tells whether the entry is still this confirmation's. If number 7 ends after number 8
    // has taken its place, erasing by zone alone would drop 8, and a later change could no longer
    // cancel it.
    if (auto it = confirming_.find(zone); it != confirming_.end() && it->second.id == id) {
      confirming_.erase(it);
    }
  }
  if (outcome && confirmations_ != nullptr) confirmations_->Confirmed(group_, *outcome);
}

void GroupRunner::refuse(const ZoneView& z, const plugin::UpdateRequest& req, std::string reason,
                         StepReport::Cause why) const {
  // The hook comes first and gets a copy of the reason, which the next line moves away.
  raiseHook(z, "refused", hookRecords(z, req), reason);
  z.Report(StepReport::kRefused, std::move(reason), why);
}

// Formats the records just when a hook could be raised, and gives empty texts otherwise.
// submitUpdate must call it before it moves the request to the worker.
GroupRunner::HookRecords GroupRunner::hookRecords(const ZoneView& z,
                                                  const plugin::UpdateRequest& req) const {
  if (hook_.runner == nullptr || dry_run_) return {};
  const std::string owner = dns::Qualify(z.zone);
  return {presentDS(owner, req.ToAdd), presentDS(owner, req.ToRemove)};
}

void GroupRunner::raiseHook(const ZoneView& z, const char* event, const HookRecords& records,
                            std::string error) const {
  // Does nothing without a runner or a command, and in a dry run, where no change is made that a
  // hook could announce. Callers need not test for this themselves.
  if (hook_.runner == nullptr || hook_.command.empty() || dry_run_) return;
  hook_.runner->Enqueue({hook_.command, event, z.zone, group_, plugin_name_, records.added,
                         records.removed, std::move(error)});
}

// Reports an accepted update, brings the stored record in line with it and returns the next wait.
// A finished operation leaves either its inception or no record at all; one still in progress
// leaves what ContinuationRequest needs at the next step.
asio::awaitable<Duration> GroupRunner::applyUpdateResult(const ZoneView& z,
                                                         const plugin::UpdateResult& result,
                                                         StepReport::Path path,
                                                         std::optional<Timestamp> last) const {
  const Duration wait = WaitAfterUpdate(result, check_interval_);
  StepReport::Result done = StepReport::kUpdated;
  if (path == StepReport::kBootstrap) done = StepReport::kBootstrapped;
  if (path == StepReport::kRemoval) done = StepReport::kRemoved;
  z.Report(result.InProgress ? StepReport::kInProgress : done,
           result.InProgress ? "operation in progress at the parent" : "");
  z.ReportCall(result.InProgress ? StepReport::kStillInProgress : StepReport::kDone);
  if (z.report != nullptr) z.report->Lifecycle = path;
  if (!result.InProgress) {
    // A guarded zone keeps what the change acted on; any other has nothing
    // left to keep.
    if (last) {
      // Stored as not in progress and without raw state, so the next step plans afresh, while
      // CheckReplay still finds the inception to compare with.
      persistState(z, false, std::nullopt, last);
    } else {
      store_.Clear(z.zone);
    }
    co_await saveOrLog(z);
    co_return wait;
  }
  // The plugin's latest raw state replaces the one before, so the next step resumes from where
  // this call ended. The inception goes along, to be kept until the operation finishes.
  persistState(z, true, result.Raw, last);
  co_await saveOrLog(z);
  z.log.Debug("operation still in progress", {{"next_wait", wait}});
  co_return wait;
}

// Builds a new record and does not update the old one, so a bootstrap wait kept earlier ends with
// the change. It does not save: callers follow it with saveOrLog.
void GroupRunner::persistState(const ZoneView& z, bool in_progress, std::optional<ValueMap> raw,
                               std::optional<Timestamp> last) const {
  status::ZoneState st;
  st.InProgress = in_progress;
  st.Group = group_;
  st.Plugin = plugin_name_;
  st.Raw = std::move(raw);
  st.LastInception = last;
  store_.Set(z.zone, std::move(st));
}

// A failed save is logged and changes neither the step's outcome nor its wait, since the change at
// the parent has already been accepted by then or needs no undoing.
asio::awaitable<void> GroupRunner::saveOrLog(const ZoneView& z) const {
  if (auto st = co_await SaveAsync(store_); !st) {
    z.log.Error("failed to save status", {{"error", st.error()}});
  }
}

}  // namespace keyferry::zone
