/*
 * Checks how configuration is loaded, from files on disk through to exact error texts. Nearly
 * every case writes TOML into a fresh temporary directory, calls Load with a controlled
 * environment lookup, and compares either the resulting Config or the message. The layers apply in
 * order: main file, conf.d fragments, environment; decoding, defaults and validation follow.
 * Messages that begin with "parsing config:" come from decoding, those that name a setting or
 * group directly come from validation. In the table-driven tests an empty error string marks a
 * case that must load. The remaining tests call the parser, the merge step and small helpers
 * directly.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "config/loader.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;

namespace keyferry::config {
namespace {

using keyferry::testing::TempDir;

// The smallest group that passes validation, shared by most tests. It starts and ends with a
// newline, so lines can be put before or after it. A top-level setting has to go before it: TOML
// gives a key to the table opened last, which at the end of this text is group.main.plugin_config.
constexpr const char* kMainGroup = R"(
[group.main]
plugin = "rfc2136"
zones = ["example.org", "example.net"]

[group.main.plugin_config]
server = "192.0.2.1:53"
ttl = 300
)";

// An environment that holds only the given variables.
EnvLookup Env(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so the lookup owns its variables and stays usable after the
  // argument is gone. A name that is not in the map gives nullopt, while a name mapped to "" gives
  // an empty string; the tests on empty variables rely on Load seeing that difference and treating
  // both as unset.
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Default lookup of both helpers below. Passing it keeps the process environment out of a test, so
// a KEYFERRY_ variable in the shell that runs the tests cannot change a result.
const EnvLookup kNoEnv = Env({});

// Loads a configuration that is expected to be valid. A gtest ASSERT needs a function returning
// void, so this uses EXPECT and hands back a default Config on failure, which lets the caller go
// on. The message is streamed only when the check fails, so error() is not called on a result that
// holds a value.
Config MustLoad(const std::string& path, const EnvLookup& env = kNoEnv) {
  auto cfg = Load(path, env);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().message();
  return cfg ? *cfg : Config{};
}

// Counterpart of MustLoad for configurations that must be refused. If the load succeeds after all,
// the failure is recorded here and an empty string is returned, so the caller's comparison with a
// real message fails as well.
std::string LoadError(const std::string& path, const EnvLookup& env = kNoEnv) {
  auto cfg = Load(path, env);
  EXPECT_FALSE(cfg.has_value());
  return cfg ? "" : cfg.error().message();
}

// Loads a file that has nothing but the group, so whatever is not in kMainGroup must come from a
// default. Optional settings stay unset in the Config, and the Effective functions supply the
// default: DNSMaxInflight has no value here, yet EffectiveDNSMaxInflight returns 1000.
TEST(Load, FillsDefaults) {
  TempDir dir;
  const Config cfg = MustLoad(dir.Write("config.toml", kMainGroup));
  EXPECT_EQ(cfg.StatusFile, "/var/lib/keyferry/status.json");
  EXPECT_EQ(cfg.DNSTimeout, 5s);
  EXPECT_FALSE(cfg.DNSMaxInflight.has_value());
  EXPECT_EQ(EffectiveDNSMaxInflight(cfg), 1000);
  EXPECT_EQ(cfg.LogLevel, "info");
  // Fatal on purpose: at("main") below would throw if the group were not there.
  ASSERT_EQ(cfg.Groups.size(), 1u);
  const GroupConfig& g = cfg.Groups.at("main");
  EXPECT_EQ(g.Plugin, "rfc2136");
  // Duration counts nanoseconds: 43200000000000 is 43200 seconds, or 12 hours, and the
  // 300000000000 below is 300 seconds, or 5 minutes.
  EXPECT_EQ(g.CheckInterval, Duration(43200000000000));
  EXPECT_EQ(g.ErrorRetryInterval, Duration(300000000000));
  EXPECT_EQ(g.Zones, (std::vector<std::string>{"example.org", "example.net"}));
  ASSERT_TRUE(g.PluginConfig.has_value());
  // The plugin's table has no fixed types, so the TOML integer 300 must arrive as an int64_t and
  // the server as text. Comparing the whole map also shows that no key was added.
  EXPECT_EQ(*g.PluginConfig, (ValueMap{{"server", "192.0.2.1:53"}, {"ttl", int64_t{300}}}));
  EXPECT_FALSE(cfg.Plugins.has_value());
}

// The main file is parsed as TOML even with another suffix, unlike fragments in conf.d, which are
// picked by their suffix. The three settings stand before kMainGroup so that they remain top-level
// keys.
TEST(Load, ReadsTheFileAsTomlWhateverItsName) {
  TempDir dir;
  const Config cfg = MustLoad(dir.Write("settings.conf", R"(
status_file = "/tmp/status.json"
dns_timeout = "2s"
log_level = "DEBUG"
)" + std::string(kMainGroup)));
  EXPECT_EQ(cfg.StatusFile, "/tmp/status.json");
  EXPECT_EQ(cfg.DNSTimeout, 2s);
  EXPECT_EQ(cfg.LogLevel, "DEBUG");  // kept as written; validation ignores letter case
}

// Covers the ways in which the main file itself can fail: it does not exist, no path is given, the
// path is a directory, or the text is not TOML. Each message starts with "reading config" and the
// path, followed by the step that failed.
TEST(Load, FileErrors) {
  TempDir dir;
  const std::string missing = dir / "missing.toml";
  // Fragments do not stand in for a missing file.
  dir.Write("conf.d/10-a.toml", kMainGroup);
  EXPECT_EQ(LoadError(missing),
            "reading config " + missing + ": open " + missing + ": no such file or directory");
  // An empty path has a message of its own instead of an attempt to open it. The path is still
  // printed, as nothing, which leaves the space before the colon.
  EXPECT_EQ(LoadError(""), "reading config : no configuration file given");

  const std::string subdir = dir.Mkdir("sub");
  EXPECT_EQ(LoadError(subdir),
            "reading config " + subdir + ": read " + subdir + ": is a directory");

  const std::string bad = dir.Write("bad.toml", "[group.main]\nplugin = \n");
  const std::string msg = LoadError(bad);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The column
  // and the parser's own wording are left open; the full message is printed if the prefix differs.
  EXPECT_EQ(msg.rfind("reading config " + bad + ": toml: line 2, column ", 0), 0u) << msg;
}

TEST(Load, MissingConfDirIsNoError) {
  TempDir dir;
  EXPECT_EQ(MustLoad(dir.Write("config.toml", kMainGroup)).Groups.size(), 1u);
}

// Fragments are merged in byte order of their names and the last one to set a key wins. The order
// here is .toml, 10-a.toml, 20-b.toml, B.toml, a.toml, because the dot sorts before digits, digits
// before capitals and capitals before small letters.
TEST(Load, FragmentsInByteOrderWithExactSuffix) {
  TempDir dir;
  const std::string path = dir.Write("config.toml", std::string(kMainGroup) + R"(
status_file = "/from/file"
)");
  dir.Write("conf.d/20-b.toml", "status_file = \"/from/20-b\"\n");
  dir.Write("conf.d/10-a.toml", "status_file = \"/from/10-a\"\ndns_timeout = \"7s\"\n");
  // This name and the next two begin with x or y and so would be merged after 20-b.toml. If any of
  // them were taken for a fragment, its status_file would win and the check on StatusFile would
  // fail.
  dir.Write("conf.d/x.TOML", "status_file = \"/from/upper\"\n");
  dir.Write("conf.d/x.toml.bak", "status_file = \"/from/bak\"\n");
  // A directory with the suffix is skipped rather than read.
  dir.Write("conf.d/y.toml/inner.toml", "status_file = \"/from/dir\"\n");
  // A file named just ".toml" qualifies; it sorts before the digits.
  dir.Write("conf.d/.toml", "log_level = \"warn\"\ndns_timeout = \"1s\"\n");
  // B.toml sorts before a.toml.
  dir.Write("conf.d/B.toml", "[group.main.plugin_config]\nttl = 1\n");
  dir.Write("conf.d/a.toml", "[group.main.plugin_config]\nttl = 2\n");

  // Traced through the fragments: dns_timeout is 1s from .toml and then 7s from 10-a.toml;
  // log_level is set by .toml alone; ttl goes from 300 to 1 in B.toml and to 2 in a.toml. An order
  // that ignored letter case would merge a.toml first and end with 1.
  const Config cfg = MustLoad(path);
  EXPECT_EQ(cfg.StatusFile, "/from/20-b");
  EXPECT_EQ(cfg.DNSTimeout, 7s);
  EXPECT_EQ(cfg.LogLevel, "warn");
  EXPECT_EQ(cfg.Groups.at("main").PluginConfig->at("ttl"), Value(int64_t{2}));
}

// With a bare file name there is no directory part to derive conf.d from, so it has to be looked
// up in the current directory.
TEST(Load, ConfDirIsBesideAFileWithoutDirectoryPart) {
  TempDir dir;
  dir.Write("config.toml", kMainGroup);
  dir.Write("conf.d/10.toml", "log_level = \"error\"\n");
  // The working directory belongs to the whole process. It is put back right after Load and before
  // the ASSERT, which may leave the test early; otherwise later tests would run inside this
  // temporary directory.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto cfg = Load("config.toml", kNoEnv);
  std::filesystem::current_path(old);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->LogLevel, "error");
}

// Three ways in which conf.d can stop a load, each in its own directory so that none affects
// another. The messages begin with "loading conf.d" and name the step: merging a fragment, opening
// one, or reading the directory.
TEST(Load, FragmentErrors) {
  {
    TempDir dir;
    const std::string path = dir.Write("config.toml", kMainGroup);
    // An empty file is a valid fragment that sets nothing. Of the two broken ones after it, the
    // message must name 20-bad.toml, which comes first in byte order; 30-never.toml would fail too
    // if it were reached.
    dir.Write("conf.d/10-ok.toml", "");
    dir.Write("conf.d/20-bad.toml", "zones = [\n");
    dir.Write("conf.d/30-never.toml", "this is not toml");
    const std::string msg = LoadError(path);
    EXPECT_EQ(msg.rfind("loading conf.d: merging 20-bad.toml: toml: line ", 0), 0u) << msg;
  }
  {
    TempDir dir;
    const std::string path = dir.Write("config.toml", kMainGroup);
    dir.Mkdir("conf.d");
    // The link has the right suffix but its target does not exist. It must fail the load rather
    // than be passed over, so that settings meant to apply do not silently go absent.
    std::filesystem::create_symlink(dir / "nowhere", dir / "conf.d/dangling.toml");
    EXPECT_EQ(LoadError(path), "loading conf.d: opening dangling.toml: open " +
                                   (dir / "conf.d/dangling.toml") + ": no such file or directory");
  }
  {
    TempDir dir;
    const std::string path = dir.Write("config.toml", kMainGroup);
    // Here conf.d is a regular file. That is reported as an error, whereas a conf.d that does not
    // exist is accepted.
    dir.Write("conf.d", "not a directory");
    EXPECT_EQ(LoadError(path), "loading conf.d: reading " + (dir / "conf.d") + ": open " +
                                   (dir / "conf.d") + ": not a directory");
  }
}

// Merges three files into one tree and checks every rule on the result: table and setting names
// are lower-cased, tables are joined key by key, lists and scalars are replaced, a scalar does not
// displace a table, and a table displaces a scalar.
TEST(Load, MergeRules) {
  TempDir dir;
  const std::string path = dir.Write("config.toml", R"(
[group.MAIN]
plugin = "rfc2136"
zones = ["a.example", "b.example"]
check_interval = "1h"

[group.MAIN.plugin_config]
Server = "192.0.2.1"
ttl = 300
[group.MAIN.plugin_config.tsig]
name = "key"
secret = "c2VjcmV0"

[plugins.ovh-v1]
endpoint = "ovh-eu"
)");
  // TOML keys are case-sensitive, so tsig and TSIG can stand in one file without clashing; they
  // meet only once the merge lower-cases them. The text is dropped because the main file already
  // holds a table there, and the table adds algorithm to name and secret. TTL = 60 likewise lands
  // on the earlier ttl = 300.
  dir.Write("conf.d/10.toml", R"(
[group.main]
zones = ["c.example"]

[group.main.plugin_config]
TTL = 60
tsig = "a table is never replaced by a scalar"
[group.main.plugin_config.TSIG]
algorithm = "hmac-sha256"

[plugins]
"ovh-v1" = { endpoint = "ovh-ca", extra = { depth = 1 } }
)");
  // At this point endpoint is the text "ovh-ca" from the fragment before. The table takes its
  // place, while extra, which this file does not mention, must survive beside it.
  dir.Write("conf.d/20.toml", R"(
[plugins.ovh-v1]
endpoint = { replaced = "by a table" }
)");
  const Config cfg = MustLoad(path);
  ASSERT_EQ(cfg.Groups.size(), 1u);
  const GroupConfig& g = cfg.Groups.at("main");
  EXPECT_EQ(g.Plugin, "rfc2136");
  EXPECT_EQ(g.CheckInterval, 1h);
  EXPECT_EQ(g.Zones, std::vector<std::string>{"c.example"});  // lists replaced whole
  EXPECT_EQ(
      *g.PluginConfig,
      (ValueMap{
          {"server", "192.0.2.1"},
          {"ttl", int64_t{60}},
          {"tsig", ValueMap{{"name", "key"}, {"secret", "c2VjcmV0"}, {"algorithm", "hmac-sha256"}}},
      }));
  ASSERT_TRUE(cfg.Plugins.has_value());
  EXPECT_EQ(cfg.Plugins->at("ovh-v1"), (ValueMap{{"endpoint", ValueMap{{"replaced", "by a table"}}},
                                                 {"extra", ValueMap{{"depth", int64_t{1}}}}}));
}

// Calls the merge step directly, without files. It changes its first argument in place, so the
// second call works on the result of the first.
TEST(MergeLayer, LowerCasesTableKeysButNotInsideLists) {
  ValueMap into;
  MergeLayer(into, ValueMap{{"A", ValueMap{{"B", 1}}}, {"L", ValueList{ValueMap{{"Keep", 1}}}}});
  EXPECT_EQ(into, (ValueMap{{"a", ValueMap{{"b", 1}}}, {"l", ValueList{ValueMap{{"Keep", 1}}}}}));
  // A later table replaces an earlier scalar.
  MergeLayer(into, ValueMap{{"L", ValueMap{{"X", 2}}}});
  // Until this merge, l held the list from the first call, so a list gives way to a table just as
  // a scalar does. The keys L and X are lower-cased on the way in.
  EXPECT_EQ(into.at("l"), Value(ValueMap{{"x", 2}}));
}

// A variable's name is KEYFERRY_ followed by the setting's path in capitals, with an underscore
// between the levels: group.main.check_interval becomes KEYFERRY_GROUP_MAIN_CHECK_INTERVAL. A
// hyphen in a name is kept, as in KEYFERRY_PLUGINS_OVH-V1_ENDPOINT. All loads below read the same
// file and differ only in the environment.
TEST(Load, EnvironmentOverrides) {
  TempDir dir;
  const std::string path =
      dir.Write("config.toml", "log_level = \"warn\"\n" + std::string(kMainGroup));

  // Overrides a file value and a default that no file sets.
  Config cfg =
      MustLoad(path, Env({{"KEYFERRY_LOG_LEVEL", "debug"}, {"KEYFERRY_DNS_TIMEOUT", "10s"}}));
  // log_level replaces the file's "warn", while dns_timeout is in no file here: a top-level
  // setting can be given by its variable alone, which settings inside a group cannot.
  EXPECT_EQ(cfg.LogLevel, "debug");
  EXPECT_EQ(cfg.DNSTimeout, 10s);

  // Empty counts as unset.
  cfg = MustLoad(path, Env({{"KEYFERRY_LOG_LEVEL", ""}}));
  EXPECT_EQ(cfg.LogLevel, "warn");

  // Only settings that a file mentions can be overridden.
  cfg = MustLoad(path, Env({{"KEYFERRY_GROUP_MAIN_CHECK_INTERVAL", "1h"},
                            {"KEYFERRY_GROUP_OTHER_PLUGIN", "rfc2136"},
                            {"KEYFERRY_PLUGINS_OVH-V1_ENDPOINT", "ovh-eu"}}));
  // The group exists, but no file gives it a check_interval, so the variable has no effect and the
  // default of 12 hours stays. For the same reason the other two variables create neither a group
  // nor a plugins table.
  EXPECT_EQ(cfg.Groups.at("main").CheckInterval, 12h);
  EXPECT_EQ(cfg.Groups.size(), 1u);
  EXPECT_FALSE(cfg.Plugins.has_value());

  // Values are texts, decoded like texts in a file.
  cfg = MustLoad(path, Env({{"KEYFERRY_GROUP_MAIN_ZONES", "a.example,b.example"},
                            {"KEYFERRY_GROUP_MAIN_PLUGIN_CONFIG_TTL", "600"}}));
  EXPECT_EQ(cfg.Groups.at("main").Zones, (std::vector<std::string>{"a.example", "b.example"}));
  // ttl was the integer 300 in the file and is now the text "600". Settings with a known type are
  // converted from text, such as the zones split at the comma above, but a plugin's table has no
  // types to convert to.
  EXPECT_EQ(cfg.Groups.at("main").PluginConfig->at("ttl"), Value("600"));
  // A bare number in a TOML file would count nanoseconds, but a variable always gives text, and a
  // duration written as text needs a unit.
  EXPECT_EQ(LoadError(path, Env({{"KEYFERRY_DNS_TIMEOUT", "10"}})),
            "parsing config: dns_timeout: time: missing unit in duration \"10\"");

  // A variable named after a table hides every setting below it.
  EXPECT_EQ(LoadError(path, Env({{"KEYFERRY_GROUP_MAIN", "x"}})),
            "no groups defined in configuration");
  // The variable hides both server and ttl, and a plugin_config without settings counts as not
  // set. The error is therefore the one for an absent table, not one about the text "x".
  EXPECT_EQ(LoadError(path, Env({{"KEYFERRY_GROUP_MAIN_PLUGIN_CONFIG", "x"}})),
            "group \"main\": plugin_config must be set");
  // ... except a setting that has a variable of its own.
  cfg = MustLoad(path, Env({{"KEYFERRY_GROUP_MAIN_PLUGIN_CONFIG", "x"},
                            {"KEYFERRY_GROUP_MAIN_PLUGIN_CONFIG_SERVER", "192.0.2.9"}}));
  // Exact comparison matters here: server is back through its own variable, while ttl, which has
  // none, stays hidden.
  EXPECT_EQ(*cfg.Groups.at("main").PluginConfig, (ValueMap{{"server", "192.0.2.9"}}));
}

// Spelling in the files must not matter to the variables. [group.Main] is a different table from
// [group.main] to TOML, and both become group main after lower-casing, so check_interval is a
// setting that a file has and its variable applies. The same goes for OVH-V1, which a fragment
// brings in.
TEST(Load, EnvironmentOverridesSettingsThatAFileSets) {
  TempDir dir;
  const std::string path = dir.Write("config.toml", std::string(kMainGroup) + R"(
[group.Main]
check_interval = "2h"
)");
  dir.Write("conf.d/10.toml", "[plugins.OVH-V1]\nendpoint = \"ovh-eu\"\n");
  const Config cfg = MustLoad(path, Env({{"KEYFERRY_GROUP_MAIN_CHECK_INTERVAL", "1h"},
                                         {"KEYFERRY_PLUGINS_OVH-V1_ENDPOINT", "ovh-ca"}}));
  EXPECT_EQ(cfg.Groups.at("main").CheckInterval, 1h);
  EXPECT_EQ(cfg.Plugins->at("ovh-v1").at("endpoint"), Value("ovh-ca"));
}

// The one test that calls Load with the path alone and so uses the real process environment as its
// default lookup.
TEST(Load, ReadsTheProcessEnvironment) {
  TempDir dir;
  const std::string path = dir.Write("config.toml", kMainGroup);
  // The last argument makes setenv overwrite a value that is already there. The variable is
  // removed again straight after the load and before any fatal check, so that a failure here does
  // not leak it into other tests.
  ASSERT_EQ(::setenv("KEYFERRY_LOG_LEVEL", "error", 1), 0);
  auto cfg = Load(path);
  ::unsetenv("KEYFERRY_LOG_LEVEL");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->LogLevel, "error");
}

// A duration is either text with units or a plain number of nanoseconds. A fraction of a
// nanosecond is cut off, so 2.9 gives 2ns, and 1.5e9 gives 1500ms. The text "0" needs no unit and
// decodes, which is why it fails with the message from validation, while "10" already fails in
// decoding.
TEST(Load, Durations) {
  struct Case {
    std::string toml;  // a value for dns_timeout
    Duration want;
    std::string error;
  } cases[] = {
      {"\"5s\"", 5s, ""},
      {"\"1m30s\"", 90s, ""},
      {"\"1.5h\"", 90min, ""},
      {"\"300ms\"", 300ms, ""},
      {"5", 5ns, ""},
      {"2.9", 2ns, ""},
      {"1.5e9", 1500ms, ""},
      {"\"10\"", 0s, "parsing config: dns_timeout: time: missing unit in duration \"10\""},
      {"\"\"", 0s, "parsing config: dns_timeout: time: invalid duration \"\""},
      {"\"5 s\"", 0s, "parsing config: dns_timeout: time: unknown unit \" s\" in duration \"5 s\""},
      {"true", 0s, "parsing config: dns_timeout: expected a duration, got bool"},
      {"nan", 0s, "parsing config: dns_timeout: duration nan out of range"},
      {"1e300", 0s, "parsing config: dns_timeout: duration 1e+300 out of range"},
      {"\"0\"", 0s, "dns_timeout must be greater than zero"},
      {"\"-1s\"", 0s, "dns_timeout must be greater than zero"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The setting is written before kMainGroup, since after it the key would belong to
    // plugin_config.
    const std::string path =
        dir.Write("config.toml", "dns_timeout = " + c.toml + "\n" + kMainGroup);
    auto cfg = Load(path, kNoEnv);
    // An empty error means that the case must load. Where an error is expected, want is only a
    // filler and is not compared.
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << c.toml << ": " << cfg.error().message();
      EXPECT_EQ(cfg->DNSTimeout, c.want) << c.toml;
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.toml;
      EXPECT_EQ(cfg.error().message(), c.error) << c.toml;
    }
  }
}

// Accepted values run from 1 to 1000000, both ends included. Text is read as a signed whole
// number, so "+7" gives 7. In TOML 1e3 is a float and is refused although its value is whole. The
// largest int64 decodes and then fails the upper limit, whereas twenty nines as text do not fit an
// int64 and fail in decoding.
TEST(Load, DNSMaxInflight) {
  struct Case {
    std::string toml;  // a value for dns_max_inflight
    int64_t want;
    std::string error;
  } cases[] = {
      {"1", 1, ""},
      {"250", 250, ""},
      {"1000000", 1000000, ""},
      {"\"500\"", 500, ""},  // text, as environment variables give it
      {"\"+7\"", 7, ""},
      {"0", 0, "dns_max_inflight must be greater than zero"},
      {"-5", 0, "dns_max_inflight must be greater than zero"},
      {"\"-1\"", 0, "dns_max_inflight must be greater than zero"},
      {"1000001", 0, "dns_max_inflight must be at most 1000000"},
      {"9223372036854775807", 0, "dns_max_inflight must be at most 1000000"},
      {"1.5", 0, "parsing config: dns_max_inflight: expected an integer, got float64"},
      {"1e3", 0, "parsing config: dns_max_inflight: expected an integer, got float64"},
      {"true", 0, "parsing config: dns_max_inflight: expected an integer, got bool"},
      {"[1]", 0, "parsing config: dns_max_inflight: expected an integer, got list"},
      {"\"many\"", 0,
       "parsing config: dns_max_inflight: strconv.ParseInt: parsing \"many\": invalid syntax"},
      {"\"1.5\"", 0,
       "parsing config: dns_max_inflight: strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"\"99999999999999999999\"", 0,
       "parsing config: dns_max_inflight: strconv.ParseInt: parsing \"99999999999999999999\": "
       "value out of range"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path =
        dir.Write("config.toml", "dns_max_inflight = " + c.toml + "\n" + kMainGroup);
    auto cfg = Load(path, kNoEnv);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << c.toml << ": " << cfg.error().message();
      // The left side is an optional, and an empty one is unequal to any number, so this also
      // proves that the value was stored as set. The next line shows that the default does not
      // replace it.
      EXPECT_EQ(cfg->DNSMaxInflight, c.want) << c.toml;
      EXPECT_EQ(EffectiveDNSMaxInflight(*cfg), c.want) << c.toml;
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.toml;
      EXPECT_EQ(cfg.error().message(), c.error) << c.toml;
    }
  }
}

// The file, then conf.d, then the environment; unlike a group setting, the
// variable counts even when no file has the setting.
TEST(Load, DNSMaxInflightFromEveryLayer) {
  // One row for each layer alone and for each that overrides another. The fragment's spelling in
  // capitals in one row shows that lower-casing applies to top-level keys as well. Rows that
  // expect an error leave want empty, and it is not compared for them.
  struct Case {
    const char* name;
    std::string file;      // a line of config.toml
    std::string fragment;  // a line of conf.d/10.toml
    std::map<std::string, std::string> env;
    std::optional<int64_t> want;
    std::string error;
  } cases[] = {
      {"nowhere", "", "", {}, std::nullopt, ""},
      {"file", "dns_max_inflight = 300", "", {}, 300, ""},
      {"fragment over file", "dns_max_inflight = 300", "DNS_MAX_INFLIGHT = 350", {}, 350, ""},
      {"fragment alone", "", "dns_max_inflight = 350", {}, 350, ""},
      {"environment alone", "", "", {{"KEYFERRY_DNS_MAX_INFLIGHT", "200"}}, 200, ""},
      {"environment over file and fragment",
       "dns_max_inflight = 300",
       "dns_max_inflight = 350",
       {{"KEYFERRY_DNS_MAX_INFLIGHT", "400"}},
       400,
       ""},
      {"empty variable counts as unset",
       "",
       "",
       {{"KEYFERRY_DNS_MAX_INFLIGHT", ""}},
       std::nullopt,
       ""},
      {"empty variable keeps the file's value",
       "dns_max_inflight = 300",
       "",
       {{"KEYFERRY_DNS_MAX_INFLIGHT", ""}},
       300,
       ""},
      {"variable validated",
       "",
       "",
       {{"KEYFERRY_DNS_MAX_INFLIGHT", "0"}},
       std::nullopt,
       "dns_max_inflight must be greater than zero"},
      {"variable decoded",
       "",
       "",
       {{"KEYFERRY_DNS_MAX_INFLIGHT", "1k"}},
       std::nullopt,
       "parsing config: dns_max_inflight: strconv.ParseInt: parsing \"1k\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Write("config.toml", c.file + "\n" + kMainGroup);
    // Without a fragment line no conf.d is created, so those rows run with the file and the
    // environment alone. An empty file line merely leaves a blank line at the top.
    if (!c.fragment.empty()) dir.Write("conf.d/10.toml", c.fragment + "\n");
    auto cfg = Load(path, Env(c.env));
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      EXPECT_EQ(cfg->DNSMaxInflight, c.want);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

// http_listen and http_token from a file line and the environment; the
// address must be numeric with a port, and nothing is set unless asked for.
TEST(Load, HTTPListenAndToken) {
  struct Case {
    const char* name;
    std::string file;  // lines of config.toml
    std::map<std::string, std::string> env;
    std::optional<std::string> listen;
    std::optional<std::string> token;
    std::string error;
  } cases[] = {
      {"nowhere", "", {}, std::nullopt, std::nullopt, ""},
      {"ipv4", "http_listen = \"127.0.0.1:9253\"", {}, "127.0.0.1:9253", std::nullopt, ""},
      {"ipv6", "http_listen = \"[::1]:9253\"", {}, "[::1]:9253", std::nullopt, ""},
      {"any address, highest port",
       "http_listen = \"0.0.0.0:65535\"",
       {},
       "0.0.0.0:65535",
       std::nullopt,
       ""},
      {"token",
       "http_listen = \"127.0.0.1:1\"\nhttp_token = \"s3cret\"",
       {},
       "127.0.0.1:1",
       "s3cret",
       ""},
      {"environment",
       "",
       {{"KEYFERRY_HTTP_LISTEN", "[::1]:80"}, {"KEYFERRY_HTTP_TOKEN", "t"}},
       "[::1]:80",
       "t",
       ""},
      {"no port",
       "http_listen = \"127.0.0.1\"",
       {},
       {},
       {},
       "http_listen \"127.0.0.1\": missing port"},
      {"empty port",
       "http_listen = \"127.0.0.1:\"",
       {},
       {},
       {},
       "http_listen \"127.0.0.1:\": missing port"},
      {"ipv6 without port",
       "http_listen = \"[::1]\"",
       {},
       {},
       {},
       "http_listen \"[::1]\": missing port"},
      {"ipv6 without brackets",
       "http_listen = \"::1:9253\"",
       {},
       {},
       {},
       "http_listen \"::1:9253\": an IPv6 address must be written in brackets, as [::1]:9253"},
      {"unclosed bracket",
       "http_listen = \"[::1:9253\"",
       {},
       {},
       {},
       "http_listen \"[::1:9253\": missing ] after the IPv6 address"},
      {"port zero",
       "http_listen = \"127.0.0.1:0\"",
       {},
       {},
       {},
       "http_listen \"127.0.0.1:0\": port must be a number from 1 to 65535"},
      {"port too large",
       "http_listen = \"127.0.0.1:65536\"",
       {},
       {},
       {},
       "http_listen \"127.0.0.1:65536\": port must be a number from 1 to 65535"},
      {"port far too large",
       "http_listen = \"127.0.0.1:99999999999999999999\"",
       {},
       {},
       {},
       "http_listen \"127.0.0.1:99999999999999999999\": port must be a number from 1 to 65535"},
      {"port not a number",
       "http_listen = \"127.0.0.1:http\"",
       {},
       {},
       {},
       "http_listen \"127.0.0.1:http\": port must be a number from 1 to 65535"},
      {"signed port",
       "http_listen = \"127.0.0.1:+80\"",
       {},
       {},
       {},
       "http_listen \"127.0.0.1:+80\": port must be a number from 1 to 65535"},
      {"host name",
       "http_listen = \"localhost:9253\"",
       {},
       {},
       {},
       "http_listen \"localhost:9253\": not a numeric IPv4 address"},
      {"ipv4 in brackets",
       "http_listen = \"[127.0.0.1]:9253\"",
       {},
       {},
       {},
       "http_listen \"[127.0.0.1]:9253\": not a numeric IPv6 address"},
      {"no address",
       "http_listen = \":9253\"",
       {},
       {},
       {},
       "http_listen \":9253\": not a numeric IPv4 address"},
      {"empty", "http_listen = \"\"", {}, {}, {}, "http_listen \"\": missing port"},
      {"empty token", "http_token = \"\"", {}, {}, {}, "http_token must not be empty"},
      {"not a string",
       "http_listen = 9253",
       {},
       {},
       {},
       "parsing config: http_listen: expected a string, got int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Write("config.toml", c.file + "\n" + kMainGroup);
    auto cfg = Load(path, Env(c.env));
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      // Both sides are optionals, so a row with nullopt requires the setting to be truly unset,
      // not merely empty.
      EXPECT_EQ(cfg->HTTPListen, c.listen);
      EXPECT_EQ(cfg->HTTPToken, c.token);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

// The NOTIFY listener's settings and the groups' confirm_timeout: nothing is
// set unless asked for, and confirmation is on where either asks for it.
TEST(Load, NotifySettingsAndConfirmTimeout) {
  // Confirmation is off when confirm is nullopt. A listener alone turns it on with one hour; a
  // group's own confirm_timeout turns it on by itself and takes precedence over that hour, as the
  // 30s row shows. The row named "keys" shows that a key needs no algorithm and that "HMAC-SHA1."
  // is accepted despite its capitals and final dot.
  struct Case {
    const char* name;
    std::string top;    // top-level lines
    std::string group;  // lines of [group.main]
    std::optional<Duration> confirm;
    std::string error;
  } cases[] = {
      {"nothing set", "", "", std::nullopt, ""},
      {"listener on", "notify_listen = [\"127.0.0.1:5300\", \"[::1]:5300\"]", "", 1h, ""},
      {"group timeout alone", "", "confirm_timeout = \"10m\"", 10min, ""},
      {"group timeout with listener", "notify_listen = [\"127.0.0.1:5300\"]",
       "confirm_timeout = \"30s\"", 30s, ""},
      {"keys", R"(notify_min_interval = "1s"
[notify_tsig.signer]
secret = "c2VjcmV0"
[notify_tsig.other]
algorithm = "HMAC-SHA1."
secret = "c2VjcmV0"
)",
       "", std::nullopt, ""},
      {"no address", "notify_listen = []", "", std::nullopt,
       "notify_listen must list at least one address"},
      {"bad address", "notify_listen = [\"::1:5300\"]", "", std::nullopt,
       "notify_listen \"::1:5300\": an IPv6 address must be written in brackets, as [::1]:5300"},
      {"no port", "notify_listen = [\"127.0.0.1\"]", "", std::nullopt,
       "notify_listen \"127.0.0.1\": missing port"},
      {"twice", "notify_listen = [\"127.0.0.1:5300\", \"127.0.0.1:5300\"]", "", std::nullopt,
       "notify_listen \"127.0.0.1:5300\": listed twice"},
      // One text is a comma-separated list, as for every list.
      {"one text", "notify_listen = \"127.0.0.1:5300\"", "", 1h, ""},
      {"a number", "notify_listen = 5300", "", std::nullopt,
       "parsing config: notify_listen: expected a list of strings, got int64"},
      {"zero interval", "notify_min_interval = \"0s\"", "", std::nullopt,
       "notify_min_interval must be greater than zero"},
      {"key without secret", "[notify_tsig.signer]\nalgorithm = \"hmac-sha256\"", "", std::nullopt,
       "notify_tsig \"signer\": secret must be set"},
      {"unknown algorithm", "[notify_tsig.signer]\nalgorithm = \"hmac-md5\"\nsecret = \"eA==\"", "",
       std::nullopt,
       "notify_tsig \"signer\": algorithm must be one of: hmac-sha1, hmac-sha224, hmac-sha256, "
       "hmac-sha384, hmac-sha512"},
      {"keys not a table", "notify_tsig = \"x\"", "", std::nullopt,
       "parsing config: notify_tsig: expected a table, got string"},
      {"zero timeout", "", "confirm_timeout = \"0s\"", std::nullopt,
       "group \"main\": confirm_timeout must be greater than zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The lines of top come first and may open tables of their own, such as notify_tsig; the
    // [group.main] header ends those. The group's lines and the fixed ones after them then share
    // one table.
    const std::string path = dir.Write("config.toml", c.top + "\n[group.main]\n" + c.group + R"(
plugin = "rfc2136"
zones = ["example.org"]
plugin_config = { server = "192.0.2.1" }
)");
    auto cfg = Load(path, kNoEnv);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      EXPECT_EQ(EffectiveConfirmTimeout(*cfg, cfg->Groups.at("main")), c.confirm);
      // Whether the listener is expected to be set is read off the row's own text, so a new row
      // needs no extra field. The text must contain notify_listen only where the row sets it.
      EXPECT_EQ(cfg->NotifyListen.has_value(), c.top.find("notify_listen") != std::string::npos);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

// The host is returned without the brackets that an IPv6 address has in the setting:
// "[2001:db8::1]:1" gives the host "2001:db8::1" and the port 1.
TEST(ParseListenAddress, SplitsHostAndPort) {
  auto v4 = ParseListenAddress("192.0.2.1:8080");
  ASSERT_TRUE(v4) << v4.error().message();
  EXPECT_EQ(v4->host, "192.0.2.1");
  EXPECT_EQ(v4->port, 8080);
  auto v6 = ParseListenAddress("[2001:db8::1]:1");
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(v6->host, "2001:db8::1");
  EXPECT_EQ(v6->port, 1);
}

// Zero means "use the default" for these two intervals, in text or as a number, so the second row
// gives 12h and 5min just like the first. A negative value is an error, even -5, which is only
// five nanoseconds below zero. bootstrap_delay and lease_ttl treat zero differently: it is out of
// bounds there.
TEST(Load, GroupIntervals) {
  struct Case {
    std::string lines;
    Duration check;
    Duration retry;
    std::string error;
  } cases[] = {
      {"", 12h, 5min, ""},
      {"check_interval = \"0s\"\nerror_retry_interval = 0", 12h, 5min, ""},
      {"check_interval = \"30m\"\nerror_retry_interval = \"1m\"", 30min, 1min, ""},
      {"check_intervall = \"1m\"", 12h, 5min, ""},  // misspelt keys are only warned of
      {"check_interval = \"-1m\"", 0s, 0s,
       "group \"main\": check_interval must be greater than zero"},
      {"check_interval = -5", 0s, 0s, "group \"main\": check_interval must be greater than zero"},
      {"error_retry_interval = \"-1m\"", 0s, 0s,
       "group \"main\": error_retry_interval must be greater than zero"},
      {"check_interval = \"1x\"", 0s, 0s,
       "parsing config: group.main.check_interval: time: unknown unit \"x\" in duration \"1x\""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.Write("config.toml", "[group.main]\n" + c.lines + R"(
plugin = "rfc2136"
zones = ["example.org"]
plugin_config = { server = "192.0.2.1" }
)");
    auto cfg = Load(path, kNoEnv);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << c.lines << ": " << cfg.error().message();
      EXPECT_EQ(cfg->Groups.at("main").CheckInterval, c.check) << c.lines;
      EXPECT_EQ(cfg->Groups.at("main").ErrorRetryInterval, c.retry) << c.lines;
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.lines;
      EXPECT_EQ(cfg.error().message(), c.error) << c.lines;
    }
  }
}

// An unset safety stays nullopt and is not strict. The two words are matched by exact letter case,
// so "Strict" is refused, unlike log_level, where "DEBUG" loads. An empty text is an error too and
// does not count as unset.
TEST(Load, GroupSafety) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
    bool strict;
    std::string error;
  } cases[] = {
      {"", std::nullopt, false, ""},
      {"safety = \"standard\"", "standard", false, ""},
      {"safety = \"strict\"", "strict", true, ""},
      {"safety = \"Strict\"", std::nullopt, false,
       "group \"main\": safety must be one of: standard, strict"},
      {"safety = \"\"", std::nullopt, false,
       "group \"main\": safety must be one of: standard, strict"},
      {"safety = true", std::nullopt, false,
       "parsing config: group.main.safety: expected a string, got bool"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.Write("config.toml", "[group.main]\n" + c.line + R"(
plugin = "rfc2136"
zones = ["example.org"]
plugin_config = { server = "192.0.2.1" }
)");
    auto cfg = Load(path, kNoEnv);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << c.line << ": " << cfg.error().message();
      EXPECT_EQ(cfg->Groups.at("main").Safety, c.want) << c.line;
      // IsStrict is checked next to the stored value because it must answer for a group without
      // the setting as well.
      EXPECT_EQ(IsStrict(cfg->Groups.at("main")), c.strict) << c.line;
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.line;
      EXPECT_EQ(cfg.error().message(), c.error) << c.line;
    }
  }
}

// bootstrap and bootstrap_delay: the delay belongs to "signal-or-delay"
// alone and stays within its bounds.
TEST(Load, GroupBootstrap) {
  // The mode "signal-or-delay" counts as both by_signal and by_delay. delay is what was written
  // and effective_delay what applies: without a bootstrap_delay it is 72h, whatever the mode. Both
  // bounds, 1h and 720h, are allowed. In the row with the mode "delay" the wrong mode is reported
  // rather than the delay that comes with it. A day is not a known unit, so "3d" fails in
  // decoding.
  struct Case {
    const char* name;
    std::string lines;  // of [group.main]
    std::optional<std::string> bootstrap;
    bool by_signal;
    bool by_delay;
    std::optional<Duration> delay;
    Duration effective_delay;
    std::string error;
  } cases[] = {
      {"not set", "", std::nullopt, false, false, std::nullopt, 72h, ""},
      {"off", "bootstrap = \"off\"", "off", false, false, std::nullopt, 72h, ""},
      {"signal", "bootstrap = \"signal\"", "signal", true, false, std::nullopt, 72h, ""},
      {"signal or delay, default delay", "bootstrap = \"signal-or-delay\"", "signal-or-delay", true,
       true, std::nullopt, 72h, ""},
      {"signal or delay, delay set", "bootstrap = \"signal-or-delay\"\nbootstrap_delay = \"1h30m\"",
       "signal-or-delay", true, true, 90min, 90min, ""},
      {"least delay", "bootstrap = \"signal-or-delay\"\nbootstrap_delay = \"1h\"",
       "signal-or-delay", true, true, 1h, 1h, ""},
      {"greatest delay", "bootstrap = \"signal-or-delay\"\nbootstrap_delay = \"720h\"",
       "signal-or-delay", true, true, 720h, 720h, ""},
      {"delay too short", "bootstrap = \"signal-or-delay\"\nbootstrap_delay = \"59m\"",
       std::nullopt, false, false, std::nullopt, 0s,
       "group \"main\": bootstrap_delay must be at least 1h and at most 720h"},
      {"delay too long", "bootstrap = \"signal-or-delay\"\nbootstrap_delay = \"721h\"",
       std::nullopt, false, false, std::nullopt, 0s,
       "group \"main\": bootstrap_delay must be at least 1h and at most 720h"},
      // Zero is no default here: it is out of bounds like any short delay.
      {"zero delay", "bootstrap = \"signal-or-delay\"\nbootstrap_delay = \"0\"", std::nullopt,
       false, false, std::nullopt, 0s,
       "group \"main\": bootstrap_delay must be at least 1h and at most 720h"},
      {"delay without bootstrap", "bootstrap_delay = \"24h\"", std::nullopt, false, false,
       std::nullopt, 0s,
       "group \"main\": bootstrap_delay is only valid with bootstrap = \"signal-or-delay\""},
      {"delay with off", "bootstrap = \"off\"\nbootstrap_delay = \"24h\"", std::nullopt, false,
       false, std::nullopt, 0s,
       "group \"main\": bootstrap_delay is only valid with bootstrap = \"signal-or-delay\""},
      {"delay with signal", "bootstrap = \"signal\"\nbootstrap_delay = \"24h\"", std::nullopt,
       false, false, std::nullopt, 0s,
       "group \"main\": bootstrap_delay is only valid with bootstrap = \"signal-or-delay\""},
      {"letter case", "bootstrap = \"Signal\"", std::nullopt, false, false, std::nullopt, 0s,
       "group \"main\": bootstrap must be one of: off, signal, signal-or-delay"},
      {"empty", "bootstrap = \"\"", std::nullopt, false, false, std::nullopt, 0s,
       "group \"main\": bootstrap must be one of: off, signal, signal-or-delay"},
      {"unknown mode", "bootstrap = \"delay\"\nbootstrap_delay = \"24h\"", std::nullopt, false,
       false, std::nullopt, 0s,
       "group \"main\": bootstrap must be one of: off, signal, signal-or-delay"},
      {"not a string", "bootstrap = true", std::nullopt, false, false, std::nullopt, 0s,
       "parsing config: group.main.bootstrap: expected a string, got bool"},
      {"delay without unit", "bootstrap = \"signal-or-delay\"\nbootstrap_delay = \"3d\"",
       std::nullopt, false, false, std::nullopt, 0s,
       "parsing config: group.main.bootstrap_delay: time: unknown unit \"d\" in duration \"3d\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The row's lines go directly under the header, so they are settings of group main together
    // with the fixed ones that follow.
    const std::string path = dir.Write("config.toml", "[group.main]\n" + c.lines + R"(
plugin = "rfc2136"
zones = ["example.org"]
plugin_config = { server = "192.0.2.1" }
)");
    auto cfg = Load(path, kNoEnv);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      const GroupConfig& g = cfg->Groups.at("main");
      EXPECT_EQ(g.Bootstrap, c.bootstrap);
      EXPECT_EQ(BootstrapsBySignal(g), c.by_signal);
      EXPECT_EQ(BootstrapsByDelay(g), c.by_delay);
      EXPECT_EQ(g.BootstrapDelay, c.delay);
      EXPECT_EQ(EffectiveBootstrapDelay(g), c.effective_delay);
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

TEST(Load, GroupAllowDelete) {
  // The rows with a variable also have allow_delete = false in the file: a group setting can be
  // overridden only if a file contains it. The text "true" then turns it on, while "yes" is
  // refused rather than read as false.
  struct Case {
    const char* name;
    std::string line;  // of [group.main]
    std::map<std::string, std::string> env;
    std::optional<bool> want;
    std::string error;
  } cases[] = {
      {"not set", "", {}, std::nullopt, ""},
      {"true", "allow_delete = true", {}, true, ""},
      {"false", "allow_delete = false", {}, false, ""},
      // A variable gives text, which must be spelt as TOML spells a boolean.
      {"from the environment",
       "allow_delete = false",
       {{"KEYFERRY_GROUP_MAIN_ALLOW_DELETE", "true"}},
       true,
       ""},
      {"other text from the environment",
       "allow_delete = false",
       {{"KEYFERRY_GROUP_MAIN_ALLOW_DELETE", "yes"}},
       std::nullopt,
       "parsing config: group.main.allow_delete: expected true or false, got \"yes\""},
      {"a number",
       "allow_delete = 1",
       {},
       std::nullopt,
       "parsing config: group.main.allow_delete: expected a boolean, got int64"},
      {"a list",
       "allow_delete = [true]",
       {},
       std::nullopt,
       "parsing config: group.main.allow_delete: expected a boolean, got list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.Write("config.toml", "[group.main]\n" + c.line + R"(
plugin = "rfc2136"
zones = ["example.org"]
plugin_config = { server = "192.0.2.1" }
)");
    auto cfg = Load(path, Env(c.env));
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
      EXPECT_EQ(cfg->Groups.at("main").AllowDelete, c.want);
      // The stored value keeps three states, unset, true and false; AllowsDelete reduces them to
      // two and treats unset as no.
      EXPECT_EQ(AllowsDelete(cfg->Groups.at("main")), c.want.value_or(false));
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

// Each setting that lets a zone's own records do more than roll its keys
// over asks for the guard, and so does strict safety; their "off" values
// do not.
TEST(GroupConfig, GuardsReplayWhenAnySettingAsksForIt) {
  // Builds GroupConfig values directly, without Load, so only the rule itself is tested. The first
  // two rows show that neither unset settings nor the explicit "off" values ask for the guard.
  // Each later row turns on one setting, and the last shows that one is enough beside two that are
  // off.
  struct Case {
    std::optional<std::string> safety;
    std::optional<std::string> bootstrap;
    std::optional<bool> allow_delete;
    bool want;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {"standard", "off", false, false},
      {"strict", std::nullopt, std::nullopt, true},
      {std::nullopt, "signal", std::nullopt, true},
      {std::nullopt, "signal-or-delay", std::nullopt, true},
      {std::nullopt, std::nullopt, true, true},
      {"standard", "signal", false, true},
  };
  for (const auto& c : cases) {
    // A fresh group for each row: nothing carries over from the row before, and all other fields
    // keep their defaults.
    GroupConfig g;
    g.Safety = c.safety;
    g.Bootstrap = c.bootstrap;
    g.AllowDelete = c.allow_delete;
    EXPECT_EQ(GuardsReplay(g), c.want)
        << c.safety.value_or("-") << " " << c.bootstrap.value_or("-") << " "
        << (c.allow_delete ? std::to_string(*c.allow_delete) : "-");
  }
}

TEST(Load, GroupOnChange) {
  // {dir} stands for the test's directory, which holds an executable hook,
  // a file that is not executable and a directory.
  struct Case {
    // The first element is the program and must be an absolute path to an existing, executable,
    // regular file; the rest are arguments and may be anything, even empty or with spaces. An
    // empty text splits into an empty list, so it gives the same error as []. A list that holds
    // one empty text has a program, and that one fails as not absolute.
    std::string line;
    std::optional<std::vector<std::string>> want;
    std::string error;
  } cases[] = {
      {"", std::nullopt, ""},
      {"on_change = [\"{dir}/hook\"]", std::vector<std::string>{"{dir}/hook"}, ""},
      {"on_change = [\"{dir}/hook\", \"-v\", \"\", \"a b\"]",
       std::vector<std::string>{"{dir}/hook", "-v", "", "a b"}, ""},
      {"on_change = []", std::nullopt,
       "group \"main\": on_change must list the program and its arguments"},
      {"on_change = \"\"", std::nullopt,
       "group \"main\": on_change must list the program and its arguments"},
      {"on_change = [\"hook\"]", std::nullopt,
       "group \"main\": on_change program must be an absolute path, got \"hook\""},
      {"on_change = [\"\"]", std::nullopt,
       "group \"main\": on_change program must be an absolute path, got \"\""},
      {"on_change = [\"{dir}/missing\"]", std::nullopt,
       "group \"main\": on_change program \"{dir}/missing\": no such file or directory"},
      {"on_change = [\"{dir}/plain\"]", std::nullopt,
       "group \"main\": on_change program \"{dir}/plain\": not executable"},
      {"on_change = [\"{dir}/sub\"]", std::nullopt,
       "group \"main\": on_change program \"{dir}/sub\": not a regular file"},
      {"on_change = [\"{dir}/hook\", 1]", std::nullopt,
       "parsing config: group.main.on_change[1]: expected a string, got int64"},
      {"on_change = true", std::nullopt,
       "parsing config: group.main.on_change: expected a list of strings, got bool"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Fills in the directory, which is known only while the test runs. The 5 is the length of
    // "{dir}". Each search starts again at the beginning of the text, so the directory's own path
    // must not contain "{dir}", or the loop would not end.
    const auto in_dir = [&dir](std::string s) {
      for (size_t at; (at = s.find("{dir}")) != std::string::npos;) {
        s.replace(at, 5, dir.path().string());
      }
      return s;
    };
    namespace fs = std::filesystem;
    // Both files have the same content and differ only in their permission bits, so "not
    // executable" must come from the mode and not from what the file holds.
    fs::permissions(dir.Write("hook", "#!/bin/sh\n"), fs::perms(0755));
    fs::permissions(dir.Write("plain", "#!/bin/sh\n"), fs::perms(0644));
    dir.Mkdir("sub");
    const std::string path = dir.Write("config.toml", "[group.main]\n" + in_dir(c.line) + R"(
plugin = "rfc2136"
zones = ["example.org"]
plugin_config = { server = "192.0.2.1" }
)");
    auto cfg = Load(path, kNoEnv);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << c.line << ": " << cfg.error().message();
      std::optional<std::vector<std::string>> want = c.want;
      // The row is const and still has the placeholders, so a copy is expanded, argument by
      // argument. The error text below goes through the same replacement.
      if (want) {
        for (auto& arg : *want) arg = in_dir(arg);
      }
      EXPECT_EQ(cfg->Groups.at("main").OnChange, want) << c.line;
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.line;
      EXPECT_EQ(cfg.error().message(), in_dir(c.error)) << c.line;
    }
  }
}

TEST(Load, OnChangeFromTheEnvironmentIsACommaSeparatedList) {
  TempDir dir;
  namespace fs = std::filesystem;
  const std::string hook = dir.Write("hook", "#!/bin/sh\n");
  fs::permissions(hook, fs::perms(0755));
  // on_change must be in the file for its variable to count, hence the placeholder. No such
  // program exists, which also shows when the check happens: it looks at the value left after the
  // environment has been applied.
  const std::string path = dir.Write("config.toml", R"(
[group.main]
plugin = "rfc2136"
zones = ["example.org"]
on_change = ["/placeholder"]
plugin_config = { server = "192.0.2.1" }
)");
  // The text is split at its commas into the program and two arguments: hook, "--mail" and "ops".
  const Config cfg = MustLoad(path, Env({{"KEYFERRY_GROUP_MAIN_ON_CHANGE", hook + ",--mail,ops"}}));
  EXPECT_EQ(cfg.Groups.at("main").OnChange, (std::vector<std::string>{hook, "--mail", "ops"}));
  // The file's own value names a program that does not exist.
  EXPECT_EQ(LoadError(path),
            "group \"main\": on_change program \"/placeholder\": no such file or directory");
}

// Zones may be a list or one text split at commas. A space after a comma stays part of the name,
// as the third row shows. Empty text gives no zones at all, not one empty name. The index in a
// decoding error counts from zero, so zones[1] is the second entry.
TEST(Load, ZoneLists) {
  struct Case {
    std::string zones;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {"[\"a.example\", \"b.example\"]", {"a.example", "b.example"}, ""},
      {"\"a.example,b.example\"", {"a.example", "b.example"}, ""},
      {"\"a.example, b.example\"", {"a.example", " b.example"}, ""},  // no trimming
      {"\"a.example\"", {"a.example"}, ""},
      {"\"\"", {}, "group \"main\": no zones defined"},
      {"[]", {}, "group \"main\": no zones defined"},
      {"[\"a.example\", 1]",
       {},
       "parsing config: group.main.zones[1]: expected a string, got int64"},
      {"7", {}, "parsing config: group.main.zones: expected a list of strings, got int64"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.Write("config.toml", "[group.main]\nzones = " + c.zones + R"(
plugin = "rfc2136"
plugin_config = { server = "192.0.2.1" }
)");
    auto cfg = Load(path, kNoEnv);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << c.zones << ": " << cfg.error().message();
      EXPECT_EQ(cfg->Groups.at("main").Zones, c.want) << c.zones;
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.zones;
      EXPECT_EQ(cfg.error().message(), c.error) << c.zones;
    }
  }
}

// None of these files has a complete group, yet each must report its wrong type. Decoding
// therefore has to run before the checks for groups and for required settings; with the order
// turned round, "log_level = 1" alone would be reported as having no groups.
TEST(Load, WrongTypesAreDecodingErrors) {
  struct Case {
    std::string toml;
    std::string error;
  } cases[] = {
      {"log_level = 1\n", "parsing config: log_level: expected a string, got int64"},
      {"status_file = [\"a\"]\n", "parsing config: status_file: expected a string, got list"},
      {"[status_file]\npath = \"a\"\n", "parsing config: status_file: expected a string, got map"},
      {"[group.other]\nplugin = true\n",
       "parsing config: group.other.plugin: expected a string, got bool"},
      {"[group.other]\nplugin_config = \"x\"\n",
       "parsing config: group.other.plugin_config: expected a table, got string"},
      {"plugins = 1\n", "parsing config: plugins: expected a table, got int64"},
      {"[plugins]\novh-v1 = \"x\"\n",
       "parsing config: plugins.ovh-v1: expected a table, got string"},
      {"group = \"x\"\n", "parsing config: group: expected a table, got string"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The whole message is compared, so the path of the setting, from the top level down, is part
    // of what is checked.
    EXPECT_EQ(LoadError(dir.Write("config.toml", c.toml)), c.error) << c.toml;
  }
}

// plugin_config is handed on as it was written, so every TOML type has to survive the merge and
// the decoding, and only the keys change.
TEST(Load, DynamicMapsKeepTheirTomlTypes) {
  TempDir dir;
  const std::string path = dir.Write("config.toml", R"(
[group.main]
plugin = "ovh-v1"
zones = ["example.org"]

[group.main.plugin_config]
Text = "a<b>&c"
Int = -42
Float = 1.25
Bool = true
When = 1979-05-27T07:32:00.5-07:00
WhenUTC = 1979-05-27T07:32:00+00:00
Local = 1979-05-27T07:32:00
Day = 1979-05-27
Clock = 07:32:00.000001
List = [1, "two", [3.5]]
Tables = [{ Name = "kept as written" }]
"dotted.key" = 1
[group.main.plugin_config.Nested.Deeper]
Key = "v"
[group.main.plugin_config.empty]
)");
  const Config cfg = MustLoad(path);
  // Keys become lower case at each table level, but not inside a list, where "Name" stays. Dates
  // and times are kept as DateTime text: an offset and fractions of a second are preserved, +00:00
  // is written as Z, and values without an offset or without a date stay that way. The last table
  // of the file is absent here because it has no settings.
  const ValueMap want{
      {"text", "a<b>&c"},
      {"int", int64_t{-42}},
      {"float", 1.25},
      {"bool", true},
      {"when", DateTime{"1979-05-27T07:32:00.5-07:00"}},
      {"whenutc", DateTime{"1979-05-27T07:32:00Z"}},
      {"local", DateTime{"1979-05-27T07:32:00"}},
      {"day", DateTime{"1979-05-27"}},
      {"clock", DateTime{"07:32:00.000001"}},
      {"list", ValueList{int64_t{1}, "two", ValueList{3.5}}},
      {"tables", ValueList{ValueMap{{"Name", "kept as written"}}}},
      // A dot inside a quoted key separates tables.
      {"dotted", ValueMap{{"key", int64_t{1}}}},
      {"nested", ValueMap{{"deeper", ValueMap{{"key", "v"}}}}},
      // A table without any setting below it does not exist.
  };
  EXPECT_EQ(*cfg.Groups.at("main").PluginConfig, want);
}

TEST(Load, EmptyTablesDefineNothing) {
  TempDir dir;
  const std::string path = dir.Write("config.toml", R"(
[group.main]
[plugins.ovh-v1]
)");
  // The header alone does not make a group. Otherwise the message would be about a setting that
  // group main lacks.
  EXPECT_EQ(LoadError(path), "no groups defined in configuration");

  // Replaces the file under the same path. Now the group has settings and exists, but its
  // plugin_config is an empty table and so counts as not set.
  dir.Write("config.toml", R"(
[group.main]
plugin = "rfc2136"
zones = ["example.org"]
[group.main.plugin_config]
)");
  EXPECT_EQ(LoadError(path), "group \"main\": plugin_config must be set");
}

// A zone is one zone whatever its letter case and final dot: two spellings
// would be two zones checked and changed side by side. Duplicates within a
// group fail as duplicates across groups do; the zones stay as written.
TEST(Load, ZonesAreUniqueByCanonicalName) {
  // The message quotes the zone as first written and adds the second spelling after "as" only if
  // the two differ. The row with distinct zones contains a name that begins with another, so a
  // comparison by prefix would fail there. The last row uses the UTF-8 bytes of a small and a
  // capital umlaut, which must remain two zones.
  struct Case {
    const char* name;
    std::string groups;  // [group.x] tables' zone lines
    std::string error;
  } cases[] = {
      {"other spelling in another group",
       "[group.alpha]\nzones = [\"a.example\"]\n[group.zeta]\nzones = [\"A.Example.\"]\n",
       "zone \"a.example\" defined in both group \"alpha\" and \"zeta\" (as \"A.Example.\")"},
      {"final dot in the first group",
       "[group.alpha]\nzones = [\"a.example.\"]\n[group.zeta]\nzones = [\"a.example\"]\n",
       "zone \"a.example.\" defined in both group \"alpha\" and \"zeta\" (as \"a.example\")"},
      {"same spelling in another group",
       "[group.alpha]\nzones = [\"a.example\"]\n[group.zeta]\nzones = [\"a.example\"]\n",
       "zone \"a.example\" defined in both group \"alpha\" and \"zeta\""},
      {"other spelling in the same group",
       "[group.alpha]\nzones = [\"example.com\", \"b.example\", \"EXAMPLE.com\"]\n",
       "zone \"example.com\" defined in both group \"alpha\" and \"alpha\" (as \"EXAMPLE.com\")"},
      {"distinct zones", "[group.alpha]\nzones = [\"a.example\", \"a.example.b\", \"b.example\"]\n",
       ""},
      // DNS names ignore the case of ASCII letters only.
      {"other letters keep their case",
       "[group.alpha]\nzones = [\"\xC3\xA4.example\"]\n[group.zeta]\nzones = "
       "[\"\xC3\x84.example\"]\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string text = c.groups;
    // The rows give only headers and zones. The settings that every group needs are inserted right
    // behind each header found, so they land in the proper table; a row without the second group
    // is left alone.
    for (const char* g : {"alpha", "zeta"}) {
      const std::string header = "[group." + std::string(g) + "]\n";
      if (auto at = text.find(header); at != std::string::npos) {
        text.insert(at + header.size(),
                    "plugin = \"rfc2136\"\nplugin_config = { server = \"192.0.2.1\" }\n");
      }
    }
    auto cfg = Load(dir.Write("config.toml", text), kNoEnv);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.has_value());
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

// Works on bytes: A to Z are lowered and the bytes of other letters stay untouched. At most one
// final dot is removed, so "a.example.." keeps one and "." becomes the empty string.
TEST(CanonicalZone, LowersASCIILettersAndDropsTheFinalDot) {
  EXPECT_EQ(CanonicalZone("A.Example."), "a.example");
  EXPECT_EQ(CanonicalZone("a.example"), "a.example");
  EXPECT_EQ(CanonicalZone("."), "");
  EXPECT_EQ(CanonicalZone("a.example.."), "a.example.");
  EXPECT_EQ(CanonicalZone("\xC3\x84.EXAMPLE"), "\xC3\x84.example");
}

// The records LogWarnings writes for the configuration, without newlines.
std::vector<std::string> Warnings(const Config& cfg) {
  std::vector<std::string> lines;
  // The logger's level is the lowest one used here, so that no record is filtered out. The
  // callback gets one record at a time and drops its last character, the newline. It refers to the
  // local vector, which is fine because the logger is a temporary that ends with this statement.
  LogWarnings(cfg, logging::Logger(logging::Level::kDebug, [&lines](std::string_view l) {
                lines.emplace_back(l.substr(0, l.size() - 1));
              }));
  return lines;
}

// A number without unit counts nanoseconds: an interval under one second
// still loads, with a warning that shows what it means.
TEST(Load, SubSecondIntervalsLoadWithAWarning) {
  // One second is the first value without a warning, written as "1s" or as 1000000000. Zero brings
  // none either, as it becomes the default before the check. A bare 60 means 60ns and 1.5 is cut
  // to 1ns, and the warning shows the value in that form. Both intervals can be reported in one
  // load, check_interval first.
  struct Case {
    std::string lines;  // of [group.Main]
    Duration check;
    Duration retry;
    std::vector<std::string> warnings;
  } cases[] = {
      {"", 12h, 5min, {}},
      {"check_interval = 0\nerror_retry_interval = \"0s\"", 12h, 5min, {}},
      {"check_interval = \"1s\"\nerror_retry_interval = 1000000000", 1s, 1s, {}},
      {"check_interval = 60",
       60ns,
       5min,
       {"level=WARN msg=\"interval under one second\" group=main check_interval=60ns"}},
      {"error_retry_interval = 999999999",
       12h,
       999999999ns,
       {"level=WARN msg=\"interval under one second\" group=main "
        "error_retry_interval=999.999999ms"}},
      {"check_interval = \"500ms\"\nerror_retry_interval = 1.5",
       500ms,
       1ns,
       {"level=WARN msg=\"interval under one second\" group=main check_interval=500ms",
        "level=WARN msg=\"interval under one second\" group=main error_retry_interval=1ns"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    TempDir dir;
    // The header is written with a capital, while the expected warnings say group=main: by then
    // the name has been lower-cased.
    const std::string path = dir.Write("config.toml", "[group.Main]\n" + c.lines + R"(
plugin = "rfc2136"
zones = ["example.org"]
plugin_config = { server = "192.0.2.1" }
)");
    auto cfg = Load(path, kNoEnv);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Groups.at("main").CheckInterval, c.check);
    EXPECT_EQ(cfg->Groups.at("main").ErrorRetryInterval, c.retry);
    EXPECT_EQ(Warnings(*cfg), c.warnings);
  }
}

// The option names of two plugins, as their registry gives them.
const PluginOptionNames kPluginOptions{
    {{"rfc2136", {"server", "ttl", "tsig.key_name", "tsig.secret"}},
     {"ovh-v1", {"application_key"}}},
    {{"rfc2136", {}}, {"ovh-v1", {"max_concurrency", "wait_submit"}}},
};

// Every key that no setting reads is named with its table and file, once
// per file that holds it; the configuration loads as it would without it.
TEST(Load, UnknownKeysLoadWithAWarningEach) {
  // Uses the known settings, so that it loads without a single warning. Signer, Main and OVH-V1
  // are capitalised for a reason: a row can then open [group.main] again, which TOML would refuse
  // as a duplicate if the spelling were the same, and both end up in one group. The group named
  // custom has a plugin that is not in kPluginOptions, so the keys of its plugin_config are not
  // checked.
  const std::string clean = R"(
status_file = "/tmp/status.json"
dns_timeout = "2s"
dns_max_inflight = 10
log_level = "info"
http_listen = "127.0.0.1:9253"
http_token = "t"
notify_listen = ["127.0.0.1:5300"]
notify_min_interval = "1s"
[notify_tsig.Signer]
algorithm = "hmac-sha256"
secret = "c2VjcmV0"
[group.Main]
plugin = "rfc2136"
zones = ["example.org"]
check_interval = "1h"
error_retry_interval = "1m"
safety = "strict"
confirm_timeout = "1m"
bootstrap = "signal-or-delay"
bootstrap_delay = "24h"
allow_delete = true
[group.Main.plugin_config]
Server = "192.0.2.1"
ttl = 60
tsig = { key_name = "k", secret = "c2VjcmV0" }
[group.registrar]
plugin = "ovh-v1"
zones = ["example.com"]
plugin_config = { application_key = "ak" }
[group.custom]
plugin = "not-registered"
zones = ["example.net"]
plugin_config = { anything = { goes = 1 } }
[plugins."OVH-V1"]
max_concurrency = 2
)";
  const std::string warn = "level=WARN msg=\"unknown configuration key\" ";
  // A warning gives the key as written, the table in lower case and the file. An unknown table is
  // named once and the keys below it are not listed. Dotted keys are taken apart first, so
  // "plugin_config.extra" is reported as the key extra of plugin_config.
  struct Case {
    const char* name;
    std::string file;                   // added to the clean configuration
    std::string fragment;               // conf.d/10.toml
    std::vector<std::string> warnings;  // {dir} is the test's directory
  } cases[] = {
      {"clean", "", "", {}},
      {"top level",
       "",
       "log_levle = \"debug\"\n",
       {warn + "key=log_levle table=\"top level\" file={dir}/conf.d/10.toml"}},
      {"group, as written",
       "[group.main]\nSaftey = \"strict\"\n",
       "",
       {warn + "key=Saftey table=\"group \\\"main\\\"\" file={dir}/config.toml"}},
      {"plugin_config",
       "[group.main.plugin_config]\nsever = \"x\"\n",
       "",
       {warn + "key=sever table=\"group \\\"main\\\" plugin_config\" file={dir}/config.toml"}},
      {"table of plugin_config",
       "[group.main.plugin_config.tsig]\nkeyname = \"k\"\n",
       "",
       {warn +
        "key=keyname table=\"group \\\"main\\\" plugin_config.tsig\" file={dir}/config.toml"}},
      {"inline and dotted keys",
       "",
       "[group.registrar]\nplugin_config.consumer = { key = \"ck\" }\n\"plugin_config.extra\" = "
       "1\n",
       {warn + "key=consumer table=\"group \\\"registrar\\\" plugin_config\" "
               "file={dir}/conf.d/10.toml",
        warn + "key=extra table=\"group \\\"registrar\\\" plugin_config\" "
               "file={dir}/conf.d/10.toml"}},
      {"unknown table, named once",
       "[group.main]\n\"plugin_confg.ttl\" = 1\n[group.main.plugin_confg]\nserver = \"x\"\n",
       "",
       {warn + "key=plugin_confg table=\"group \\\"main\\\"\" file={dir}/config.toml"}},
      {"a plugin's shared options",
       "[plugins.ovh-v1]\nmax_concurency = 4\n[plugins.ovhv1]\nx = 1\n",
       "",
       {warn + "key=max_concurency table=\"plugins \\\"ovh-v1\\\"\" file={dir}/config.toml",
        warn + "key=ovhv1 table=plugins file={dir}/config.toml"}},
      {"a plugin without shared options",
       "[plugins.rfc2136]\nserver = \"x\"\n",
       "",
       {warn + "key=server table=\"plugins \\\"rfc2136\\\"\" file={dir}/config.toml"}},
      {"a TSIG key",
       "[notify_tsig.signer]\nalgoritm = \"hmac-sha1\"\n",
       "",
       {warn + "key=algoritm table=\"notify_tsig \\\"signer\\\"\" file={dir}/config.toml"}},
      {"fragments, each file its own",
       "[group.main]\nzone = \"x\"\n",
       "[group.main]\nzone = \"y\"\n[group.main.plugin_config]\nport = 53\n",
       {warn + "key=zone table=\"group \\\"main\\\"\" file={dir}/config.toml",
        warn + "key=port table=\"group \\\"main\\\" plugin_config\" file={dir}/conf.d/10.toml",
        warn + "key=zone table=\"group \\\"main\\\"\" file={dir}/conf.d/10.toml"}},
      // The plugin's options are checked by the plugin the group has after
      // every layer.
      {"plugin set by a fragment",
       "",
       "[group.custom]\nplugin = \"rfc2136\"\n",
       {warn + "key=anything table=\"group \\\"custom\\\" plugin_config\" "
               "file={dir}/config.toml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The row's text is appended after the last table of the clean configuration, so it has to
    // begin with a header of its own. Top-level keys go into the fragment instead.
    const std::string path = dir.Write("config.toml", clean + c.file);
    if (!c.fragment.empty()) dir.Write("conf.d/10.toml", c.fragment);
    // The third argument gives the option names, first those of a group's plugin_config and then
    // those of the shared [plugins] tables. A dotted name such as tsig.key_name stands for a key
    // in a nested table.
    auto cfg = Load(path, kNoEnv, kPluginOptions);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    // The unknown key must leave the known ones as they were; one row puts "sever" next to this
    // very setting.
    EXPECT_EQ(cfg->Groups.at("main").PluginConfig->at("server"), Value("192.0.2.1"));
    std::vector<std::string> want;
    for (std::string w : c.warnings) {
      // Works on a copy, since the row is const. Every expected warning has to contain "{dir}":
      // replace would throw on the position that find returns when there is none.
      w.replace(w.find("{dir}"), 5, dir.path().string());
      want.push_back(std::move(w));
    }
    // The order is compared too. Warnings come file by file, the main file first, and within a
    // file by the key's full path: port under plugin_config comes before zone, although zone is
    // written first.
    EXPECT_EQ(Warnings(*cfg), want);
  }
}

// Without the plugins' option names, their tables are not checked; a
// variable adds no key, so it brings no warning either.
TEST(Load, UnknownKeysWithoutPluginOptionNames) {
  TempDir dir;
  const std::string path = dir.Write("config.toml", std::string(kMainGroup) + R"(
[group.main.plugin_config.tsig]
anything = 1
[plugins.whatever]
x = 1
)");
  // The second variable's name is misspelt on purpose and must pass unnoticed. The nested tsig key
  // and the whatever table would each bring a warning if option names were given.
  auto cfg = Load(path, Env({{"KEYFERRY_LOG_LEVEL", "debug"}, {"KEYFERRY_LOG_LEVL", "debug"}}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(Warnings(*cfg), std::vector<std::string>{});

  // Leaving out the option names switches off only the checks of the plugins' tables. A misspelt
  // top-level key is still reported.
  dir.Write("config.toml", "chek_interval = \"1h\"\n" + std::string(kMainGroup));
  cfg = Load(path, kNoEnv);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(Warnings(*cfg), std::vector<std::string>{
                                "level=WARN msg=\"unknown configuration key\" key=chek_interval "
                                "table=\"top level\" file=" +
                                path});
}

// The host name, as a member id that is not set stands for it.
std::string hostName() {
  // The buffer is zeroed and gethostname is told that it is one byte shorter, so the text ends
  // with a zero byte even if a long name is cut off without one.
  char host[256] = {};
  EXPECT_EQ(::gethostname(host, sizeof(host) - 1), 0);
  return host;
}

// Replaces every "{dir}" of the text.
std::string expand(std::string s, const std::string& dir) {
  // The next search starts behind the text just inserted, so a directory whose own path contains
  // "{dir}" is not expanded a second time and the loop always ends.
  for (size_t at = s.find("{dir}"); at != std::string::npos;
       at = s.find("{dir}", at + dir.size())) {
    s.replace(at, 5, dir);
  }
  return s;
}

// Writes a configuration of one group and the [cluster] lines into the
// directory, beside ca.pem, cert.pem and key.pem; "{dir}" in the lines is
// the directory.
std::string writeClusterConfig(const TempDir& dir, const std::string& lines) {
  // All three files are written for every case, whether its lines name them or not. Their single
  // line is not a real certificate or key, and the cases that use them still load: what is checked
  // at load time is the file, not its content.
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) dir.Write(f, "-----BEGIN-----\n");
  return dir.Write("config.toml", std::string(kMainGroup) + "\n[cluster]\n" +
                                      expand(lines, dir.path().string()) + "\n");
}

// The two settings that a cluster cannot do without. It ends with a newline, so a case can append
// one more setting and change just that.
const std::string kClusterBase = "etcd_endpoints = [\"http://127.0.0.1:2379\"]\nname = \"prod\"\n";

// The [cluster] table as loaded: every setting, its default, and the
// unknown keys it holds.
TEST(Load, Cluster) {
  const std::string warn = "level=WARN msg=\"unknown configuration key\" ";
  // want is a function that edits a ready-made ClusterConfig, so each row states only its
  // difference from the base. The longest ids have 63 characters and the lease may be 2s or 5m at
  // the limits; ClusterErrors goes one step beyond each of these. Endpoints are stored as written,
  // capitals and final slash included.
  struct Case {
    const char* name;
    std::string lines;  // of [cluster]; "{dir}" is the test's directory
    std::map<std::string, std::string> env;
    // What differs from kClusterBase as loaded; "{dir}" in the file paths.
    std::function<void(ClusterConfig&)> want;
    std::vector<std::string> warnings;  // "{dir}" too
  } cases[] = {
      {"least", kClusterBase, {}, [](ClusterConfig&) {}, {}},
      {"every setting",
       R"(etcd_endpoints = ["http://192.0.2.1:2379", "HTTPS://etcd.example:2379/"]
name = "prod-eu.1"
member = "dns-a"
lease_ttl = "30s"
etcd_user = "keyferry"
etcd_password = "pw"
etcd_ca_file = "{dir}/ca.pem"
etcd_cert_file = "{dir}/cert.pem"
etcd_key_file = "{dir}/key.pem"
)",
       {},
       [](ClusterConfig& c) {
         c.EtcdEndpoints = {"http://192.0.2.1:2379", "HTTPS://etcd.example:2379/"};
         c.Name = "prod-eu.1";
         c.Member = "dns-a";
         c.LeaseTTL = 30s;
         c.EtcdUser = "keyferry";
         c.EtcdPassword = "pw";
         c.EtcdCAFile = "{dir}/ca.pem";
         c.EtcdCertFile = "{dir}/cert.pem";
         c.EtcdKeyFile = "{dir}/key.pem";
       },
       {}},
      {"a CA alone",
       kClusterBase + "etcd_ca_file = \"{dir}/ca.pem\"",
       {},
       [](ClusterConfig& c) { c.EtcdCAFile = "{dir}/ca.pem"; },
       {}},
      {"one text is a comma-separated list",
       "etcd_endpoints = \"http://a:2379,https://[2001:db8::1]:2379\"\nname = \"prod\"",
       {},
       [](ClusterConfig& c) {
         c.EtcdEndpoints = {"http://a:2379", "https://[2001:db8::1]:2379"};
       },
       {}},
      {"an empty member is the host name",
       kClusterBase + "member = \"\"",
       {},
       [](ClusterConfig&) {},
       {}},
      {"ids at their longest",
       "etcd_endpoints = [\"http://127.0.0.1:2379\"]\nname = \"" + std::string(63, 'n') +
           "\"\nmember = \"" + std::string(63, 'm') + "\"",
       {},
       [](ClusterConfig& c) {
         c.Name = std::string(63, 'n');
         c.Member = std::string(63, 'm');
       },
       {}},
      {"least lease",
       kClusterBase + "lease_ttl = \"2s\"",
       {},
       [](ClusterConfig& c) { c.LeaseTTL = 2s; },
       {}},
      {"longest lease",
       kClusterBase + "lease_ttl = \"5m\"",
       {},
       [](ClusterConfig& c) { c.LeaseTTL = 5min; },
       {}},
      // A variable overrides what a file has, and adds nothing: no member.
      {"password from the environment",
       kClusterBase + "etcd_user = \"keyferry\"\netcd_password = \"placeholder\"",
       {{"KEYFERRY_CLUSTER_ETCD_PASSWORD", "from-env"}, {"KEYFERRY_CLUSTER_MEMBER", "dns-b"}},
       [](ClusterConfig& c) {
         c.EtcdUser = "keyferry";
         c.EtcdPassword = "from-env";
       },
       {}},
      {"a misspelt key",
       kClusterBase + "Leas_TTL = \"5s\"",
       {},
       [](ClusterConfig&) {},
       {warn + "key=Leas_TTL table=cluster file={dir}/config.toml"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string d = dir.path().string();
    auto cfg = Load(writeClusterConfig(dir, c.lines), Env(c.env));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    ASSERT_TRUE(cfg->Cluster.has_value());
    const ClusterConfig& got = *cfg->Cluster;
    // Starts from the defaults plus the values of kClusterBase, and then the row's function
    // applies its changes. Fields that no row touches are thus compared with their defaults each
    // time.
    ClusterConfig want;
    want.EtcdEndpoints = {"http://127.0.0.1:2379"};
    want.Name = "prod";
    c.want(want);
    EXPECT_EQ(got.EtcdEndpoints, want.EtcdEndpoints);
    EXPECT_EQ(got.Name, want.Name);
    EXPECT_EQ(got.Member, want.Member);
    // An absent member and an empty one are both stored as empty text, and EffectiveMember
    // replaces either with the host name. The stored field itself must stay empty, which the line
    // above checks.
    EXPECT_EQ(EffectiveMember(got), want.Member.empty() ? hostName() : want.Member);
    EXPECT_EQ(got.LeaseTTL, want.LeaseTTL);
    // The lease stays unset in the Config when no file gives it; the default of 10 seconds comes
    // from EffectiveLeaseTTL alone.
    EXPECT_EQ(EffectiveLeaseTTL(got), want.LeaseTTL.value_or(10s));
    EXPECT_EQ(got.EtcdUser, want.EtcdUser);
    EXPECT_EQ(got.EtcdPassword, want.EtcdPassword);
    // Expands the placeholder in an expected path but keeps an unset path unset, so that a file
    // setting that appears without being asked for would be noticed.
    const auto expanded = [&](const std::optional<std::string>& p) -> std::optional<std::string> {
      if (!p) return std::nullopt;
      return expand(*p, d);
    };
    EXPECT_EQ(got.EtcdCAFile, expanded(want.EtcdCAFile));
    EXPECT_EQ(got.EtcdCertFile, expanded(want.EtcdCertFile));
    EXPECT_EQ(got.EtcdKeyFile, expanded(want.EtcdKeyFile));
    std::vector<std::string> warnings;
    for (const std::string& w : c.warnings) warnings.push_back(expand(w, d));
    EXPECT_EQ(Warnings(*cfg), warnings);
  }
}

// Every rule of the [cluster] table, each broken alone: the load fails
// naming the key.
TEST(Load, ClusterErrors) {
  // Holds a valid endpoint without a name, for the rows that test the name. The rows that test
  // other settings start from base, which already has both, so that the rule under test is the
  // only one broken.
  const std::string e = "etcd_endpoints = [\"http://e\"]\n";
  const std::string& base = kClusterBase;
  struct Case {
    const char* name;
    std::string lines;  // of [cluster]; "{dir}" is the test's directory
    std::map<std::string, std::string> env;
    std::string error;  // "{dir}" too
  } cases[] = {
      {"no endpoints", "name = \"prod\"", {}, "cluster: etcd_endpoints must hold at least one URL"},
      {"empty endpoints",
       "etcd_endpoints = []\nname = \"prod\"",
       {},
       "cluster: etcd_endpoints must hold at least one URL"},
      {"another scheme",
       "etcd_endpoints = [\"ftp://x\"]\nname = \"prod\"",
       {},
       "cluster: etcd_endpoints: \"ftp://x\" is not an http or https URL"},
      {"no scheme",
       "etcd_endpoints = [\"127.0.0.1:2379\"]\nname = \"prod\"",
       {},
       "cluster: etcd_endpoints: \"127.0.0.1:2379\" is not an http or https URL"},
      {"no host",
       "etcd_endpoints = [\"http://a:1\", \"https:///v3\"]\nname = \"prod\"",
       {},
       "cluster: etcd_endpoints: \"https:///v3\" is not an http or https URL"},
      {"white space",
       "etcd_endpoints = [\"http://a :2379\"]\nname = \"prod\"",
       {},
       "cluster: etcd_endpoints: \"http://a :2379\" is not an http or https URL"},
      {"endpoints not a list",
       "etcd_endpoints = 2379\nname = \"prod\"",
       {},
       "parsing config: cluster.etcd_endpoints: expected a list of strings, got int64"},
      {"no name", e, {}, "cluster: name is required"},
      {"empty name", e + "name = \"\"", {}, "cluster: name is required"},
      {"name not a string",
       e + "name = 1",
       {},
       "parsing config: cluster.name: expected a string, got int64"},
      {"slash in the name", e + "name = \"a/b\"", {}, "cluster: name \"a/b\" must not contain '/'"},
      {"space in the name",
       e + "name = \"a b\"",
       {},
       "cluster: name \"a b\" must not contain white space or control characters"},
      {"tab in the name",
       e + "name = \"a\\tb\"",
       {},
       "cluster: name \"a\\tb\" must not contain white space or control characters"},
      {"DEL in the name",
       e + "name = \"a\\u007f\"",
       {},
       "cluster: name \"a\\x7f\" must not contain white space or control characters"},
      {"no-break space in the name",
       e + "name = \"a\\u00a0b\"",
       {},
       "cluster: name \"a\\u00a0b\" must not contain white space or control characters"},
      {"dot name", e + "name = \".\"", {}, "cluster: name \".\" cannot be a segment of a key path"},
      {"dot-dot name",
       e + "name = \"..\"",
       {},
       "cluster: name \"..\" cannot be a segment of a key path"},
      {"name too long",
       e + "name = \"" + std::string(64, 'n') + "\"",
       {},
       "cluster: name \"" + std::string(64, 'n') + "\" is longer than 63 bytes"},
      {"slash in the member",
       base + "member = \"dns/a\"",
       {},
       "cluster: member \"dns/a\" must not contain '/'"},
      {"dot-dot member",
       base + "member = \"..\"",
       {},
       "cluster: member \"..\" cannot be a segment of a key path"},
      {"newline in the member",
       base + "member = \"a\\n\"",
       {},
       "cluster: member \"a\\n\" must not contain white space or control characters"},
      {"member too long",
       base + "member = \"" + std::string(64, 'm') + "\"",
       {},
       "cluster: member \"" + std::string(64, 'm') + "\" is longer than 63 bytes"},
      {"lease too short",
       base + "lease_ttl = \"1999ms\"",
       {},
       "cluster: lease_ttl must be at least 2s and at most 5m"},
      {"lease too long",
       base + "lease_ttl = \"5m1s\"",
       {},
       "cluster: lease_ttl must be at least 2s and at most 5m"},
      // Zero is no default here: it is out of bounds like any short lease.
      {"zero lease",
       base + "lease_ttl = \"0\"",
       {},
       "cluster: lease_ttl must be at least 2s and at most 5m"},
      {"lease as nanoseconds",
       base + "lease_ttl = 10",
       {},
       "cluster: lease_ttl must be at least 2s and at most 5m"},
      {"lease without unit",
       base + "lease_ttl = \"10\"",
       {},
       "parsing config: cluster.lease_ttl: time: missing unit in duration \"10\""},
      {"empty user",
       base + "etcd_user = \"\"\netcd_password = \"pw\"",
       {},
       "cluster: etcd_user must not be empty"},
      {"empty password",
       base + "etcd_user = \"u\"\netcd_password = \"\"",
       {},
       "cluster: etcd_password must not be empty"},
      {"password without user",
       base + "etcd_password = \"pw\"",
       {},
       "cluster: etcd_password requires etcd_user"},
      {"user without password",
       base + "etcd_user = \"u\"",
       {},
       "cluster: etcd_user requires etcd_password"},
      {"certificate without key",
       base + "etcd_cert_file = \"{dir}/cert.pem\"",
       {},
       "cluster: etcd_cert_file requires etcd_key_file"},
      {"key without certificate",
       base + "etcd_key_file = \"{dir}/key.pem\"",
       {},
       "cluster: etcd_key_file requires etcd_cert_file"},
      {"missing CA",
       base + "etcd_ca_file = \"{dir}/missing.pem\"",
       {},
       "cluster: etcd_ca_file \"{dir}/missing.pem\": no such file or directory"},
      {"missing certificate",
       base + "etcd_cert_file = \"{dir}/missing.pem\"\netcd_key_file = \"{dir}/key.pem\"",
       {},
       "cluster: etcd_cert_file \"{dir}/missing.pem\": no such file or directory"},
      {"key is a directory",
       base + "etcd_cert_file = \"{dir}/cert.pem\"\netcd_key_file = \"{dir}\"",
       {},
       "cluster: etcd_key_file \"{dir}\": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto cfg = Load(writeClusterConfig(dir, c.lines), Env(c.env));
    ASSERT_FALSE(cfg.has_value());
    // Paths appear in some of the messages, so the expected text gets the directory filled in the
    // same way as the configuration's lines did.
    EXPECT_EQ(cfg.error().message(), expand(c.error, dir.path().string()));
  }
}

// A cluster comes from a [cluster] table with settings only: an empty table
// defines nothing, as every table, and a variable named after the table
// hides its settings.
TEST(Load, ClusterOnlyFromATableWithSettings) {
  // The rows go before the group because kMainGroup opens its own table, which ends [cluster]. In
  // the last row the settings are complete and valid, so the variable alone is the reason that no
  // cluster results.
  struct Case {
    const char* name;
    std::string top;  // lines before the group
    std::map<std::string, std::string> env;
  } cases[] = {
      {"no table", "", {}},
      {"empty table", "[cluster]\n", {}},
      {"hidden by a variable", "[cluster]\n" + kClusterBase, {{"KEYFERRY_CLUSTER", "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Being without a cluster is no error: MustLoad requires each of these files to load.
    const Config cfg = MustLoad(dir.Write("config.toml", c.top + kMainGroup), Env(c.env));
    EXPECT_FALSE(cfg.Cluster.has_value());
  }
  TempDir dir;
  // The same text "x" is treated differently by source. As a variable it hides the table without
  // complaint; as a value in the file it is a wrong type and fails in decoding.
  EXPECT_EQ(LoadError(dir.Write("config.toml", "cluster = \"x\"\n" + std::string(kMainGroup))),
            "parsing config: cluster: expected a table, got string");
}

}  // namespace
}  // namespace keyferry::config

namespace keyferry::config {
namespace {

TEST(ParseTOML, RefusesKeysNestedTooDeeplyInsteadOfCrashing) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // One name followed by 100000 more makes 100001 levels, far above the limit of 1000. The parser
  // must return an error for it before anything descends level by level, as recursion that deep
  // could exhaust the stack.
  const std::string deep = "a" + repeat(".a", 100000);
  // Each document reaches the depth in another way: a dotted key, a table header, a quoted key, a
  // header and a key together, and an inline table in a list. In the fourth the header has 601
  // names and the key 601, each within the limit, but together 1202, so the levels have to be
  // added up.
  for (const std::string& doc : {
           deep + " = 1\n",
           "[" + deep + "]\nx = 1\n",
           "\"" + deep + "\" = 1\n",  // split at its dots later on
           "[" + repeat("a.", 600) + "a]\n" + repeat("b.", 600) + "b = 1\n",
           "x = [{ " + deep + " = 1 }]\n",
       }) {
    auto parsed = ParseTOML(doc, "deep.toml");
    // Only the start of the document is printed on failure, as some of them are hundreds of
    // thousands of characters long.
    ASSERT_FALSE(parsed.has_value()) << doc.substr(0, 40);
    EXPECT_EQ(parsed.error().message(), "toml: keys nested deeper than 1000 levels");
  }

  // Dots in values do not count.
  std::string floats = "x = [\n";
  // Three dots per line make 15000 in all, none of them in a key. A count that merely looked for
  // dots would refuse this document.
  for (int i = 0; i < 5000; ++i) floats += "  1.5, \"a.b\", { k = 2.5 },\n";
  floats += "]\n";
  // Dots in numbers, in plain and multi-line strings and in comments add no depth. The last
  // document has a real key of 901 levels, which is still within the limit and must parse.
  for (const std::string& doc : {
           floats,
           "x = \"" + repeat(".", 5000) + "\"\n",
           "x = '''\n" + repeat("a.b\n", 5000) + "'''\n",
           "x = { a = \"" + repeat(".", 5000) + "\" }  # " + repeat(".", 5000) + "\n",
           repeat("a.", 900) + "b = 1\n",
       }) {
    auto parsed = ParseTOML(doc, "ok.toml");
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
  }
}

}  // namespace
}  // namespace keyferry::config

namespace keyferry::config {
namespace {

// A group's zones_file: its zones follow those of `zones`, comments and blank
// lines aside; a file that cannot be read, a malformed name or a zone of
// another group fails the load naming the file and the line.
TEST(Load, ZonesFromAFile) {
  TempDir dir;
  const std::string list = dir.Write("zones.txt",
                                     "# the customers\nexample.com\n\n  Example.NET.   # moved\n"
                                     "\t_dmarc-test.example\r\n# end\n");
  // Rewrites config.toml on each call and returns its path, so a result has to be loaded before
  // the next call. zones is either empty or a whole line with its newline, since zones_file
  // follows directly.
  const auto config = [&](const std::string& file, const std::string& zones) {
    return dir.Write("config.toml", "[group.main]\nplugin = \"rfc2136\"\n" + zones +
                                        "zones_file = \"" + file +
                                        "\"\n[group.main.plugin_config]\nserver = \"192.0.2.1\"\n");
  };
  const Config cfg = MustLoad(config(list, "zones = [\"a.example\"]\n"));
  const GroupConfig& g = cfg.Groups.at("main");
  EXPECT_EQ(g.Zones, (std::vector<std::string>{"a.example", "example.com", "Example.NET.",
                                               "_dmarc-test.example"}));
  // The zones from the file are the last three of the four entries in Zones, and ZoneFileLines
  // holds one line number for each of them: 2, 4 and 5. Keeping the two in step is what lets a
  // later error name the right line.
  EXPECT_EQ(g.ZonesFromFile, 3u);
  EXPECT_EQ(g.ZoneFileLines, (std::vector<uint32_t>{2, 4, 5}));
  EXPECT_TRUE(cfg.UnknownKeys.empty()) << "zones_file is a known key";
  EXPECT_EQ(MustLoad(config(list, "")).Groups.at("main").Zones.size(), 3u) << "the file alone";

  struct Case {
    const char* name;
    std::string file;  // its content, or a path when it starts with '@'
    std::string zones;
    std::string error;
  };
  // Common beginning of the errors about a line in the list file. Rows about a duplicate zone, an
  // empty result or another path spell out their message in full.
  const std::string q = "group \"main\": zones_file \"" + dir.path().string() + "/bad.txt\": ";
  const Case cases[] = {
      {"empty label", "ok.example\nbad..example\n", "",
       q + "line 2: \"bad..example\" is not a zone name: an empty label"},
      {"two names", "a.example b.example\n", "", q + "line 1: more than one name on the line"},
      {"a character", "a/b.example\n", "",
       q + "line 1: \"a/b.example\" is not a zone name: the character \"/\""},
      {"not ASCII", "\xC3\xA4.example\n", "",
       q + "line 1: \"\xC3\xA4.example\" is not a zone name: not ASCII (write an internationalised "
           "name as its A-label, xn--...)"},
      {"long label", std::string(64, 'a') + ".example\n", "",
       q + "line 1: \"" + std::string(64, 'a') +
           ".example\" is not a zone name: a label longer than 63 characters"},
      {"the root", ".\n", "",
       q + "line 1: \".\" is not a zone name: the root is not a zone of a group"},
      {"a zone of the list", "b.example\nA.example.\n", "zones = [\"a.example\"]\n",
       "zone \"a.example\" defined in both group \"main\" and \"main\" (as \"A.example.\") (\"" +
           dir.path().string() + "/bad.txt\" line 2)"},
      {"nothing in it", "# nothing\n", "", "group \"main\": no zones defined"},
      {"missing", "@" + dir.path().string() + "/none.txt", "",
       "group \"main\": zones_file \"" + dir.path().string() +
           "/none.txt\": no such file or directory"},
      {"a directory", "@" + dir.path().string(), "",
       "group \"main\": zones_file \"" + dir.path().string() + "\": not a regular file"},
      {"relative", "@zones.txt", "",
       "group \"main\": zones_file \"zones.txt\": must be an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A leading "@" means that the rest is used as the path itself, for rows about files that do
    // not exist, are directories or have a relative path. Any other text becomes the content of
    // bad.txt.
    const std::string file =
        c.file.starts_with("@") ? c.file.substr(1) : dir.Write("bad.txt", c.file);
    const std::string path = config(file, c.zones);
    EXPECT_EQ(LoadError(path), c.error);
    // What a reload keeps its configuration for: the file's own faults, not
    // a group left without zones.
    bool from_file = false;
    // Loads the same configuration once more, now with the fourth argument, through which Load
    // reports whether a zones_file caused the failure.
    EXPECT_FALSE(Load(path, kNoEnv, {}, &from_file));
    // The name is a plain character pointer, so it is wrapped in a string_view to compare the text
    // and not the address. A list file with only a comment is readable and well formed, so the
    // lack of zones is not blamed on it.
    EXPECT_EQ(from_file, std::string_view(c.name) != "nothing in it");
  }
}

// The zone from the file is in the first group here, so its file and line stand right after
// "alpha" in the message. In the test above it was the second occurrence, and they stood at the
// end.
TEST(Load, AZoneOfAFileInAnotherGroupIsNamedWithItsLine) {
  TempDir dir;
  const std::string list = dir.Write("zones.txt", "x.example\nshared.example\n");
  const std::string path = dir.Write(
      "config.toml", "[group.alpha]\nplugin = \"rfc2136\"\nzones_file = \"" + list +
                         "\"\n[group.alpha.plugin_config]\nserver = \"192.0.2.1\"\n"
                         "[group.zeta]\nplugin = \"rfc2136\"\nzones = [\"Shared.Example\"]\n"
                         "[group.zeta.plugin_config]\nserver = \"192.0.2.1\"\n");
  EXPECT_EQ(LoadError(path), "zone \"shared.example\" defined in both group \"alpha\" (\"" + list +
                                 "\" line 2) and \"zeta\" (as \"Shared.Example\")");
  bool from_file = false;
  EXPECT_FALSE(Load(path, kNoEnv, {}, &from_file));
  // A clash with a zone of another group counts as the file's fault even though each of the two
  // lists is well formed on its own.
  EXPECT_TRUE(from_file);

  // Two lists of the configuration itself: not a zones_file's fault.
  const std::string lists =
      dir.Write("lists.toml",
                "[group.alpha]\nplugin = \"rfc2136\"\nzones = [\"shared.example\"]\n"
                "[group.alpha.plugin_config]\nserver = \"192.0.2.1\"\n"
                "[group.zeta]\nplugin = \"rfc2136\"\nzones = [\"Shared.Example\"]\n"
                "[group.zeta.plugin_config]\nserver = \"192.0.2.1\"\n");
  // Set to true beforehand, so that the check below proves that Load itself writes false and does
  // not just leave the variable alone.
  from_file = true;
  EXPECT_FALSE(Load(lists, kNoEnv, {}, &from_file));
  EXPECT_FALSE(from_file);
}

}  // namespace
}  // namespace keyferry::config
