/*
 * Checks the text that DumpConfig returns for a configuration: member order, indentation,
 * durations, masking of secrets, and failure on numbers that cannot be written. Sample builds a
 * small configuration, and one test pins its whole dump. Most of the tests for optional settings
 * dump it once as a baseline, set a few members, splice the expected lines into the baseline and
 * compare whole texts. That way a change anywhere else in the output fails as well. Tests on
 * nested values search the dump for a block of lines or for a secret that must not be there.
 */
#include "cmd/dump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace std::chrono_literals;

namespace keyferry::cmd {
namespace {

// Returns a fresh configuration by value, so a test can change its copy without touching
// another's. Optional settings left out here must stay absent from the baseline dump, so setting
// one more here changes what nearly every test below compares with.
config::Config Sample() {
  config::Config cfg;
  cfg.StatusFile = "/var/lib/keyferry/status.json";
  cfg.DNSTimeout = 5s;
  cfg.LogLevel = "info";
  config::GroupConfig g;
  g.Plugin = "rfc2136";
  g.CheckInterval = 12h;
  g.ErrorRetryInterval = 5min;
  // The names are not in alphabetical order, so a dump that sorted the zones would fail the
  // comparison.
  g.Zones = {"b.example", "a.example"};
  g.PluginConfig = ValueMap{{"server", "192.0.2.1:53"}, {"ttl", int64_t{300}}};
  cfg.Groups["main"] = g;
  return cfg;
}

TEST(DumpConfig, MembersInRecordOrderAndNoPluginsWhenEmpty) {
  config::Config cfg = Sample();
  // Durations are dumped as whole nanoseconds: 5s is 5000000000 and 12h is 43200 s, so
  // 43200000000000. The literal starts with the brace right after the parenthesis and ends with a
  // line break, and both ends count in the comparison.
  const char* want = R"({
  "status_file": "/var/lib/keyferry/status.json",
  "dns_timeout": 5000000000,
  "log_level": "info",
  "groups": {
    "main": {
      "plugin": "rfc2136",
      "check_interval": 43200000000000,
      "error_retry_interval": 300000000000,
      "zones": [
        "b.example",
        "a.example"
      ],
      "plugin_config": {
        "server": "192.0.2.1:53",
        "ttl": 300
      }
    }
  }
}
)";
  EXPECT_EQ(DumpConfig(cfg).value(), want);
  // A plugins table that is set but empty gives the same text as one that was never set.
  cfg.Plugins = std::map<std::string, ValueMap>{};
  EXPECT_EQ(DumpConfig(cfg).value(), want);
}

TEST(DumpConfig, DNSMaxInflightAfterTheTimeoutOnlyWhenSet) {
  config::Config cfg = Sample();
  const std::string unset = DumpConfig(cfg).value();
  EXPECT_EQ(unset.find("dns_max_inflight"), std::string::npos) << unset;
  cfg.DNSMaxInflight = 250;
  std::string want = unset;
  // The searched text includes the indentation, so the new line goes in at the start of the
  // log_level line and keeps that line whole. Should the key be missing from the dump, find gives
  // npos and insert throws, which fails the test.
  want.insert(want.find("  \"log_level\""), "  \"dns_max_inflight\": 250,\n");
  EXPECT_EQ(DumpConfig(cfg).value(), want);
}

TEST(DumpConfig, SafetyAfterTheRetryIntervalOnlyWhenSet) {
  config::Config cfg = Sample();
  const std::string unset = DumpConfig(cfg).value();
  EXPECT_EQ(unset.find("safety"), std::string::npos) << unset;
  cfg.Groups["main"].Safety = "strict";
  std::string want = unset;
  // Members of a group are indented by six spaces and top-level ones by two, so the search text
  // must carry the right number.
  want.insert(want.find("      \"zones\""), "      \"safety\": \"strict\",\n");
  EXPECT_EQ(DumpConfig(cfg).value(), want);
}

