// The keyferry executable as a user runs it: what reaches standard output
// and standard error, and the exit status.
#include "support/process.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/daemon.h"
#include "support/notify_socket.h"
#include "support/tempdir.h"

namespace keyferry {
namespace {

using keyferry::testing::ProcessResult;
using keyferry::testing::RunProcess;
using keyferry::testing::TempDir;

// The exact usage text, expected on standard output for help and on standard error after an error.
// It ends with one newline; ErrorOutput adds another, which leaves a blank line at the end.
constexpr const char* kUsage = R"(Usage:
  keyferry [flags]

Flags:
      --config string         path to configuration file (default "/etc/keyferry/config.toml")
      --dry-run               change nothing: no plugin updates, no status file writes; log what would change
      --dump-config           print the resolved configuration as JSON and exit
  -h, --help                  help for keyferry
      --log-level string      log level (debug, info, warn, error)
      --once                  check every zone once, print a summary and exit
      --report string         summary format of --once (table, json)
      --skip-initial-jitter   bypass initial randomized startup delay
  -v, --version               version for keyferry
      --zone string           check only this configured zone (repeatable)
)";

// Ends with a blank line that separates it from the usage text, so help output is simply kLong
// followed by kUsage.
constexpr const char* kLong = R"(keyferry monitors CDS/CDNSKEY records for configured DNS zones
and automatically updates DS records at the registrar via provider plugins.

)";

// A small configuration that loads without warnings. It ends inside [group.main.plugin_config], so
// a bare key appended to it becomes a plugin option, while a top-level setting has to be put in
// front. The leading newline lets a line be placed before it.
constexpr const char* kConfig = R"(
[group.main]
plugin = "rfc2136"
zones = ["example.org"]
[group.main.plugin_config]
server = "192.0.2.1:53"
)";

// Runs the binary with the arguments in an environment holding only env.
ProcessResult RunKeyferry(std::vector<std::string> args, std::vector<std::string> env = {}) {
  // The binary's path goes first, as the program's own name. args is a copy, so the caller's list
  // is unchanged.
  args.insert(args.begin(), KEYFERRY_BINARY);
  return RunProcess(args, env);
}

// Expected standard error of a failed command: one error line, the usage text, then a blank line.
std::string ErrorOutput(const std::string& msg) { return "Error: " + msg + "\n" + kUsage + "\n"; }

// A configuration error is reported twice: first on a line of its own, then as the command's error
// with the usage text.
std::string ConfigErrorOutput(const std::string& msg) {
  return "configuration error: " + msg + "\n" + ErrorOutput(msg);
}

