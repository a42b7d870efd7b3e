/*
 * Runs the check loop of one zone: an optional random initial sleep, then a step and a sleep in
 * turn until the context is cancelled. A step either continues an operation recorded in the store
 * or fetches the zone's keys and DS set and works out the difference, then hands any request to
 * the plugin. The outcome selects the next wait and decides whether the stored state is kept or
 * cleared. The store carries an unfinished operation from one step to the next, so each step
 * begins by reading it.
 */
#include "core/zone/zone_runner.h"

#include <random>

#include "core/zone/keyset_log.h"

namespace keyferry::zone {

// The logger is built from the members group_ and zone_ because the parameters have been moved
// from. Both members must therefore be declared before log_ in the class, since declaration order
// sets the order of initialisation.
ZoneRunner::ZoneRunner(std::string group, std::string zone, Duration check_interval,
                       Duration error_retry_interval, std::shared_ptr<plugin::GroupPlugin> plugin,
                       status::Store& store, const dns::ZoneDNSClient& dns,
                       bool skip_initial_jitter, const Clock& clock)
    : group_(std::move(group)),
      zone_(std::move(zone)),
      check_interval_(check_interval),
      error_retry_interval_(error_retry_interval),
      plugin_(std::move(plugin)),
      dns_(dns),
      store_(store),
      log_(logging::ZoneLogger(group_, zone_)),
      skip_initial_jitter_(skip_initial_jitter),
      clock_(clock) {}

std::unique_ptr<ZoneRunner> NewZoneRunner(std::string group, std::string zone,
                                          Duration check_interval, Duration error_retry_interval,
                                          std::shared_ptr<plugin::GroupPlugin> plugin,
                                          status::Store& store, const dns::ZoneDNSClient& dns,
                                          bool skip_initial_jitter, const Clock& clock) {
  return std::make_unique<ZoneRunner>(std::move(group), std::move(zone), check_interval,
                                      error_retry_interval, std::move(plugin), store, dns,
                                      skip_initial_jitter, clock);
}

namespace {

Duration DrawJitter() {
  // One generator per thread, so runners on different threads share no random state and need no
  // lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The distribution includes its upper bound, hence the minus one: the jitter stays below
  // kMaxInitialJitter.
  std::uniform_int_distribution<int64_t> dist(0, kMaxInitialJitter.count() - 1);
  return Duration(dist(rng));
}

}  // namespace

void ZoneRunner::Run(const Context& ctx) {
  if (skip_initial_jitter_) {
    log_.Info("initial sleep bypassed");
  } else {
    const Duration jitter = DrawJitter();
    log_.Info("initial sleep before first check", {{"jitter", jitter}});
    // A sleep that returns false ends the run before any check is made.
    if (!clock_.Sleep(ctx, jitter)) return;
  }
  for (;;) {
    const StepOutcome out = runStep(ctx);
    if (!out.go_on) return;
    if (!sleepForInterval(ctx, out.wait)) return;
  }
}

ZoneRunner::StepOutcome ZoneRunner::runStep(const Context& ctx) {
  const auto state = loadOwnedState();
  auto prepared = prepareUpdateRequest(ctx, state);
  Duration wait;
  if (!prepared) {
    // A DNS error has been logged by the time it gets here; only the shorter or longer retry
    // interval is left to choose.
    wait = error_retry_interval_;
  } else if (!prepared->request) {
    // No request is not an error: the zone is aligned or its key set was not accepted, so the
    // normal interval applies.
    wait = check_interval_;
  } else if (auto result = submitUpdate(ctx, std::move(*prepared))) {
    wait = applyUpdateResult(*result);
  } else {
    wait = error_retry_interval_;
  }
  // Cancellation is read after the result has been applied, so an update that finished during a
  // stop still has its state stored or cleared.
  return {wait, !ctx.Cancelled()};
}

std::optional<status::ZoneState> ZoneRunner::loadOwnedState() {
  auto state = store_.Get(zone_);
  if (!state) return std::nullopt;
  const std::string plugin_name = plugin_->Name();
  // Both group and plugin must match, because the stored data of an operation is meant for the
  // plugin that began it. On a mismatch the entry is cleared and saved, and the step goes on as if
  // nothing had been stored.
  if (state->Group == group_ && state->Plugin == plugin_name) return state;
  log_.Warn("discarding persisted state from different owner", {{"stored_group", state->Group},
                                                                {"stored_plugin", state->Plugin},
                                                                {"current_group", group_},
                                                                {"current_plugin", plugin_name}});
  store_.Clear(zone_);
  saveOrLog();
  return std::nullopt;
}

Result<ZoneRunner::Prepared> ZoneRunner::prepareUpdateRequest(
    const Context& ctx, const std::optional<status::ZoneState>& state) {
  // An operation under way is continued before any DNS query, so neither keys nor DS records are
  // read in that step. The flag true only selects the wording of a later error message.
  if (auto req = ContinuationRequest(zone_, state)) return Prepared{std::move(req), true};
  auto keys = fetchKeys(ctx);
  if (!keys) return std::unexpected(keys.error());
  // An empty Prepared means nothing to do, unlike the error returns around it, which lead to the
  // retry interval.
  if (!acceptKeySet(*keys)) return Prepared{};
  auto current = queryDS(ctx);
  if (!current) return std::unexpected(current.error());
  return Prepared{planAlignment(*current, keys->keys), false};
}

Result<dns::FetchResult> ZoneRunner::fetchKeys(const Context& ctx) {
  log_.Info("checking zone alignment");
  auto keys = dns_.FetchZoneKeys(ctx, zone_);
  if (!keys) {
    log_.Error("failed to fetch zone keys", {{"error", keys.error()}});
    return keys;
  }
  logDesiredKeys(log_, keys->keys);
  return keys;
}

bool ZoneRunner::acceptKeySet(const dns::FetchResult& fetched) {
  // Only kUsable lets the step go on to the DS query. The other verdicts are logged here, as the
  // caller sees no more than false.
  switch (CheckKeySet(fetched, plugin_->Capabilities().RequiresCDNSKEY)) {
    case KeySetVerdict::kUsable:
      return true;
    case KeySetVerdict::kSentinel:
      log_.Warn(
          "zone has sentinel CDS/CDNSKEY (algorithm 0), DNSSEC removal requested - not supported, "
          "skipping");
      return false;
    case KeySetVerdict::kEmpty:
      log_.Info("no CDS/CDNSKEY records found, nothing to do");
      return false;
    case KeySetVerdict::kCDNSKEYMissing:
      log_.Error("plugin requires CDNSKEY but only CDS is available");
      return false;
  }
  return false;
}

Result<std::vector<dns::DSRecord>> ZoneRunner::queryDS(const Context& ctx) {
  auto current = dns_.QueryDS(ctx, zone_);
  if (!current) {
    log_.Error("failed to query DS records", {{"error", current.error()}});
    return current;
  }
  logCurrentDS(log_, *current);
  return current;
}

std::optional<plugin::UpdateRequest> ZoneRunner::planAlignment(
    const std::vector<dns::DSRecord>& current, const std::vector<model::KeyRecord>& desired) {
  auto req = AlignmentRequest(zone_, current, desired);
  if (!req) {
    log_.Info("zone is aligned, no changes needed");
    return req;
  }
  logModifications(log_, req->ToAdd, req->ToRemove);
  log_.Info("zone is misaligned",
            {{"ds_add", req->ToAdd.size()}, {"ds_remove", req->ToRemove.size()}});
  return req;
}

std::optional<plugin::UpdateResult> ZoneRunner::submitUpdate(const Context& ctx,
                                                             Prepared prepared) {
  // The request must be present, which runStep has checked, and is moved out here, so
  // prepared.request is not to be used afterwards.
  auto result = plugin_->Update(ctx, std::move(*prepared.request));
  if (result) return std::move(*result);
  // A failure leaves the store untouched, so a recorded operation is continued again after the
  // retry interval.
  log_.Error(prepared.continuing ? "failed to continue update" : "failed to submit update",
             {{"error", result.error()}});
  return std::nullopt;
}

Duration ZoneRunner::applyUpdateResult(const plugin::UpdateResult& result) {
  const Duration wait = WaitAfterUpdate(result, check_interval_);
  if (!result.InProgress) {
    // Clearing the finished operation makes the next step start from a fresh comparison instead of
    // continuing it.
    store_.Clear(zone_);
    saveOrLog();
    return wait;
  }
  // Raw is stored with the owner's group and plugin name, which loadOwnedState checks before the
  // next step uses it.
  persistState(true, result.Raw);
  saveOrLog();
  log_.Debug("operation still in progress", {{"next_wait", wait}});
  return wait;
}

void ZoneRunner::persistState(bool in_progress, std::optional<ValueMap> raw) {
  status::ZoneState st;
  st.InProgress = in_progress;
  st.Group = group_;
  st.Plugin = plugin_->Name();
  st.Raw = std::move(raw);
  store_.Set(zone_, std::move(st));
}

void ZoneRunner::saveOrLog() {
  // A failed save is logged and goes no further: the wait already chosen and the loop are
  // unaffected.
  if (auto st = store_.Save(); !st) log_.Error("failed to save status", {{"error", st.error()}});
}

bool ZoneRunner::sleepForInterval(const Context& ctx, Duration wait) {
  // Testing first keeps a cancelled run from logging a sleep that will not take place.
  if (ctx.Cancelled()) return false;
  log_.Info("sleeping", {{"interval", wait}});
  return clock_.Sleep(ctx, wait);
}

}  // namespace keyferry::zone
