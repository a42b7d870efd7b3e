/*
 * Turns a loaded configuration into one JSON text, written in a single pass through one
 * JsonWriter. DumpConfig writes the known fields itself, leaves the cluster table to writeCluster,
 * and sends the free-form plugin tables through masked first. Secrets in known fields are replaced
 * where they are written; those in free-form tables are found by key name. The order of the calls
 * is the order of the output, and each key must be followed by exactly one value, so optional
 * settings are tested before their key is written.
 */
#include "cmd/dump.h"

#include "base/json.h"
#include "base/text.h"
#include "dns/tsig.h"

namespace keyferry::cmd {

namespace {

// Whole names are compared: "Secret" matches, "secret_id" does not. A plugin option that holds a
// credential is masked only if its name is listed here.
bool isSecretKey(std::string_view key) {
  // Keys inside lists keep their spelling, so compare without letter case.
  return EqualFold(key, "application_secret") || EqualFold(key, "consumer_key") ||
         EqualFold(key, "secret") || EqualFold(key, "http_token") ||
         EqualFold(key, "etcd_password") || EqualFold(key, "password");
}

// Builds a masked copy by recursion and leaves the configuration itself unchanged.
Value masked(const Value& v) {
  if (v.is_map()) {
    ValueMap out;
    // The value under a secret key is replaced whole, whatever its type: {"secret": {"a": 1}}
    // becomes {"secret": "********"}.
    for (const auto& [k, e] : v.as_map()) out[k] = isSecretKey(k) ? Value(kSecretMask) : masked(e);
    return out;
  }
  if (v.is_list()) {
    ValueList out;
    // Elements have no key of their own, so a plain string is copied as it is, while a map inside
    // the list still has its keys checked.
    for (const auto& e : v.as_list()) out.push_back(masked(e));
    return out;
  }
  return v;
}

// The [cluster] table: each optional setting only when set, the password
// masked.
void writeCluster(JsonWriter& w, const config::ClusterConfig& c) {
  w.BeginObject();
  w.Key("etcd_endpoints");
  w.BeginArray();
  for (const auto& url : c.EtcdEndpoints) w.String(url);
  w.EndArray();
  w.Key("name");
  w.String(c.Name);
  if (!c.Member.empty()) {
    w.Key("member");
    w.String(c.Member);
  }
  if (c.LeaseTTL) {
    w.Key("lease_ttl");
    w.Int(c.LeaseTTL->count());
  }
  if (c.EtcdUser) {
    w.Key("etcd_user");
    w.String(*c.EtcdUser);
  }
  if (c.EtcdPassword) {
    w.Key("etcd_password");
    w.String(kSecretMask);
  }
  // Pointers to the optionals avoid copying them; below, *path is the optional and **path its
  // text.
  const std::pair<const char*, const std::optional<std::string>*> files[] = {
      {"etcd_ca_file", &c.EtcdCAFile},
      {"etcd_cert_file", &c.EtcdCertFile},
      {"etcd_key_file", &c.EtcdKeyFile},
  };
  for (const auto& [key, path] : files) {
    if (!*path) continue;
    w.Key(key);
    w.String(**path);
  }
  w.EndObject();
}

}  // namespace

Result<std::string> DumpConfig(const config::Config& cfg) {
  JsonWriter w(/*indent=*/true);
  w.BeginObject();
  w.Key("status_file");
  w.String(cfg.StatusFile);
  w.Key("dns_timeout");
  w.Int(cfg.DNSTimeout.count());
  if (cfg.DNSMaxInflight) {
    w.Key("dns_max_inflight");
    w.Int(*cfg.DNSMaxInflight);
  }
  w.Key("log_level");
  w.String(cfg.LogLevel);
  if (cfg.HTTPListen) {
    w.Key("http_listen");
    w.String(*cfg.HTTPListen);
  }
  if (cfg.HTTPToken) {
    w.Key("http_token");
    w.String(kSecretMask);
  }
  // A list that is set but empty is written as [], which keeps it distinct from one that is not
  // set.
  if (cfg.NotifyListen) {
    w.Key("notify_listen");
    w.BeginArray();
    for (const auto& a : *cfg.NotifyListen) w.String(a);
    w.EndArray();
  }
  if (cfg.NotifyMinInterval) {
    w.Key("notify_min_interval");
    w.Int(cfg.NotifyMinInterval->count());
  }
  if (cfg.NotifyTSIG) {
    w.Key("notify_tsig");
    w.BeginObject();
    for (const auto& [name, key] : *cfg.NotifyTSIG) {
      w.Key(name);
      w.BeginObject();
      w.Key("algorithm");
      w.String(key.Algorithm.empty() ? std::string(dns::kDefaultTSIGAlgorithm) : key.Algorithm);
      w.Key("secret");
      w.String(kSecretMask);
      w.EndObject();
    }
    w.EndObject();
  }
  if (cfg.Cluster) {
    w.Key("cluster");
    writeCluster(w, *cfg.Cluster);
  }
  w.Key("groups");
  w.BeginObject();
  for (const auto& [name, g] : cfg.Groups) {
    w.Key(name);
    w.BeginObject();
    w.Key("plugin");
    w.String(g.Plugin);
    w.Key("check_interval");
    w.Int(g.CheckInterval.count());
    w.Key("error_retry_interval");
    w.Int(g.ErrorRetryInterval.count());
    if (g.Safety) {
      w.Key("safety");
      w.String(*g.Safety);
    }
    if (g.OnChange) {
      w.Key("on_change");
      w.BeginArray();
      for (const auto& arg : *g.OnChange) w.String(arg);
      w.EndArray();
    }
    if (g.ConfirmTimeout) {
      w.Key("confirm_timeout");
      w.Int(g.ConfirmTimeout->count());
    }
    if (g.Bootstrap) {
      w.Key("bootstrap");
      w.String(*g.Bootstrap);
    }
    if (g.BootstrapDelay) {
      w.Key("bootstrap_delay");
      w.Int(g.BootstrapDelay->count());
    }
    if (g.AllowDelete) {
      w.Key("allow_delete");
      w.Bool(*g.AllowDelete);
    }
    // The zones written in the configuration; those of a zones file are
    // counted, not listed (a file may hold a million).
    w.Key("zones");
    w.BeginArray();
    // Relies on the file's zones standing last in Zones. Adding on the left avoids an unsigned
    // subtraction that could wrap: with 5 zones, 3 of them from the file, indexes 0 and 1 are
    // listed.
    for (size_t i = 0; i + g.ZonesFromFile < g.Zones.size(); ++i) w.String(g.Zones[i]);
    w.EndArray();
    if (g.ZonesFile) {
      w.Key("zones_file");
      w.BeginObject();
      w.Key("path");
      w.String(*g.ZonesFile);
      w.Key("zones");
      w.Uint(g.ZonesFromFile);
      w.EndObject();
    }
    w.Key("plugin_config");
    if (g.PluginConfig) {
      // An error here abandons the partly written text along with the writer.
      if (auto st = w.Write(masked(*g.PluginConfig)); !st) return std::unexpected(st.error());
    } else {
      w.Null();
    }
    w.EndObject();
  }
  w.EndObject();
  if (cfg.Plugins && !cfg.Plugins->empty()) {
    w.Key("plugins");
    w.BeginObject();
    for (const auto& [name, opts] : *cfg.Plugins) {
      w.Key(name);
      // Global options have no secret keys; mask anyway so that a
      // credential put in the wrong table is never printed.
      if (auto st = w.Write(masked(opts)); !st) return std::unexpected(st.error());
    }
    w.EndObject();
  }
  w.EndObject();
  // Reached only after the outermost object is closed, so the caller gets a complete document or
  // an error.
  return w.Take() + "\n";
}

}  // namespace keyferry::cmd