TEST(DumpConfig, HTTPSettingsAfterTheLogLevelOnlyWhenSetAndTheTokenMasked) {
  config::Config cfg = Sample();
  const std::string unset = DumpConfig(cfg).value();
  EXPECT_EQ(unset.find("http_"), std::string::npos) << unset;
  cfg.HTTPListen = "[::1]:9253";
  std::string want = unset;
  want.insert(want.find("  \"groups\""), "  \"http_listen\": \"[::1]:9253\",\n");
  EXPECT_EQ(DumpConfig(cfg).value(), want);
  cfg.HTTPToken = "tok-secret";
  // Inserting right before the groups again puts this line after http_listen, which fixes the
  // order of the two.
  want.insert(want.find("  \"groups\""), "  \"http_token\": \"********\",\n");
  EXPECT_EQ(DumpConfig(cfg).value(), want);
  // Put by mistake among a plugin's options, it is masked there too.
  cfg.Plugins = std::map<std::string, ValueMap>{{"ovh-v1", ValueMap{{"HTTP_Token", "tok-2"}}}};
  // The prefix "tok-" is shared by both token values, so one search covers the top-level token and
  // the one under the plugin. The key there is written HTTP_Token, so masking must not depend on
  // case.
  const std::string out = DumpConfig(cfg).value();
  EXPECT_EQ(out.find("tok-"), std::string::npos) << out;
}

TEST(DumpConfig, OnChangeAfterSafetyOnlyWhenSet) {
  config::Config cfg = Sample();
  const std::string unset = DumpConfig(cfg).value();
  EXPECT_EQ(unset.find("on_change"), std::string::npos) << unset;
  cfg.Groups["main"].Safety = "strict";
  // The second argument contains double quotes, which the dump must escape with backslashes. Each
  // argument gets a line of its own, in the order given.
  cfg.Groups["main"].OnChange = std::vector<std::string>{"/usr/local/bin/notify", "a \"b\""};
  std::string want = unset;
  want.insert(want.find("      \"zones\""),
              "      \"safety\": \"strict\",\n"
              "      \"on_change\": [\n"
              "        \"/usr/local/bin/notify\",\n"
              "        \"a \\\"b\\\"\"\n"
              "      ],\n");
  EXPECT_EQ(DumpConfig(cfg).value(), want);
}

TEST(DumpConfig, NotifySettingsAfterTheHTTPOnesOnlyWhenSetAndSecretsMasked) {
  config::Config cfg = Sample();
  const std::string unset = DumpConfig(cfg).value();
  EXPECT_EQ(unset.find("notify_"), std::string::npos) << unset;
  EXPECT_EQ(unset.find("confirm_timeout"), std::string::npos) << unset;
  cfg.NotifyListen = std::vector<std::string>{"127.0.0.1:5300", "[::1]:5300"};
  cfg.NotifyMinInterval = std::chrono::seconds(2);
  // The first key has an empty algorithm and is dumped with the default, hmac-sha256. The second
  // keeps its name exactly as written, capitals included.
  cfg.NotifyTSIG = std::map<std::string, config::NotifyKey>{
      {"child-signer", {"", "c2VjcmV0LW9uZQ=="}}, {"other", {"HMAC-SHA512", "c2VjcmV0LXR3bw=="}}};
  cfg.Groups["main"].ConfirmTimeout = std::chrono::minutes(10);
  std::string want = unset;
  want.insert(want.find("  \"groups\""),
              "  \"notify_listen\": [\n"
              "    \"127.0.0.1:5300\",\n"
              "    \"[::1]:5300\"\n"
              "  ],\n"
              "  \"notify_min_interval\": 2000000000,\n"
              "  \"notify_tsig\": {\n"
              "    \"child-signer\": {\n"
              "      \"algorithm\": \"hmac-sha256\",\n"
              "      \"secret\": \"********\"\n"
              "    },\n"
              "    \"other\": {\n"
              "      \"algorithm\": \"HMAC-SHA512\",\n"
              "      \"secret\": \"********\"\n"
              "    }\n"
              "  },\n");
  // Ten minutes are 600 s, so 600000000000 ns.
  want.insert(want.find("      \"zones\""), "      \"confirm_timeout\": 600000000000,\n");
  EXPECT_EQ(DumpConfig(cfg).value(), want);
}

