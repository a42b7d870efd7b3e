/*
 * Turns a group's option table into a ready RFC2136Group, or into an error that names the plugin
 * and group. Init keeps the logger that NewGroup later derives each group's logger from, so it
 * should run first. NewGroup checks every option before it builds the group, and no server is
 * contacted here: addresses are resolved and keys used when the group runs an update.
 */
#include "plugin/rfc2136/rfc2136_plugin.h"

#include "dns/name.h"
#include "dns/tsig.h"
#include "plugin/options.h"

namespace keyferry::plugin::rfc2136 {

const char* authModeName(authMode m) { return m == authMode::kTSIG ? "tsig" : "none"; }

OptionNames RFC2136Plugin::Options() const {
  // sig0 is read to be refused; no option is shared by the groups.
  return {{"server", "port", "ttl", "timeout", "tsig.key_name", "tsig.secret", "tsig.algorithm",
           "sig0"},
          {}};
}

Status RFC2136Plugin::Init(const std::optional<ValueMap>&, const logging::Logger& log) {
  log_ = log;
  return Ok();
}

// Each error carries the plugin and group names already, so the caller passes it on without its
// own prefix. A field that is not text reads as empty and is reported as missing.
Result<tsigConfig> parseTSIGConfig(const std::string& plugin_name, const std::string& group,
                                   const ValueMap& table) {
  tsigConfig t;
  t.keyName = TextOption(table, "key_name");
  if (t.keyName.empty()) {
    return Failf(ErrorKind::kInvalidArgument,
                 "{}: group {}: [plugin_config.tsig] missing required field 'key_name'",
                 plugin_name, group);
  }
  t.secret = TextOption(table, "secret");
  if (t.secret.empty()) {
    return Failf(ErrorKind::kInvalidArgument,
                 "{}: group {}: [plugin_config.tsig] missing required field 'secret'", plugin_name,
                 group);
  }
  t.algorithm = TextOption(table, "algorithm");
  // The default is filled in before both names are qualified, so a configured and a defaulted
  // algorithm take the same form.
  if (t.algorithm.empty()) t.algorithm = dns::kDefaultTSIGAlgorithm;
  t.keyName = dns::Qualify(t.keyName);
  t.algorithm = dns::Qualify(t.algorithm);
  return t;
}

Result<std::shared_ptr<GroupPlugin>> RFC2136Plugin::NewGroup(const std::string& group,
                                                             const ValueMap& options) {
  const std::string prefix = fmt::format("{}: group {}", kPluginName, group);
  // The integer and duration readers take an optional table, unlike the text and presence readers.
  const std::optional<ValueMap> opts = options;

  const std::string server = TextOption(options, "server");
  if (server.empty())
    return Fail(prefix + ": missing required field 'server'", ErrorKind::kInvalidArgument);

  auto port = ParseIntOption(opts, "port", 53);
  if (!port) return WrapFail(prefix, port.error());
  // This must come before the cast to uint16_t below, where 65536 would wrap to 0.
  if (*port < 1 || *port > 65535)
    return Fail(prefix + ": port must be between 1 and 65535", ErrorKind::kInvalidArgument);

  // Left unset, added records take the minimum field of the parent's SOA as their TTL. An explicit
  // 0 is refused, not read as unset.
  std::optional<uint32_t> ttl;
  if (HasOption(options, "ttl")) {
    auto t = ParseIntOption(opts, "ttl", 0);
    if (!t) return WrapFail(prefix, t.error());
    if (*t < 1 || *t > 4294967295LL)
      return Fail(prefix + ": ttl must be between 1 and 4294967295", ErrorKind::kInvalidArgument);
    ttl = static_cast<uint32_t>(*t);
  }

  authConfig auth;
  if (HasOption(options, "tsig")) {
    // HasOption has just found a non-null value, so the pointer can be used without a test.
    const Value* v = Lookup(options, "tsig");
    if (!v->is_map())
      return Fail(prefix + ": [plugin_config.tsig] must be a table", ErrorKind::kInvalidArgument);
    auto t = parseTSIGConfig(kPluginName, group, v->as_map());
    if (!t) return std::unexpected(t.error());
    auth.mode = authMode::kTSIG;
    auth.tsig = std::move(*t);
  }

  if (HasOption(options, "sig0"))
    return Fail(prefix + ": SIG(0) authentication is not yet implemented",
                ErrorKind::kInvalidArgument);

  // Zero stands for no timeout set: the group's exchange then uses kDefaultExchangeTimeout.
  auto timeout = ParseDurationOption(opts, "timeout", Duration(0));
  if (!timeout) return WrapFail(prefix, timeout.error());

  transportConfig client{*timeout};
  const std::string addr = dns::JoinHostPort(server, static_cast<uint16_t>(*port));
  // Without a prior Init there is no stored logger, and the default one serves.
  const logging::Logger base = log_ ? *log_ : logging::Default();
  logging::Logger log = base.With({{"group", group}});
  // Only the name of the authentication mode is logged, never the key name or secret.
  log.Info("rfc2136 group configured", {{"server", server},
                                        {"port", *port},
                                        {"auth", authModeName(auth.mode)},
                                        {"timeout", *timeout}});
  return std::shared_ptr<GroupPlugin>(
      std::make_shared<RFC2136Group>(std::move(log), addr, ttl, client, std::move(auth)));
}

void RegisterRFC2136() {
  // The factory makes a new plugin on each call, so instances do not share a logger set by Init.
  Register(kPluginName, [] { return std::make_shared<RFC2136Plugin>(); });
}

}  // namespace keyferry::plugin::rfc2136