TEST(Process, VersionNeedsNoConfiguration) {
  const std::string release = KEYFERRY_EXPECTED_RELEASE;
  // Without a release version there is no known text to compare with, so the test is skipped
  // instead of failing.
  if (release.empty()) GTEST_SKIP() << "built without a release version";
  for (const char* flag : {"--version", "-v"}) {
    // The configuration path does not exist, so exit status 0 and an empty standard error show
    // that the file is not needed for this flag.
    const ProcessResult r = RunKeyferry({flag, "--config", "/nonexistent/config.toml"});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, "keyferry version " + release + "\n") << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

TEST(Process, Help) {
  for (const char* flag : {"--help", "-h"}) {
    const ProcessResult r = RunKeyferry({flag, "--config", "/nonexistent/config.toml"});
    EXPECT_EQ(r.exit_code, 0) << flag;
    EXPECT_EQ(r.out, std::string(kLong) + kUsage) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
}

// Settings come in layers: the main file, then the fragments in conf.d, then the environment, a
// later layer winning. The check interval of main is 1h in the file and 2h in the environment, so
// the dump shows 7200 s, or 7200000000000.
TEST(Process, DumpConfigWithFragmentsAndEnvironment) {
  TempDir dir;
  // The group is called Main here and main in the first fragment. Both are the same group, dumped
  // under the lower-case name.
  const std::string path = dir.Write("config.toml", R"(
log_level = "warn"

[group.Main]
plugin = "ovh-v1"
zones = ["example.org", "example.net"]
check_interval = "1h"

[group.Main.plugin_config]
endpoint = "ovh-eu"
application_key = "ak"
application_secret = "very-secret"
consumer_key = "also-secret"
note = "<a & b>"
ratio = 0.5
enabled = true
since = 2024-01-02T03:04:05Z
)");
  // Zones given as one string are split at the comma, and they replace the earlier array instead
  // of adding to it: example.net is gone from the dump.
  dir.Write("conf.d/10-zones.toml", R"(
[group.main]
zones = "example.com,example.org"
)");
  // A bare number is an interval in nanoseconds, so 90000000000 is 90 s. The environment later
  // replaces this group's server but leaves the tsig table beside it alone.
  dir.Write("conf.d/20-rfc.toml", R"(
[group.backup]
plugin = "rfc2136"
zones = ["example.io"]
error_retry_interval = 90000000000
[group.backup.plugin_config]
server = "192.0.2.1:53"
tsig = { key_name = "k.", algorithm = "hmac-sha256", secret = "c2VjcmV0" }

[plugins.ovh-v1]
max_concurrency = 4
)");
  // The empty KEYFERRY_LOG_LEVEL does not count as a setting: the dump keeps "warn" from the file.
  const ProcessResult r = RunKeyferry(
      {"--dump-config", "--config", path},
      {"KEYFERRY_DNS_TIMEOUT=10s", "KEYFERRY_GROUP_MAIN_CHECK_INTERVAL=2h",
       "KEYFERRY_GROUP_BACKUP_PLUGIN_CONFIG_SERVER=198.51.100.7:53", "KEYFERRY_LOG_LEVEL="});
  EXPECT_EQ(r.exit_code, 0);
  // Keys the ovh-v1 plugin does not read are dumped, and warned of on
  // standard error.
  std::string warnings;
  // The warnings come sorted by key, not in file order, where note and ratio stand before enabled.
  for (const char* key : {"enabled", "note", "ratio", "since"}) {
    warnings += "level=WARN msg=\"unknown configuration key\" key=" + std::string(key) +
                " table=\"group \\\"main\\\" plugin_config\" file=" + path + "\n";
  }
  EXPECT_EQ(r.err, warnings);
  EXPECT_EQ(r.out, R"({
  "status_file": "/var/lib/keyferry/status.json",
  "dns_timeout": 10000000000,
  "log_level": "warn",
  "groups": {
    "backup": {
      "plugin": "rfc2136",
      "check_interval": 43200000000000,
      "error_retry_interval": 90000000000,
      "zones": [
        "example.io"
      ],
      "plugin_config": {
        "server": "198.51.100.7:53",
        "tsig": {
          "algorithm": "hmac-sha256",
          "key_name": "k.",
          "secret": "********"
        }
      }
    },
    "main": {
      "plugin": "ovh-v1",
      "check_interval": 7200000000000,
      "error_retry_interval": 300000000000,
      "zones": [
        "example.com",
        "example.org"
      ],
      "plugin_config": {
        "application_key": "ak",
        "application_secret": "********",
        "consumer_key": "********",
        "enabled": true,
        "endpoint": "ovh-eu",
        "note": "\u003ca \u0026 b\u003e",
        "ratio": 0.5,
        "since": "2024-01-02T03:04:05Z"
      }
    }
  },
  "plugins": {
    "ovh-v1": {
      "max_concurrency": 4
    }
  }
}
)");
}

TEST(Process, DumpConfigShowsDNSMaxInflightOnlyWhenSet) {
  TempDir dir;
  // The environment wins over the file: with 64 in the file and 128 in the environment, 128 is
  // shown.
  struct Case {
    std::string line;  // a line of the file
    std::vector<std::string> env;
    std::string shown;  // the dump's line, empty when it must be left out
  } cases[] = {
      {"", {}, ""},
      {"", {"KEYFERRY_DNS_MAX_INFLIGHT="}, ""},
      {"dns_max_inflight = 64", {}, "  \"dns_max_inflight\": 64,\n"},
      {"", {"KEYFERRY_DNS_MAX_INFLIGHT=128"}, "  \"dns_max_inflight\": 128,\n"},
      {"dns_max_inflight = 64",
       {"KEYFERRY_DNS_MAX_INFLIGHT=128"},
       "  \"dns_max_inflight\": 128,\n"},
  };
  for (const auto& c : cases) {
    // The line goes in front of kConfig because after it the setting would belong to the
    // plugin_config table.
    const std::string path = dir.Write("config.toml", c.line + "\n" + kConfig);
    const ProcessResult r = RunKeyferry({"--dump-config", "--config", path}, c.env);
    EXPECT_EQ(r.exit_code, 0) << c.line;
    EXPECT_EQ(r.err, "") << c.line;
    const std::string timeout = "  \"dns_timeout\": 5000000000,\n";
    // Looks for the neighbouring lines with c.shown between them. This pins the place of the
    // setting, and when c.shown is empty the two neighbours have to touch.
    EXPECT_NE(r.out.find(timeout + c.shown + "  \"log_level\": \"info\",\n"), std::string::npos)
        << r.out;
    if (c.shown.empty()) {
      EXPECT_EQ(r.out.find("dns_max_inflight"), std::string::npos) << r.out;
    }
  }
}

TEST(Process, DumpConfigTakesTheLogLevelFlagUnchecked) {
  TempDir dir;
  const std::string path = dir.Write("config.toml", kConfig);
  const ProcessResult r =
      RunKeyferry({"--dump-config", "--log-level", "verbose", "--config", path});
  EXPECT_EQ(r.exit_code, 0);
  // The usage text does not list "verbose" as a level, yet the dump shows it as given. The newline
  // and two spaces in the search tie the match to a top-level member.
  EXPECT_NE(r.out.find("\n  \"log_level\": \"verbose\",\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"plugins\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(Process, DumpConfigFailsOnNonFiniteNumbers) {
  TempDir dir;
  // Lands in plugin_config, the table that kConfig ends in. That is why the warning below names
  // that table.
  const std::string path = dir.Write("config.toml", std::string(kConfig) + "weight = inf\n");
  const ProcessResult r = RunKeyferry({"--dump-config", "--config", path});
  EXPECT_EQ(r.exit_code, 1);
  // Nothing may reach standard output when encoding fails, not even the part of the JSON before
  // the bad number.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "level=WARN msg=\"unknown configuration key\" key=weight table=\"group \\\"main\\\" "
            "plugin_config\" file=" +
                path + "\n" + ErrorOutput("json: unsupported value: +Inf"));
}

TEST(Process, DumpConfigFailsWhenStandardOutputFails) {
  TempDir dir;
  const std::string path = dir.Write("config.toml", kConfig);
  // On Linux every write to /dev/full fails with "no space left on device". A buffered write may
  // report this only when flushed, so the program has to check for it before it exits with 0.
  const ProcessResult r =
      RunProcess({KEYFERRY_BINARY, "--dump-config", "--config", path}, {}, "/dev/full");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, ErrorOutput("writing configuration: no space left on device"));
}

TEST(Process, ConfigurationErrorsGoToStandardError) {
  TempDir dir;
  const std::string missing = dir / "missing.toml";
  // kConfig already gives example.org to group main; the appended group other claims it again.
  const std::string dup = dir.Write("dup.toml", std::string(kConfig) + R"(
[group.other]
plugin = "rfc2136"
zones = ["example.org"]
plugin_config = { server = "192.0.2.1:53" }
)");
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {{"--config", missing},
       "reading config " + missing + ": open " + missing + ": no such file or directory"},
      {{"--config", ""}, "reading config : no configuration file given"},
      {{"--config=", "--dump-config"}, "reading config : no configuration file given"},
      {{"--config", dup}, "zone \"example.org\" defined in both group \"main\" and \"other\""},
      {{"--config",
        dir.Write("inflight.toml", "dns_max_inflight = 2000000\n" + std::string(kConfig)),
        "--dump-config"},
       "dns_max_inflight must be at most 1000000"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunKeyferry(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.msg;
    EXPECT_EQ(r.out, "") << c.msg;
    // The whole of standard error is compared, so an extra warning or log line would fail the case
    // as well.
    EXPECT_EQ(r.err, ConfigErrorOutput(c.msg)) << c.msg;
  }
}

TEST(Process, ParserErrors) {
  TempDir dir;
  const std::string path = dir.Write("config.toml", kConfig);
  // Covers an unknown long flag, an unknown short one, a missing value and a bad boolean. Only the
  // "Error: " prefix is checked, so the parser's wording may change.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--bogus", "--config", path},
           {"-x", "--config", path},
           {"--config"},
           {"--dump-config=maybe", "--config", path},
       }) {
    const ProcessResult r = RunKeyferry(args);
    EXPECT_EQ(r.exit_code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    ASSERT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    // One error line, then the usage text; the action never runs.
    const size_t eol = r.err.find('\n');
    // If there were no newline, eol would be npos and eol + 1 would wrap to 0. The whole text
    // would then be compared and the check would fail without an exception.
    EXPECT_EQ(r.err.substr(eol + 1), std::string(kUsage) + "\n") << args[0];
    // This phrase would mean that the configuration had been loaded, or at least tried, despite
    // the bad command line.
    EXPECT_EQ(r.err.find("configuration error"), std::string::npos) << args[0];
  }
}

TEST(Process, RunFlagsAreCheckedBeforeTheRun) {
  TempDir dir;
  const std::string path = dir.Write("config.toml", kConfig);
  // Zone names are matched as written: example.org passes, but example.org. with its final dot is
  // refused, and the message names that one. The json format is valid in itself and fails only
  // because --once is absent.
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {{"--once", "--zone", "example.org", "--zone", "example.org."},
       "--zone: zone \"example.org.\" is not in any group"},
      {{"--zone", "nowhere.example"}, "--zone: zone \"nowhere.example\" is not in any group"},
      {{"--once", "--report", "yaml"}, "--report must be one of: table, json"},
      {{"--report", "json"}, "--report applies to --once only"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--config", path});
    const ProcessResult r = RunKeyferry(args);
    EXPECT_EQ(r.exit_code, 1) << c.msg;
    EXPECT_EQ(r.out, "") << c.msg;
    EXPECT_EQ(r.err, ErrorOutput(c.msg)) << c.msg;
  }
}

// The other members of a cluster act on the same zones: a one-shot run may
// only look. The refusal comes before anything runs; a run that only looks
// goes on to the next check.
TEST(Process, OnceBesideAClusterOnlyWithDryRun) {
  TempDir dir;
  const std::string path = dir.Write("config.toml", std::string(kConfig) + R"(
[cluster]
etcd_endpoints = ["http://127.0.0.1:2379"]
name = "prod"
member = "dns-a"
)");
  const std::string refused =
      "--once cannot run beside a cluster's members: use --once --dry-run to look without acting";
  // An unknown zone keeps the permitted commands from starting a run. Getting this error instead
  // of the refusal proves that the cluster check let them through.
  const std::string zone_error = "--zone: zone \"nowhere.example\" is not in any group";
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {{"--once"}, refused},
      {{"--once", "--report", "json", "--zone", "example.org"}, refused},
      {{"--once", "--dry-run", "--zone", "nowhere.example"}, zone_error},
      {{"--zone", "nowhere.example"}, zone_error},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--config", path});
    const ProcessResult r = RunKeyferry(args);
    EXPECT_EQ(r.exit_code, 1) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, ErrorOutput(c.msg)) << c.args[0];
  }
}

