#include "core/zone/zone_runner.h"

#include <random>

#include "core/compare/compare.h"
#include "core/zone/keyset_log.h"

namespace keyferry::zone {

ZoneRunner::ZoneRunner(std::string group, std::string zone, Duration check_interval,
                       Duration error_retry_interval,
                       std::shared_ptr<plugin::GroupPlugin> plugin, status::Store& store,
                       const dns::ZoneDNSClient& dns, bool skip_initial_jitter)
    : group_(std::move(group)),
      zone_(std::move(zone)),
      check_interval_(check_interval),
      error_retry_interval_(error_retry_interval),
      plugin_(std::move(plugin)),
      dns_(dns),
      store_(store),
      log_(logging::ZoneLogger(group_, zone_)),
      skip_initial_jitter_(skip_initial_jitter) {}

std::unique_ptr<ZoneRunner> NewZoneRunner(std::string group, std::string zone,
                                          Duration check_interval, Duration error_retry_interval,
                                          std::shared_ptr<plugin::GroupPlugin> plugin,
                                          status::Store& store, const dns::ZoneDNSClient& dns,
                                          bool skip_initial_jitter) {
  return std::make_unique<ZoneRunner>(std::move(group), std::move(zone), check_interval,
                                      error_retry_interval, std::move(plugin), store, dns,
                                      skip_initial_jitter);
}

namespace {

Duration DrawJitter() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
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
    if (!sleep(ctx, jitter)) return;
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
    wait = error_retry_interval_;
  } else if (!prepared->request) {
    wait = check_interval_;
  } else {
    auto result = plugin_->Update(ctx, std::move(*prepared->request));
    if (result) {
      wait = applyUpdateResult(*result);
    } else {
      log_.Error(prepared->continuing ? "failed to continue update" : "failed to submit update",
                 {{"error", result.error()}});
      wait = error_retry_interval_;
    }
  }
  return {wait, !ctx.Cancelled()};
}

std::optional<status::ZoneState> ZoneRunner::loadOwnedState() {
  auto state = store_.Get(zone_);
  if (!state) return std::nullopt;
  const std::string plugin_name = plugin_->Name();
  if (state->Group == group_ && state->Plugin == plugin_name) return state;
  log_.Warn("discarding persisted state from different owner",
            {{"stored_group", state->Group},
             {"stored_plugin", state->Plugin},
             {"current_group", group_},
             {"current_plugin", plugin_name}});
  store_.Clear(zone_);
  saveOrLog();
  return std::nullopt;
}

Result<ZoneRunner::Prepared> ZoneRunner::prepareUpdateRequest(
    const Context& ctx, const std::optional<status::ZoneState>& state) {
  if (state && state->InProgress) {
    plugin::UpdateRequest req;
    req.Zone = zone_;
    req.Raw = state->Raw ? *state->Raw : ValueMap{};
    return Prepared{std::move(req), true};
  }
  log_.Info("checking zone alignment");
  auto keys = dns_.FetchZoneKeys(ctx, zone_);
  if (!keys) {
    log_.Error("failed to fetch zone keys", {{"error", keys.error()}});
    return std::unexpected(keys.error());
  }
  logDesiredKeys(log_, keys->keys);
  if (keys->sentinel) {
    log_.Warn(
        "zone has sentinel CDS/CDNSKEY (algorithm 0), DNSSEC removal requested - not supported, "
        "skipping");
    return Prepared{};
  }
  if (keys->keys.empty()) {
    log_.Info("no CDS/CDNSKEY records found, nothing to do");
    return Prepared{};
  }
  if (plugin_->Capabilities().RequiresCDNSKEY) {
    for (const auto& k : keys->keys) {
      if (!k.PublicKey) {
        log_.Error("plugin requires CDNSKEY but only CDS is available");
        return Prepared{};
      }
    }
  }
  auto current = dns_.QueryDS(ctx, zone_);
  if (!current) {
    log_.Error("failed to query DS records", {{"error", current.error()}});
    return std::unexpected(current.error());
  }
  logCurrentDS(log_, *current);
  auto diff = compare::CompareDS(*current, keys->keys);
  if (diff.ToAdd.empty() && diff.ToRemove.empty()) {
    log_.Info("zone is aligned, no changes needed");
    return Prepared{};
  }
  logModifications(log_, diff.ToAdd, diff.ToRemove);
  log_.Info("zone is misaligned", {{"ds_add", diff.ToAdd.size()}, {"ds_remove", diff.ToRemove.size()}});
  plugin::UpdateRequest req;
  req.Zone = zone_;
  req.ToAdd = std::move(diff.ToAdd);
  req.ToRemove = std::move(diff.ToRemove);
  return Prepared{std::move(req), false};
}

Duration ZoneRunner::applyUpdateResult(const plugin::UpdateResult& result) {
  if (!result.InProgress) {
    store_.Clear(zone_);
    saveOrLog();
    return check_interval_;
  }
  persistState(true, result.Raw);
  saveOrLog();
  const Duration wait =
      result.NextWait > Duration::zero() ? result.NextWait : kDefaultInProgressWait;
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
  if (auto st = store_.Save(); !st) log_.Error("failed to save status", {{"error", st.error()}});
}

bool ZoneRunner::sleepForInterval(const Context& ctx, Duration wait) {
  if (ctx.Cancelled()) return false;
  log_.Info("sleeping", {{"interval", wait}});
  return sleep(ctx, wait);
}

bool ZoneRunner::sleep(const Context& ctx, Duration d) {
  if (ctx.Cancelled()) return false;
  if (d <= Duration::zero()) return true;
  const auto now = std::chrono::steady_clock::now();
  // Saturate instead of overflowing for absurdly long waits.
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  const auto until = d < room ? now + d : std::chrono::steady_clock::time_point::max();
  std::unique_lock lock(sleep_mu_);
  // The wait registers on the token only for its own duration, so nothing
  // outlives the call.
  sleep_cv_.wait_until(lock, ctx.token(), until, [] { return false; });
  return !ctx.token().stop_requested();
}

}  // namespace keyferry::zone
