/*
 * Holds the settings that groups share and builds the groups. Init reads the global options into
 * one limiter and three waits. NewGroup then reads a group's own options, gives it a client with
 * its own keys and a pointer back to the plugin, and returns it only after a credential check.
 * Init has to run first, because that check already goes through the limiter.
 */
#include "plugin/ovhv1/ovhv1_plugin.h"

#include "plugin/options.h"

namespace keyferry::plugin::ovhv1 {

namespace {

// The options of [plugins."ovh-v1"], which a group's table must not hold.
constexpr const char* kGlobalOptions[] = {"max_concurrency", "wait_submit", "wait_poll_urgent",
                                          "wait_poll_passive"};

}  // namespace

OptionNames OVHv1Plugin::Options() const {
  OptionNames names{
      {"endpoint", "application_key", "application_secret", "consumer_key", "allow_acceleration"},
      {}};
  for (const char* key : kGlobalOptions) {
    names.Global.emplace_back(key);
    // Read in a group's table too, to be refused there.
    names.Group.emplace_back(key);
  }
  return names;
}

// Stops at the first bad option. The wait members are assigned only after all three values have
// passed, though the limiter is set by then.
Status OVHv1Plugin::Init(const std::optional<ValueMap>& options, const logging::Logger& log) {
  log_ = log;
  auto max = ParseIntOption(options, "max_concurrency", 1);
  if (!max) return WrapFail(kPluginName, max.error());
  auto limiter = NewLimiter(*max);
  if (!limiter)
    return WrapFail(fmt::format("{}: invalid max_concurrency", kPluginName), limiter.error());
  throttle = *limiter;

  struct WaitOption {
    const char* key;
    Duration def;
    Duration value{0};
  } waits[] = {{"wait_submit", kDefaultWaitSubmit},
               {"wait_poll_urgent", kDefaultWaitPollUrgent},
               {"wait_poll_passive", kDefaultWaitPollPassive}};
  for (auto& w : waits) {
    auto d = ParseDurationOption(options, w.key, w.def);
    if (!d) return WrapFail(kPluginName, d.error());
    // Zero is refused as well as negative values, for defaults and configured waits alike.
    if (*d <= Duration::zero())
      return Failf(ErrorKind::kInvalidArgument, "{}: {} must be greater than zero", kPluginName,
                   w.key);
    w.value = *d;
  }
  // Read by position, so these indexes must follow the order of the waits array.
  waitSubmit = waits[0].value;
  waitPollUrgent = waits[1].value;
  waitPollPassive = waits[2].value;

  log.Info("configured ovh api throttling", {{"max_concurrency", *max}});
  log.Info("configured ovh wait policy", {{"wait_submit", waitSubmit},
                                          {"wait_poll_urgent", waitPollUrgent},
                                          {"wait_poll_passive", waitPollPassive}});
  return Ok();
}

// Falls back to the default logger when Init has not stored one.
logging::Logger OVHv1Plugin::groupLogger(const std::string& group) const {
  const logging::Logger base = log_ ? *log_ : logging::Default();
  return base.With({{"group", group}});
}

Result<std::shared_ptr<GroupPlugin>> OVHv1Plugin::NewGroup(const std::string& group,
                                                           const ValueMap& options) {
  for (const char* key : kGlobalOptions) {
    // The key's presence is enough to refuse it, whatever its value.
    if (options.count(key)) {
      return Failf(ErrorKind::kInvalidArgument,
                   "{}: {} must be configured in [plugins.\"{}\"], not in [group.{}.plugin_config]",
                   kPluginName, key, kPluginName, group);
    }
  }
  // Gives empty text for an option that is absent or not a string. A numeric application_key is
  // therefore reported as missing, and a numeric endpoint falls back to "ovh-eu".
  auto text = [&](const char* key) {
    const Value* v = Lookup(options, key);
    return v != nullptr && v->is_string() ? v->as_string() : std::string();
  };
  std::string endpoint = text("endpoint");
  if (endpoint.empty()) endpoint = "ovh-eu";
  const std::string app_key = text("application_key");
  const std::string app_secret = text("application_secret");
  const std::string consumer_key = text("consumer_key");
  if (app_key.empty() || app_secret.empty() || consumer_key.empty()) {
    return Failf(ErrorKind::kInvalidArgument,
                 "{}: missing credentials (application_key, application_secret, consumer_key)",
                 kPluginName);
  }
  auto client = ovhAPIClient::New(endpoint, app_key, app_secret, consumer_key);
  if (!client) return WrapFail(fmt::format("{}: creating client", kPluginName), client.error());

  // The request logger is attached before the client moves into the group, so the credential check
  // is logged too.
  logging::Logger log = groupLogger(group);
  (*client)->SetRequestLogger(
      std::make_shared<ovhSlogLogger>(log.With({{"component", "ovh_http"}})));
  const Value* accel = Lookup(options, "allow_acceleration");
  // Acceleration is on unless the option is the boolean false.
  const bool allow = accel != nullptr && accel->is_bool() ? accel->as_bool() : true;
  // The group shares ownership of the plugin, which keeps the limiter alive as long as the group.
  // shared_from_this needs a plugin already held by a shared_ptr, as RegisterOVHv1 makes it.
  auto g = std::make_shared<OVHv1Group>(shared_from_this(), std::move(*client), log, allow);
  // Uses a background context, since NewGroup is given none. On failure the new group is dropped
  // and the caller gets the error.
  if (auto st = g->checkCredentials(Context::Background()); !st) return std::unexpected(st.error());
  return std::shared_ptr<GroupPlugin>(g);
}

void ovhSlogLogger::LogRequest(const RequestInfo& req) {
  log_.Debug("ovh_http_request",
             {{"method", req.method}, {"url", req.url}, {"content_length", req.content_length}});
}

void ovhSlogLogger::LogResponse(const ResponseInfo& resp) {
  log_.Debug("ovh_http_response", {{"status", resp.status},
                                   {"status_code", resp.status_code},
                                   {"content_length", resp.content_length},
                                   {"query_id", resp.query_id}});
}

// Registers a factory, so a plugin object exists only once the factory is called, and each call
// makes a separate one with its own limiter and waits.
void RegisterOVHv1() {
  Register(kPluginName, [] { return std::make_shared<OVHv1Plugin>(); });
}

}  // namespace keyferry::plugin::ovhv1