// The commented example that packages install loads, and its dump stays as
// it was before the [cluster] table existed.
TEST(Process, DumpConfigOfThePackagedExample) {
  const ProcessResult r = RunKeyferry({"--dump-config", "--config", KEYFERRY_EXAMPLE_CONFIG});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // Zone names are dumped as written, so example.net. keeps its final dot. The absence of a
  // "cluster" member here is part of the check.
  EXPECT_EQ(r.out, R"({
  "status_file": "/var/lib/keyferry/status.json",
  "dns_timeout": 5000000000,
  "log_level": "info",
  "groups": {
    "bind": {
      "plugin": "rfc2136",
      "check_interval": 3600000000000,
      "error_retry_interval": 300000000000,
      "zones": [
        "example.org",
        "example.net."
      ],
      "plugin_config": {
        "server": "ns1.example.com",
        "tsig": {
          "algorithm": "hmac-sha256",
          "key_name": "keyferry-key",
          "secret": "********"
        }
      }
    }
  }
}
)");
}

TEST(Process, CompletionDoesNothing) {
  // As the first word, completion ends the program at once with status 0, without output and
  // without needing the configuration file.
  const ProcessResult r =
      RunKeyferry({"completion", "bash", "--config", "/nonexistent/config.toml"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Process, StartsWithPositionalWordsIgnored) {
  TempDir dir;
  const std::string path = dir.Write("config.toml", kConfig);
  const std::string start =
      "level=INFO msg=\"starting keyferry\" version=" + std::string(KEYFERRY_EXPECTED_RELEASE) +
      "\n";
  // An empty out means that no record at all may appear, apart from the resolver warnings filtered
  // out below. The word completion after help does not end the program as it does when it comes
  // first: the daemon starts.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;
  } cases[] = {
      {{"help", "completion"}, {}, start},     {{"--skip-initial-jitter", "bash"}, {}, start},
      {{"--log-level", "WARN"}, {}, ""},        // info records dropped at warn
      {{"--log-level", "warning"}, {}, start},  // unknown names give info
      {{}, {"KEYFERRY_LOG_LEVEL=error"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), KEYFERRY_BINARY);
    args.push_back("--config");
    args.push_back(path);
    std::vector<std::string> env = c.env;
    // Moves the status file into the temporary directory; otherwise the daemon would use the
    // default path under /var/lib/keyferry.
    env.push_back("KEYFERRY_STATUS_FILE=" + (dir.path() / "status.json").string());
    // The daemon runs until it is told to stop; a terminate signal sent
    // once it blocks signals is held for the engine's wait.
    keyferry::testing::Daemon d(args, env);
    ASSERT_TRUE(d.WaitSignalsBlocked(std::chrono::seconds(10))) << d.Out() << d.Err();
    d.Signal(SIGTERM);
    const auto code = d.Wait(std::chrono::seconds(30));
    // Leaves the test when the daemon has not ended in time, so *code below is never read from an
    // empty optional.
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << d.Err();
    // The host's own resolvers may be off the host, which the daemon warns
    // of whatever the level: not what these cases are about.
    std::string out;
    std::istringstream lines(d.Out());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("msg=\"resolver is not on this host") == std::string::npos) out += line + "\n";
    }
    // A prefix check, since other records follow the start record. With an empty c.out it holds
    // for any output, so the branch below does the real check for that case.
    EXPECT_EQ(out.substr(0, c.out.size()), c.out);
    if (c.out.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find("level=INFO msg=\"shutting down\" signal=terminated\n"), std::string::npos)
          << out;
    }
    EXPECT_EQ(d.Err(), "");
  }
}

