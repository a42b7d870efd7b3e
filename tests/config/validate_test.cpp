/*
 * Runs validate() over a table of configurations and compares the exact text of the first error it
 * reports. Each case gets a fresh result of Valid(), applies one change to it and expects either
 * success or one message. Cases that break several rules at once fix the order in which the rules
 * are tried, because just one message comes back. Group() and validCluster() supply parts that
 * pass by themselves, so that an error can be traced to what the case changed.
 */
#include <gtest/gtest.h>

#include "config/config.h"

using namespace std::chrono_literals;

namespace keyferry::config {
namespace {

// Fills in a group that passes the per-group rules as long as the zones do. Group({}) therefore
// fails for its missing zones and for nothing else.
GroupConfig Group(std::vector<std::string> zones) {
  GroupConfig g;
  g.Plugin = "rfc2136";
  g.CheckInterval = 12h;
  g.ErrorRetryInterval = 5min;
  g.Zones = std::move(zones);
  // Must hold at least one entry: an unset map and an empty one are both rejected with
  // "plugin_config must be set".
  g.PluginConfig = ValueMap{{"server", "192.0.2.1"}};
  return g;
}

// The fields left alone here, such as DNSMaxInflight, NotifyMinInterval and Cluster, keep their
// defaults, so the "valid" case also proves that those defaults pass. A new required setting has
// to be added here, or the cases meant to be valid will fail.
Config Valid() {
  Config cfg;
  cfg.StatusFile = "/var/lib/keyferry/status.json";
  cfg.DNSTimeout = 5s;
  cfg.LogLevel = "info";
  cfg.Groups["main"] = Group({"example.org"});
  return cfg;
}

// LeaseTTL, the credentials and the certificate files keep their defaults; the "cluster" case
// shows that these are accepted. Cases build on this and then spoil single fields.
ClusterConfig validCluster() {
  ClusterConfig c;
  c.EtcdEndpoints = {"http://127.0.0.1:2379"};
  c.Name = "prod";
  c.Member = "dns-a";
  return c;
}

// The order fixed by the cases is status file, timeout, max inflight and level, then notify
// interval before cluster before groups. Inside a group it is plugin, check interval, retry
// interval, zones. Moving a check inside validate() changes which message a user with several
// mistakes sees, and fails here.
TEST(Validate, EveryRuleInOrder) {
  struct Case {
    std::string name;
    // Edits the configuration in place, after Valid() has filled it.
    std::function<void(Config&)> change;
    std::string error;  // empty: valid
  } cases[] = {
      {"valid", [](Config&) {}, ""},
      {"status file", [](Config& c) { c.StatusFile = ""; }, "status_file must not be empty"},
      // The first broken rule wins.
      {"status file first",
       [](Config& c) {
         // All three settings are wrong, yet just the status file is reported: validate() stops at
         // the first error and does not collect them.
         c.StatusFile = "";
         c.DNSTimeout = 0s;
         c.Groups.clear();
       },
       "status_file must not be empty"},
      {"zero timeout", [](Config& c) { c.DNSTimeout = 0s; },
       "dns_timeout must be greater than zero"},
      {"negative timeout", [](Config& c) { c.DNSTimeout = -1ns; },
       "dns_timeout must be greater than zero"},
      {"smallest max inflight", [](Config& c) { c.DNSMaxInflight = 1; }, ""},
      {"largest max inflight", [](Config& c) { c.DNSMaxInflight = 1000000; }, ""},
      {"zero max inflight", [](Config& c) { c.DNSMaxInflight = 0; },
       "dns_max_inflight must be greater than zero"},
      {"negative max inflight", [](Config& c) { c.DNSMaxInflight = -1; },
       "dns_max_inflight must be greater than zero"},
      {"max inflight too large", [](Config& c) { c.DNSMaxInflight = 1000001; },
       "dns_max_inflight must be at most 1000000"},
      {"timeout before max inflight",
       [](Config& c) {
         c.DNSTimeout = 0s;
         c.DNSMaxInflight = 0;
       },
       "dns_timeout must be greater than zero"},
      {"max inflight before level",
       [](Config& c) {
         // An empty level would be an error too, so this passes only while the inflight limit is
         // checked earlier.
         c.DNSMaxInflight = 0;
         c.LogLevel = "";
       },
       "dns_max_inflight must be greater than zero"},
      {"empty level", [](Config& c) { c.LogLevel = ""; }, "log_level must not be empty"},
      {"unknown level", [](Config& c) { c.LogLevel = "trace"; },
       "log_level must be one of: debug, info, warn, error"},
      {"warning is no level", [](Config& c) { c.LogLevel = "warning"; },
       "log_level must be one of: debug, info, warn, error"},
      {"upper-case level", [](Config& c) { c.LogLevel = "DEBUG"; }, ""},
      {"mixed-case level", [](Config& c) { c.LogLevel = "Error"; }, ""},
      {"cluster", [](Config& c) { c.Cluster = validCluster(); }, ""},
      {"notify before cluster",
       [](Config& c) {
         c.NotifyMinInterval = 0s;
         c.Cluster = ClusterConfig{};
       },
       "notify_min_interval must be greater than zero"},
      {"cluster before groups",
       [](Config& c) {
         c.Cluster = validCluster();
         // The cluster is still present but has no endpoints, and the groups are gone as well. The
         // cluster message has to win.
         c.Cluster->EtcdEndpoints.clear();
         c.Groups.clear();
       },
       "cluster: etcd_endpoints must hold at least one URL"},
      {"cluster endpoints before name",
       [](Config& c) {
         c.Cluster = validCluster();
         // Host and port alone are not enough, since the endpoint needs an http or https scheme.
         // The empty name set next would be the following error.
         c.Cluster->EtcdEndpoints = {"etcd:2379"};
         c.Cluster->Name = "";
       },
       "cluster: etcd_endpoints: \"etcd:2379\" is not an http or https URL"},
      {"cluster name before member",
       [](Config& c) {
         c.Cluster = validCluster();
         c.Cluster->Name = "a/b";
         // Also invalid, as the next case shows, but hidden behind the slash in the name.
         c.Cluster->Member = "..";
       },
       "cluster: name \"a/b\" must not contain '/'"},
      {"cluster member before lease",
       [](Config& c) {
         c.Cluster = validCluster();
         c.Cluster->Member = "..";
         // Below the 2s minimum, but the member is checked first, so this value is not what gets
         // reported.
         c.Cluster->LeaseTTL = 1s;
       },
       "cluster: member \"..\" cannot be a segment of a key path"},
      {"cluster lease before credentials",
       [](Config& c) {
         c.Cluster = validCluster();
         // One minute over the 5m maximum. The password without a user is the later error that
         // must stay unreported.
         c.Cluster->LeaseTTL = 6min;
         c.Cluster->EtcdPassword = "pw";
       },
       "cluster: lease_ttl must be at least 2s and at most 5m"},
      {"cluster credentials before files",
       [](Config& c) {
         c.Cluster = validCluster();
         c.Cluster->EtcdPassword = "pw";
         // This file does not exist, yet the credentials error is expected: rules that need only
         // the configuration come before those that look at the disk.
         c.Cluster->EtcdCAFile = "/nonexistent/ca.pem";
       },
       "cluster: etcd_password requires etcd_user"},
      {"cluster certificate pair before files",
       [](Config& c) {
         c.Cluster = validCluster();
         // A key without its certificate is refused for the missing partner, before anyone notices
         // that the key file is absent.
         c.Cluster->EtcdKeyFile = "/nonexistent/key.pem";
       },
       "cluster: etcd_key_file requires etcd_cert_file"},
      {"cluster files",
       [](Config& c) {
         c.Cluster = validCluster();
         // With both names set the pair rule passes and the files themselves are looked at.
         // Neither exists, and the certificate is reported first.
         c.Cluster->EtcdCertFile = "/nonexistent/cert.pem";
         c.Cluster->EtcdKeyFile = "/nonexistent/key.pem";
       },
       "cluster: etcd_cert_file \"/nonexistent/cert.pem\": no such file or directory"},
      {"no groups", [](Config& c) { c.Groups.clear(); }, "no groups defined in configuration"},
      {"empty group name", [](Config& c) { c.Groups[""] = Group({"x.example"}); },
       "group with empty name"},
      {"no plugin", [](Config& c) { c.Groups["main"].Plugin = ""; },
       "group \"main\": plugin not specified"},
      {"plugin before interval",
       [](Config& c) {
         c.Groups["main"].Plugin = "";
         c.Groups["main"].CheckInterval = 0s;
       },
       "group \"main\": plugin not specified"},
      {"zero check interval", [](Config& c) { c.Groups["main"].CheckInterval = 0s; },
       "group \"main\": check_interval must be greater than zero"},
      {"negative check interval", [](Config& c) { c.Groups["main"].CheckInterval = -1min; },
       "group \"main\": check_interval must be greater than zero"},
      {"negative retry interval", [](Config& c) { c.Groups["main"].ErrorRetryInterval = -1min; },
       "group \"main\": error_retry_interval must be greater than zero"},
      {"check interval before retry interval",
       [](Config& c) {
         c.Groups["main"].CheckInterval = -1s;
         c.Groups["main"].ErrorRetryInterval = -1s;
       },
       "group \"main\": check_interval must be greater than zero"},
      {"retry interval before zones",
       [](Config& c) {
         c.Groups["main"].ErrorRetryInterval = -1s;
         // An empty zone list is an error of its own, so this shows that both intervals are
         // checked before the zones.
         c.Groups["main"].Zones.clear();
       },
       "group \"main\": error_retry_interval must be greater than zero"},
      {"no zones", [](Config& c) { c.Groups["main"].Zones.clear(); },
       "group \"main\": no zones defined"},
      {"no plugin config", [](Config& c) { c.Groups["main"].PluginConfig.reset(); },
       "group \"main\": plugin_config must be set"},
      {"empty plugin config", [](Config& c) { c.Groups["main"].PluginConfig = ValueMap{}; },
       "group \"main\": plugin_config must be set"},
      {"empty zone",
       [](Config& c) {
         // The first zone is good and the second is empty, so the check has to reach beyond the
         // first entry.
         c.Groups["main"].Zones = {"a.example", ""};
       },
       "group \"main\": zone must not be empty"},
      {"blank zone", [](Config& c) { c.Groups["main"].Zones = {" \t\n"}; },
       "group \"main\": zone must not be empty"},
      {"unicode blank zone", [](Config& c) { c.Groups["main"].Zones = {"\xC2\xA0\xE3\x80\x80"}; },
       "group \"main\": zone must not be empty"},
      {"zone with spaces around", [](Config& c) { c.Groups["main"].Zones = {" a.example "}; }, ""},
      {"zone twice in one group",
       [](Config& c) {
         // A repeat inside one group goes through the same message as a clash between groups,
         // which is why "main" is named twice.
         c.Groups["main"].Zones = {"a.example", "b.example", "a.example"};
       },
       "zone \"a.example\" defined in both group \"main\" and \"main\""},
      {"zone in two groups, named in walk order",
       [](Config& c) {
         // "zeta" is inserted before "alpha", but the message names "alpha" first: groups are
         // walked in the order of their names, not of insertion.
         c.Groups["zeta"] = Group({"shared.example"});
         c.Groups["alpha"] = Group({"shared.example"});
       },
       "zone \"shared.example\" defined in both group \"alpha\" and \"zeta\""},
      {"zone in two groups, spelt differently",
       [](Config& c) {
         // Letter case and the final dot do not make a different zone. "alpha" is walked first, so
         // the spelling in "zeta" is the one added in parentheses.
         c.Groups["zeta"] = Group({"Shared.Example."});
         c.Groups["alpha"] = Group({"shared.example"});
       },
       "zone \"shared.example\" defined in both group \"alpha\" and \"zeta\" (as "
       "\"Shared.Example.\")"},
      {"zone twice in one group, spelt differently",
       [](Config& c) {
         c.Groups["main"].Zones = {"example.com", "Example.com"};
       },
       "zone \"example.com\" defined in both group \"main\" and \"main\" (as \"Example.com\")"},
      {"names are quoted with escapes", [](Config& c) { c.Groups["we\"ird\n"] = Group({}); },
       "group \"we\\\"ird\\n\": no zones defined"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one change cannot leak into the next.
    Config cfg = Valid();
    c.change(cfg);
    const Status st = validate(cfg);
    if (c.error.empty()) {
      // The text after << is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
    } else {
      // Has to be ASSERT: reading error() from a successful result below would be undefined. It
      // also ends the test, so later cases do not run.
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace keyferry::config