// Each is dumped only when set, false and "off" included, after
// confirm_timeout and before the zones.
TEST(DumpConfig, BootstrapAndAllowDeleteAfterTheConfirmTimeoutOnlyWhenSet) {
  const std::string unset = DumpConfig(Sample()).value();
  for (const char* key : {"bootstrap", "allow_delete"}) {
    EXPECT_EQ(unset.find(key), std::string::npos) << unset;
  }
  struct Case {
    const char* name;
    // Changes the group in place, inside the configuration about to be dumped.
    std::function<void(config::GroupConfig&)> set;
    std::string lines;  // the dump's lines before "zones"
  } cases[] = {
      {"bootstrap alone", [](config::GroupConfig& g) { g.Bootstrap = "off"; },
       "      \"bootstrap\": \"off\",\n"},
      {"allow_delete false", [](config::GroupConfig& g) { g.AllowDelete = false; },
       "      \"allow_delete\": false,\n"},
      {"all, after confirm_timeout",
       [](config::GroupConfig& g) {
         // The members are assigned in the reverse of the order expected in the dump, which shows
         // that the order of assignment plays no part. The delay of 36h is 129600 s, so
         // 129600000000000 ns.
         g.AllowDelete = true;
         g.BootstrapDelay = 36h;
         g.Bootstrap = "signal-or-delay";
         g.ConfirmTimeout = 10min;
       },
       "      \"confirm_timeout\": 600000000000,\n"
       "      \"bootstrap\": \"signal-or-delay\",\n"
       "      \"bootstrap_delay\": 129600000000000,\n"
       "      \"allow_delete\": true,\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new sample, so settings of the case before do not carry over.
    config::Config cfg = Sample();
    c.set(cfg.Groups["main"]);
    std::string want = unset;
    want.insert(want.find("      \"zones\""), c.lines);
    EXPECT_EQ(DumpConfig(cfg).value(), want);
  }
}

// After the NOTIFY settings and before the groups, each optional setting
// only when set, the password masked; nothing at all without the table.
TEST(DumpConfig, ClusterAfterTheNotifySettingsOnlyWhenSetAndThePasswordMasked) {
  const std::string unset = DumpConfig(Sample()).value();
  EXPECT_EQ(unset.find("cluster"), std::string::npos) << unset;
  // Only the endpoints and the name are set; the other members keep their defaults and must not
  // show up in the dump.
  config::ClusterConfig least;
  least.EtcdEndpoints = {"http://127.0.0.1:2379"};
  least.Name = "prod";
  // Starts as a copy, so the endpoint added next becomes the second in the list and the name stays
  // "prod".
  config::ClusterConfig every = least;
  every.EtcdEndpoints.push_back("https://etcd.example:2379");
  every.Member = "dns-a";
  every.LeaseTTL = 30s;
  every.EtcdUser = "keyferry";
  every.EtcdPassword = "etcd-pw";
  every.EtcdCAFile = "/etc/keyferry/ca.pem";
  every.EtcdCertFile = "/etc/keyferry/cert.pem";
  every.EtcdKeyFile = "/etc/keyferry/key.pem";
  struct Case {
    const char* name;
    config::ClusterConfig cluster;
    bool notify;        // with notify_min_interval set, which comes first
    std::string lines;  // the dump's lines before "groups"
  } cases[] = {
      {"least", least, false,
       "  \"cluster\": {\n"
       "    \"etcd_endpoints\": [\n"
       "      \"http://127.0.0.1:2379\"\n"
       "    ],\n"
       "    \"name\": \"prod\"\n"
       "  },\n"},
      {"every setting", every, true,
       "  \"notify_min_interval\": 2000000000,\n"
       "  \"cluster\": {\n"
       "    \"etcd_endpoints\": [\n"
       "      \"http://127.0.0.1:2379\",\n"
       "      \"https://etcd.example:2379\"\n"
       "    ],\n"
       "    \"name\": \"prod\",\n"
       "    \"member\": \"dns-a\",\n"
       "    \"lease_ttl\": 30000000000,\n"
       "    \"etcd_user\": \"keyferry\",\n"
       "    \"etcd_password\": \"********\",\n"
       "    \"etcd_ca_file\": \"/etc/keyferry/ca.pem\",\n"
       "    \"etcd_cert_file\": \"/etc/keyferry/cert.pem\",\n"
       "    \"etcd_key_file\": \"/etc/keyferry/key.pem\"\n"
       "  },\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Sample();
    cfg.Cluster = c.cluster;
    // The line for this setting opens the case's expected text, which pins the cluster table after
    // it.
    if (c.notify) cfg.NotifyMinInterval = 2s;
    std::string want = unset;
    want.insert(want.find("  \"groups\""), c.lines);
    const std::string out = DumpConfig(cfg).value();
    EXPECT_EQ(out, want);
    EXPECT_EQ(out.find("etcd-pw"), std::string::npos) << out;
  }
  // Put by mistake among a plugin's options, the password is masked there too.
  config::Config cfg = Sample();
  // emplace does not replace an existing key, but the sample's options hold only server and ttl,
  // so this one goes in.
  cfg.Groups["main"].PluginConfig->emplace("Etcd_Password", "etcd-pw");
  const std::string out = DumpConfig(cfg).value();
  EXPECT_EQ(out.find("etcd-pw"), std::string::npos) << out;
}

TEST(DumpConfig, AZonesFileIsNamedAndCountedAfterTheZonesWritten) {
  config::Config cfg = Sample();
  auto& g = cfg.Groups["main"];
  g.ZonesFile = "/etc/keyferry/zones.txt";
  // The group now holds five zones with the three from the file at the end. With ZonesFromFile at
  // 3, the first 5 - 3 = 2 are listed by name and the rest appear only as a count.
  g.Zones.insert(g.Zones.end(), {"c.example", "d.example", "e.example"});
  g.ZonesFromFile = 3;
  g.ZoneFileLines = {1, 2, 4};
  const std::string out = DumpConfig(cfg).value();
  // Matching the block as one piece also proves that zones_file stands directly between the zones
  // and the plugin's options.
  EXPECT_NE(out.find(R"(      "zones": [
        "b.example",
        "a.example"
      ],
      "zones_file": {
        "path": "/etc/keyferry/zones.txt",
        "zones": 3
      },
      "plugin_config": {)"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("c.example"), std::string::npos) << "the file's zones are counted, not listed";
}

TEST(DumpConfig, MasksSecretsAtAnyDepth) {
  config::Config cfg = Sample();
  // Replaces the sample's options altogether. The secrets sit at the top, inside a table and
  // inside a table within a list, one of them under a capitalised key. A list under a secret key
  // is masked as a single string, while application_key and key_name stay readable.
  cfg.Groups["main"].PluginConfig = ValueMap{
      {"application_key", "visible"},
      {"application_secret", "s1"},
      {"consumer_key", ValueList{"s2"}},
      {"tsig", ValueMap{{"key_name", "k."}, {"secret", "s3"}}},
      {"list", ValueList{ValueMap{{"Secret", "s4"}, {"other", 1.5}}}},
      {"password", "s6"},
  };
  cfg.Plugins = std::map<std::string, ValueMap>{
      {"ovh-v1", ValueMap{{"max_concurrency", int64_t{4}}, {"consumer_key", "s5"}}}};
  const std::string out = DumpConfig(cfg).value();
  // Keys come out sorted by byte value rather than as given above, so "Secret" precedes "other"
  // and tsig comes last.
  EXPECT_NE(out.find(R"("plugin_config": {
        "application_key": "visible",
        "application_secret": "********",
        "consumer_key": "********",
        "list": [
          {
            "Secret": "********",
            "other": 1.5
          }
        ],
        "password": "********",
        "tsig": {
          "key_name": "k.",
          "secret": "********"
        }
      })"),
            std::string::npos)
      << out;
  // The closing brace at the end pins the plugins as the last member of the dump.
  EXPECT_NE(out.find(R"(  "plugins": {
    "ovh-v1": {
      "consumer_key": "********",
      "max_concurrency": 4
    }
  }
})"),
            std::string::npos)
      << out;
  // The quotes are part of the search because values this short could turn up inside other words.
  for (const char* secret : {"s1", "s2", "s3", "s4", "s5", "s6"}) {
    EXPECT_EQ(out.find(std::string("\"") + secret + "\""), std::string::npos) << secret;
  }
}

TEST(DumpConfig, NonFiniteNumbersFail) {
  // JSON has no way to write NaN or infinity, so the dump must report a failure instead of giving
  // text.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    config::Config cfg = Sample();
    cfg.Groups["main"].PluginConfig->emplace("bad", ValueList{v});
    EXPECT_FALSE(DumpConfig(cfg).has_value());
    // Starting over removes the bad value from the group, so the second failure can only come from
    // the plugins table.
    cfg = Sample();
    cfg.Plugins = std::map<std::string, ValueMap>{{"x", ValueMap{{"bad", v}}}};
    EXPECT_FALSE(DumpConfig(cfg).has_value());
  }
  // A masked secret is never encoded, whatever it holds.
  config::Config cfg = Sample();
  // The same NaN that fails under an ordinary key is accepted here, because the mask takes its
  // place before any number is written.
  cfg.Groups["main"].PluginConfig->emplace("secret", std::nan(""));
  EXPECT_TRUE(DumpConfig(cfg).has_value());
}

}  // namespace
}  // namespace keyferry::cmd