// A configuration that loads with warnings: they follow the start record.
TEST(Process, StartLogsTheConfigurationsWarnings) {
  TempDir dir;
  // The misspelled stauts_file has to stand above the first table header to count as a top-level
  // key. The bare 500 means 500ns, far below one second, which brings the second warning.
  const std::string path = dir.Write("config.toml", R"(
stauts_file = "/tmp/x"
[group.main]
plugin = "rfc2136"
zones = ["example.org"]
error_retry_interval = 500
[group.main.plugin_config]
server = "192.0.2.1:53"
)");
  keyferry::testing::Daemon d({KEYFERRY_BINARY, "--config", path},
                              {"KEYFERRY_STATUS_FILE=" + (dir.path() / "status.json").string()});
  ASSERT_TRUE(d.WaitSignalsBlocked(std::chrono::seconds(10))) << d.Out() << d.Err();
  d.Signal(SIGTERM);
  const auto code = d.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << d.Err();
  const std::string start =
      "level=INFO msg=\"starting keyferry\" version=" + std::string(KEYFERRY_EXPECTED_RELEASE) +
      "\n";
  EXPECT_EQ(d.Out().substr(0, start.size()), start);
  // Matches only directly after the start record, so both warnings have to come before other
  // records and in this order. What is logged after them is left open.
  EXPECT_EQ(
      d.Out()
          .substr(start.size())
          .rfind("level=WARN msg=\"unknown configuration key\" key=stauts_file table=\"top level\" "
                 "file=" +
                     path +
                     "\n"
                     "level=WARN msg=\"interval under one second\" group=main "
                     "error_retry_interval=500ns\n",
                 0),
      0u)
      << d.Out();
  EXPECT_EQ(d.Err(), "");
}

