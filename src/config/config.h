// The daemon's configuration: records, layered loading and validation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"
#include "logging/logging.h"

namespace keyferry::config {

inline constexpr const char* kDefaultConfigPath = "/etc/keyferry/config.toml";
inline constexpr const char* kConfDirName = "conf.d";
inline constexpr const char* kEnvPrefix = "KEYFERRY";

inline constexpr Duration kDefaultCheckInterval = std::chrono::hours(12);
inline constexpr Duration kDefaultErrorRetryInterval = std::chrono::minutes(5);

// The cap on DNS queries in flight across the daemon when dns_max_inflight is
// not set: the default of the outgoing DNS's shared cap (dns::InflightLimit),
// repeated here since the configuration depends on nothing of dns.
inline constexpr int64_t kDefaultDNSMaxInflight = 1000;
// The largest dns_max_inflight accepted.
inline constexpr int64_t kMaxDNSMaxInflight = 1000000;

struct GroupConfig {
  std::string Plugin;
  Duration CheckInterval{0};
  Duration ErrorRetryInterval{0};
  // The zones written in the configuration, then those read from ZonesFile.
  std::vector<std::string> Zones;
  // A file of more zones, one a line; absent when not set.
  std::optional<std::string> ZonesFile;
  // How many of Zones, at its end, came from ZonesFile, and the line each
  // stood on there.
  size_t ZonesFromFile = 0;
  std::vector<uint32_t> ZoneFileLines;
  std::optional<ValueMap> PluginConfig;  // absent when no option is set
  // "standard" or "strict"; absent when not set, which is "standard".
  std::optional<std::string> Safety;
  // The program run when a change of one of the group's zones is submitted,
  // finished, failed or refused: its absolute path, then its arguments.
  // Absent when not set.
  std::optional<std::vector<std::string>> OnChange;
  // How long after a finished change its DS set is looked for at every
  // server of the parent zone; absent when not set.
  std::optional<Duration> ConfirmTimeout;
  // How a zone without DS records gets its first: "off", "signal" (from the
  // signals its nameservers' operators publish) or "signal-or-delay" (also
  // once its CDS/CDNSKEY has been seen unchanged for bootstrap_delay).
  // Absent when not set, which is "off".
  std::optional<std::string> Bootstrap;
  // How long a zone's CDS/CDNSKEY must be seen unchanged before it is taken
  // without a signal; set only with bootstrap = "signal-or-delay".
  std::optional<Duration> BootstrapDelay;
  // Whether a zone may have its DS set removed by publishing the deletion
  // sentinel; absent when not set, which is false.
  std::optional<bool> AllowDelete;
};

inline constexpr Duration kDefaultConfirmTimeout = std::chrono::hours(1);
inline constexpr Duration kDefaultNotifyMinInterval = std::chrono::seconds(5);

// A TSIG key that signs the NOTIFY messages a child's signer sends.
struct NotifyKey {
  std::string Algorithm;  // as written; absent means dns::kDefaultTSIGAlgorithm
  std::string Secret;     // base64; a secret: never logged, masked by the dump
};

inline constexpr std::string_view kSafetyStandard = "standard";
inline constexpr std::string_view kSafetyStrict = "strict";

// Whether the group asks for the strict safety checks.
inline bool IsStrict(const GroupConfig& g) { return g.Safety == kSafetyStrict; }

inline constexpr std::string_view kBootstrapOff = "off";
inline constexpr std::string_view kBootstrapSignal = "signal";
inline constexpr std::string_view kBootstrapSignalOrDelay = "signal-or-delay";

inline constexpr Duration kDefaultBootstrapDelay = std::chrono::hours(72);
// The bounds of bootstrap_delay: the checks spread over less than an hour
// prove little, and a first DS set held back beyond 30 days is forgotten.
inline constexpr Duration kMinBootstrapDelay = std::chrono::hours(1);
inline constexpr Duration kMaxBootstrapDelay = std::chrono::hours(720);

// Whether the group takes a zone's first DS set from its nameservers'
// signals.
inline bool BootstrapsBySignal(const GroupConfig& g) {
  return g.Bootstrap == kBootstrapSignal || g.Bootstrap == kBootstrapSignalOrDelay;
}

// Whether the group also takes a zone's first DS set once its CDS/CDNSKEY
// has stayed unchanged for the bootstrap delay.
inline bool BootstrapsByDelay(const GroupConfig& g) {
  return g.Bootstrap == kBootstrapSignalOrDelay;
}

// bootstrap_delay, or kDefaultBootstrapDelay when it is not set.
inline Duration EffectiveBootstrapDelay(const GroupConfig& g) {
  return g.BootstrapDelay.value_or(kDefaultBootstrapDelay);
}

// Whether the group's zones may ask for the removal of their DS set.
inline bool AllowsDelete(const GroupConfig& g) { return g.AllowDelete.value_or(false); }

// Whether the group's zones need the guard against replayed answers: when
// the group takes first DS sets from signals, lets zones remove their DS
// set, or asks for the strict checks.
inline bool GuardsReplay(const GroupConfig& g) {
  return BootstrapsBySignal(g) || AllowsDelete(g) || IsStrict(g);
}

inline constexpr Duration kDefaultLeaseTTL = std::chrono::seconds(10);
// The bounds of lease_ttl: under 2s a member's keep-alives would race its
// lease on any busy network; beyond 5m a dead member's zones wait too long.
inline constexpr Duration kMinLeaseTTL = std::chrono::seconds(2);
inline constexpr Duration kMaxLeaseTTL = std::chrono::minutes(5);
// The longest cluster name or member id: each is one segment of an etcd key.
inline constexpr size_t kMaxClusterSegment = 63;

// Several keyferry instances sharing one configuration through etcd, under
// the keys /keyferry/<Name>/.
struct ClusterConfig {
  std::vector<std::string> EtcdEndpoints;  // http:// or https:// URLs, at least one
  std::string Name;
  // This instance's id among the members; empty when not set: the host name.
  std::string Member;
  // How long a member's lease outlives its last keep-alive; absent when not
  // set (kDefaultLeaseTTL).
  std::optional<Duration> LeaseTTL;
  // etcd's user and password, both or neither. The password is a secret:
  // never logged, masked by the dump.
  std::optional<std::string> EtcdUser;
  std::optional<std::string> EtcdPassword;
  // TLS files for the endpoints: a CA bundle, and a client certificate with
  // its key (both or neither). Each absent when not set.
  std::optional<std::string> EtcdCAFile;
  std::optional<std::string> EtcdCertFile;
  std::optional<std::string> EtcdKeyFile;
};

// The member id: member, or the host name when it is not set (empty when
// the host name cannot be read).
std::string EffectiveMember(const ClusterConfig& c);

// lease_ttl, or kDefaultLeaseTTL when it is not set.
inline Duration EffectiveLeaseTTL(const ClusterConfig& c) {
  return c.LeaseTTL.value_or(kDefaultLeaseTTL);
}

// A key of a configuration file that no setting reads: a misspelt setting,
// most likely. Found by Load and logged by LogWarnings.
struct UnknownKey {
  std::string Key;    // as written in the file
  std::string Table;  // where it stands: "top level", "group \"main\" plugin_config.tsig"
  std::string File;   // the file that holds it
};

struct Config {
  std::string StatusFile;
  Duration DNSTimeout{0};
  std::optional<int64_t> DNSMaxInflight;  // absent when not set
  std::string LogLevel;
  // Where the status and metrics endpoint listens ("127.0.0.1:9253",
  // "[::1]:9253"); absent when not set: no listener.
  std::optional<std::string> HTTPListen;
  // When set, every request to that endpoint must carry it as a bearer
  // token. A secret: never logged, masked by the dump.
  std::optional<std::string> HTTPToken;
  // Where NOTIFY(CDS) and NOTIFY(CDNSKEY) messages are taken, over UDP and
  // TCP, in the form of http_listen; absent when not set: no listener.
  std::optional<std::vector<std::string>> NotifyListen;
  // The least time between two checks a zone's NOTIFYs trigger; absent
  // when not set (kDefaultNotifyMinInterval).
  std::optional<Duration> NotifyMinInterval;
  // When set, a NOTIFY must be signed by one of these keys, by key name
  // (lower case, as every key).
  std::optional<std::map<std::string, NotifyKey>> NotifyTSIG;
  // When set, this instance is one member of a cluster; status_file is then
  // not used.
  std::optional<ClusterConfig> Cluster;
  std::map<std::string, GroupConfig> Groups;               // group names in lower case
  std::optional<std::map<std::string, ValueMap>> Plugins;  // absent without option tables
  // The keys of the files that no setting reads, file by file in the order
  // of loading; never dumped.
  std::vector<UnknownKey> UnknownKeys;
};

// dns_max_inflight, or kDefaultDNSMaxInflight when it is not set.
inline int64_t EffectiveDNSMaxInflight(const Config& cfg) {
  return cfg.DNSMaxInflight.value_or(kDefaultDNSMaxInflight);
}

// Whether finished changes of the group's zones are confirmed at the
// parent's servers: when the group sets confirm_timeout, or when the
// configuration listens for NOTIFYs. Its timeout then.
std::optional<Duration> EffectiveConfirmTimeout(const Config& cfg, const GroupConfig& g);

// A listening address: a numeric IPv4 or IPv6 address (without brackets)
// and a port.
struct ListenAddress {
  std::string host;
  uint16_t port = 0;
};

// Parses a listening address of the setting named key (http_listen,
// notify_listen): "ADDRESS:PORT" with a numeric IPv4 address, or
// "[ADDRESS]:PORT" with a numeric IPv6 address; the port 1 to 65535.
Result<ListenAddress> ParseListenAddress(std::string_view text,
                                         std::string_view key = "http_listen");

// Looks an environment variable up; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
EnvLookup ProcessEnv();

// The option names each plugin reads, by plugin name, as key paths below
// its tables ("server", "tsig.key_name"). The keys of a plugin that is not
// listed are not checked; with plugins listed, [plugins.NAME] of another
// name is an unknown key.
struct PluginOptionNames {
  std::map<std::string, std::vector<std::string>> Group;   // a group's plugin_config
  std::map<std::string, std::vector<std::string>> Global;  // [plugins.NAME]
};

// Builds the configuration from the defaults, the TOML file at path, the
// fragments of the conf.d directory beside it and the KEYFERRY_ environment
// variables; fills in per-group defaults and validates the result. Keys
// that no setting reads are kept in UnknownKeys; the options of the plugins
// named are checked too.
Result<Config> Load(const std::string& path);
// The same with another source of environment variables. When it fails and
// zones_file_failed is given, that tells whether a zones_file was the cause
// (one that cannot be read, a line that is not a zone name, a zone of it
// that another group or file holds too): a reload then keeps the
// configuration it has.
Result<Config> Load(const std::string& path, const EnvLookup& env,
                    const PluginOptionNames& plugins = {}, bool* zones_file_failed = nullptr);

// Logs a WARN record for each setting of a loaded configuration that is most
// likely a mistake although it loads: every unknown key, and every group
// interval under one second (a number without unit counts nanoseconds).
void LogWarnings(const Config& cfg, const logging::Logger& log);

// A zone's name as the configuration compares zones: ASCII letters in lower
// case, without the final dot.
std::string CanonicalZone(std::string_view name);

// Whether every zone named is listed by a group of the configuration;
// otherwise "zone \"x\" is not in any group" for the first that is not.
Status CheckSelectedZones(const Config& cfg, const std::vector<std::string>& zones);

// The first rule the configuration breaks, or success; zones_file_failed,
// when given, tells whether it was a zone of a zones_file that another group
// holds too.
Status validate(const Config& cfg, bool* zones_file_failed = nullptr);

}  // namespace keyferry::config