TEST(Process, TellsItsServiceManagerOfStartReloadAndStopAndPingsItsWatchdog) {
  TempDir dir;
  const std::string path = dir.Write("config.toml", kConfig);
  // Created before the daemon, so that the socket already exists when the first message is sent.
  keyferry::testing::NotifySocket notify(dir / "notify.sock");
  // A watchdog time of 20000 microseconds is 20 ms, so a ping comes soon and the test need not
  // wait long.
  keyferry::testing::Daemon d({KEYFERRY_BINARY, "--config", path},
                              {"KEYFERRY_STATUS_FILE=" + (dir / "status.json"),
                               "NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=20000"});
  const std::chrono::milliseconds limit(30000);
  int pings = 0;
  EXPECT_EQ(notify.NextState(limit, &pings), "READY=1\nSTATUS=checking 1 zone in 1 group");
  // Runs only if the call above left pings at zero, as a ping may also arrive while READY is
  // awaited. A wait without a message fails the ASSERT, so the loop cannot go on forever.
  while (pings == 0) {
    const auto ping = notify.Next(limit);
    ASSERT_EQ(ping, "WATCHDOG=1");
    ++pings;
  }
  d.Signal(SIGHUP);
  const auto reloading = notify.NextState(limit);
  ASSERT_TRUE(reloading.has_value());
  // The timestamp differs from run to run, so only the text before and after it is compared.
  EXPECT_TRUE(reloading->starts_with("RELOADING=1\nMONOTONIC_USEC=")) << *reloading;
  EXPECT_TRUE(reloading->ends_with("\nSTATUS=reloading configuration")) << *reloading;
  // Waits for the second READY before the terminate signal, so that the stop does not overlap with
  // the reload.
  EXPECT_EQ(notify.NextState(limit), "READY=1\nSTATUS=checking 1 zone in 1 group");
  d.Signal(SIGTERM);
  EXPECT_EQ(notify.NextState(limit), "STOPPING=1\nSTATUS=shutting down");
  const auto code = d.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << d.Err();
  // Logged once at the start and once more after the reload.
  EXPECT_EQ(d.Count("msg=\"daemon started\""), 2) << d.Out();
  EXPECT_EQ(d.Err(), "");
}

}  // namespace
}  // namespace keyferry
