#include "core/engine/engine.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/observe/registry.h"
#include "plugin/limiter.h"
#include "plugin/plugin.h"
#include "status/status.h"
#include "support/fake_clock.h"
#include "support/key_records.h"
#include "support/notify_messages.h"
#include "support/notify_socket.h"
#include "support/ports.h"
#include "support/quiet_dns.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace keyferry::engine {
namespace {

using RunResult = Result<std::vector<ZoneReport>>;
using testing::MisalignedDNS;
using testing::QuietDNS;

// A daemon whose zones are due at once, and a one-shot run.
const RunOptions kDaemon{.skip_initial_jitter = true, .zones = {}};
const RunOptions kOnce{.mode = RunOptions::Mode::kOnce, .zones = {}};

// Counts what the engine does with the plugins of the test.
struct Calls {
  // Atomic because the plugin is called on the engine's threads while a test reads the counts. The
  // two strings and on_update are plain, so a test sets them before the run starts and leaves them
  // alone until it has ended.
  std::atomic<int> gets{0}, inits{0}, new_groups{0}, group_closes{0}, plugin_closes{0}, updates{0};
  std::string fail_new_group_for;
  std::string fail_init;
  // Replaces the default update result when set: called with the group, the
  // token and the request.
  std::function<Result<plugin::UpdateResult>(const std::string&, const Context&,
                                             const plugin::UpdateRequest&)>
      on_update;
  // Call this with no run going on, since the strings and the function are replaced without a
  // lock. Tests that loop over cases call it again for each case, because SetUp runs once per
  // test.
  void Reset() {
    gets = inits = new_groups = group_closes = plugin_closes = updates = 0;
    fail_new_group_for.clear();
    fail_init.clear();
    on_update = nullptr;
  }
};
// Global because the plugin factory is registered per suite and has no pointer to the test that is
// running.
Calls g_calls;

// One instance serves one configured group. It remembers the group's name so that a single
// on_update can act differently by group.
class TestGroup : public plugin::GroupPlugin {
 public:
  explicit TestGroup(std::string group) : group_(std::move(group)) {}
  plugin::Capabilities Capabilities() const override { return {}; }
  Status Close() override {
    ++g_calls.group_closes;
    return Ok();
  }
  std::string Name() const override { return "engine-test"; }
  Result<plugin::UpdateResult> Update(const Context& ctx, plugin::UpdateRequest req) override {
    // Counted before on_update is asked, so updates that end in an error count too. The limiter
    // test relies on this when it derives the number of failed submissions from the total.
    ++g_calls.updates;
    // Several updates may be in here at the same time and nothing locks around the call, so a
    // callback has to guard its own state. The callbacks below use atomics. What they capture by
    // reference must live until the run has been joined.
    if (g_calls.on_update) return g_calls.on_update(group_, ctx, req);
    // The operation goes on: its state is kept across the run's end.
    return plugin::UpdateResult{true, ValueMap{{"k", Value("next")}}, 1h};
  }

 private:
  const std::string group_;
};

class TestPlugin : public plugin::Plugin {
 public:
  plugin::Capabilities Capabilities() const override { return {}; }
  Status Close() override {
    ++g_calls.plugin_closes;
    return Ok();
  }
  Status Init(const std::optional<ValueMap>&, const logging::Logger&) override {
    ++g_calls.inits;
    // The text becomes the error's message word for word, which the start failure test then
    // expects behind the engine's own prefix.
    if (!g_calls.fail_init.empty()) return Fail(g_calls.fail_init);
    return Ok();
  }
  std::string Name() const override { return "engine-test"; }
  // The option names this plugin knows are k and x. A configuration with kk therefore draws the
  // unknown key warning, while k = 1 in the same table passes without one.
  plugin::OptionNames Options() const override { return {{"k", "x"}, {}}; }
  Result<std::shared_ptr<plugin::GroupPlugin>> NewGroup(const std::string& group,
                                                        const ValueMap&) override {
    ++g_calls.new_groups;
    // Fails for one named group. With groups a and b and the name b, the instance for a has
    // already been made when this error is returned.
    if (group == g_calls.fail_new_group_for) return Fail("boom");
    return std::shared_ptr<plugin::GroupPlugin>(std::make_shared<TestGroup>(group));
  }
};

// Quiet until g_publish is set, then misaligned like MisalignedDNS.
std::atomic<bool> g_publish{false};
// Reads the switch at each fetch, so setting it changes nothing for a zone that is asleep. A test
// has to move the clock past the check interval as well before the zones see the new key.
class SwitchedDNS : public MisalignedDNS {
 public:
  asio::awaitable<Result<resolver::FetchResult>> FetchZoneKeys(const Context&,
                                                               const std::string&) const override {
    // An empty result with no error is an answer without records: the zone is reported as no_cds
    // and its check as skipped.
    if (!g_publish) co_return resolver::FetchResult{};
    co_return resolver::FetchResult{{testing::Desired(2, "beef")}, false};
  }
};

// The factory has two levels. The outer function is called with a duration and may fail, and the
// inner one makes a client for one loop. The clients share nothing but g_publish, so one store to
// it switches them all.
DNSClientFactory SwitchedFactory() {
  return [](Duration) -> Result<LoopDNSFactory> {
    return LoopDNSFactory([](asio::io_context&, dns::InflightLimit&, dns::ExchangeObserver&) {
      return std::unique_ptr<resolver::ZoneDNSClient>(std::make_unique<SwitchedDNS>());
    });
  };
}

DNSClientFactory MisalignedFactory() {
  return [](Duration) -> Result<LoopDNSFactory> {
    return LoopDNSFactory([](asio::io_context&, dns::InflightLimit&, dns::ExchangeObserver&) {
      return std::unique_ptr<resolver::ZoneDNSClient>(std::make_unique<MisalignedDNS>());
    });
  };
}

// ZoneNames("z", 3) gives z0.example, z1.example and z2.example. The same call gives the same
// names again, which lets a test look up its zones in the saved file later.
std::vector<std::string> ZoneNames(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i) + ".example");
  return out;
}

DNSClientFactory QuietFactory() {
  return [](Duration) -> Result<LoopDNSFactory> {
    return LoopDNSFactory([](asio::io_context&, dns::InflightLimit&, dns::ExchangeObserver&) {
      return std::unique_ptr<resolver::ZoneDNSClient>(std::make_unique<QuietDNS>());
    });
  };
}

// A missing file reads as an empty string, just like an empty one. A check that some text is
// absent therefore needs a second check that other text is present, or it would pass without a
// file.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class EngineTest : public ::testing::Test {
 protected:
  // The derived fixtures inherit this, and GoogleTest calls it once for each suite. It runs before
  // the first test of the suite, so the signals are blocked before an engine creates a thread.
  static void SetUpTestSuite() {
    // As main does: signals are taken by the engine's sigwait, never by a
    // default action.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Threads inherit the mask of the thread that creates them. With the three signals blocked
    // here, a kill to this process leaves the signal pending until the engine waits for it,
    // instead of ending the test program.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Each call of the factory makes a new plugin and counts it in gets. That is how the tests
    // tell one plugin shared by two groups from one plugin per group.
    plugin::Register("engine-test", [] {
      ++g_calls.gets;
      return std::make_shared<TestPlugin>();
    });
  }
  void SetUp() override {
    g_calls.Reset();
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/kf-engine-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The sink runs on whichever thread logs, so it appends under mu_ and then wakes WaitFor. It
    // holds a pointer to this fixture, which means no engine may still be logging when the fixture
    // goes away.
    logging::Install(logging::Logger(logging::Level::kDebug, [this](std::string_view l) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(l);
      logged_.notify_all();
    }));
  }
  void TearDown() override {
    // Replaces the sink that points at this fixture before the fixture is destroyed. A later log
    // call would otherwise write into freed memory.
    logging::Install(logging::Logger(logging::Level::kInfo, logging::StdoutSink()));
    fs::remove_all(dir_);
  }

  // Builds a configuration in memory with its status file inside the test's directory. Zones are
  // checked every 12 hours, so moving the clock by 13 hours makes a sleeping zone due once. Fields
  // such as HTTPListen are left for the tests to fill in.
  config::Config Config(const std::vector<std::pair<std::string, std::vector<std::string>>>& groups,
                        const std::string& plugin = "engine-test") {
    config::Config c;
    c.StatusFile = (dir_ / "status.json").string();
    c.DNSTimeout = 1s;
    c.LogLevel = "debug";
    for (const auto& [name, zones] : groups) {
      config::GroupConfig g;
      g.Plugin = plugin;
      g.CheckInterval = 12h;
      g.ErrorRetryInterval = 5min;
      g.Zones = zones;
      // x is one of the names the test plugin declares, so this table gives rise to no unknown key
      // warning.
      g.PluginConfig = ValueMap{{"x", Value(1)}};
      c.Groups[name] = g;
    }
    return c;
  }
  // Runs the engine on a thread; returns a function that waits for its result.
  std::thread Start(Engine& e, std::optional<RunResult>& result) {
    // The lambda holds references to the engine and the result, so both must outlive the thread.
    // The result is written without a lock and may be read only after join, which also makes the
    // write visible to the test.
    return std::thread([&] { result = e.Run(); });
  }
  // Waits until `count` records hold `record`; false after the safety limit.
  bool WaitFor(const std::string& record, int count = 1) {
    // Wakes up on each new line but measures the time limit by the real clock, so it ends even
    // though the fake clock stands still. Do not clear the log while a wait is going on, because
    // the position kept below would then be past the end.
    std::unique_lock lock(mu_);
    // Each new line is read once: the loggers wait on mu_ while this reads.
    size_t read = 0;
    // Counts over the whole log, including lines written before the call. To wait for a second
    // start, a test therefore asks for a count of 2, not for one more. A line that holds the text
    // twice counts once.
    int found = 0;
    return logged_.wait_for(lock, FakeClock::kSafetyLimit, [&] {
      for (; read < lines_.size(); ++read) found += lines_[read].find(record) != std::string::npos;
      return found >= count;
    });
  }
  // A plain substring search, so a record can be given in part. A closing newline in the text pins
  // the end of the line, which tells "shutting down" without a signal from the same message with
  // one.
  int Count(const std::string& record) {
    std::lock_guard lock(mu_);
    return CountLocked(record);
  }
  // The caller must hold mu_. The mutex is not recursive, so code that has it locked calls this
  // and not Count.
  int CountLocked(const std::string& record) {
    int n = 0;
    for (const auto& l : lines_) n += l.find(record) != std::string::npos;
    return n;
  }
  std::vector<std::string> EngineRecords() {
    // The engine's own records: those without group/zone/plugin bound.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto l : lines_) {
      // Only a zone attribute drops a record. Records that name a group or a plugin stay in, and
      // the tests list them in the order in which they were logged.
      if (l.find(" zone=") != std::string::npos) continue;
      // Log lines end with a newline. It is cut from the copy, so the expected lists can do
      // without it and lines_ keeps the full text.
      l.pop_back();
      out.push_back(l);
    }
    return out;
  }
  // Replaces the earlier contents. The stream is a temporary, so the file is flushed and closed
  // when the statement ends, and a SIGHUP sent afterwards finds it complete.
  void WriteConfig(const std::string& text) { std::ofstream(dir_ / "config.toml") << text; }
  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  // Starts the counts afresh for the next case of a loop. Call it between runs, when neither an
  // engine nor a wait depends on the earlier lines.
  void ClearLog() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  fs::path dir_;
  // Given to the engines by reference. Their hours of waiting end when a test calls Advance, not
  // when real time passes.
  FakeClock clock_;
  // Guards lines_, and is the mutex that logged_ waits with. A test that walks through lines_
  // itself takes it too.
  std::mutex mu_;
  std::condition_variable logged_;
  std::vector<std::string> lines_;
};

TEST_F(EngineTest, GroupsSharingAPluginGetOneGlobalPluginAndTerminateStopsCleanly) {
  Engine e(Config({{"a", {"a.example", "b.example"}}, {"b", {"c.example"}}}), "", kDaemon,
           QuietFactory(), clock_);
  std::optional<RunResult> result;
  std::thread t = Start(e, result);
  ASSERT_TRUE(WaitFor("msg=\"daemon started\""));
  // Three zones, three records: each has finished its first check before the signal is sent. The
  // list of engine records below is then the same from run to run.
  ASSERT_TRUE(WaitFor("msg=sleeping", 3));
  ::kill(::getpid(), SIGTERM);
  t.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().message();
  // Two groups name the same plugin, so it is fetched and initialised once but makes two group
  // instances. On the way out the groups are closed first and the plugin they share last.
  EXPECT_EQ(g_calls.gets.load(), 1);
  EXPECT_EQ(g_calls.inits.load(), 1);
  EXPECT_EQ(g_calls.new_groups.load(), 2);
  EXPECT_EQ(g_calls.group_closes.load(), 2);
  EXPECT_EQ(g_calls.plugin_closes.load(), 1);
  EXPECT_EQ(EngineRecords(),
            (std::vector<std::string>{
                "level=INFO msg=\"initialized global plugin\" plugin=engine-test",
                "level=INFO msg=\"initialized group plugin instance\" group=a plugin=engine-test",
                "level=INFO msg=\"initialized group plugin instance\" group=b plugin=engine-test",
                "level=INFO msg=\"daemon started\" groups=2 zones=3",
                "level=INFO msg=\"received signal\" signal=terminated",
                "level=INFO msg=\"group plugin closed\" group=a",
                "level=INFO msg=\"group plugin closed\" group=b",
                "level=INFO msg=\"global plugin closed\" plugin=engine-test",
                "level=INFO msg=\"shutting down\" signal=terminated",
            }));
  // Zones without published records leave no state behind. The final save still writes the file,
  // with an empty set of zones.
  EXPECT_EQ(ReadAll(dir_ / "status.json"), "{\n  \"version\": 1,\n  \"zones\": {}\n}");
}

TEST_F(EngineTest, StartFailuresEndTheRunAndCloseNothing) {
  struct Case {
    std::string plugin;
    std::function<void()> setup;
    std::string message;
  } cases[] = {
      {"nope", [] {}, "group \"a\": unknown plugin: \"nope\""},
      {"engine-test", [] { g_calls.fail_init = "bad options"; },
       "group \"a\": initializing global plugin \"engine-test\": bad options"},
      {"engine-test", [] { g_calls.fail_new_group_for = "b"; },
       "group \"b\": initializing group plugin \"engine-test\": boom"},
  };
  for (auto& c : cases) {
    g_calls.Reset();
    // Must come after Reset, which clears the failure settings that this function makes.
    c.setup();
    Engine e(Config({{"a", {"a.example"}}, {"b", {"b.example"}}}, c.plugin), "", kDaemon,
             QuietFactory());
    auto st = e.Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    // In the third case the instance for group a exists already when group b fails, and the
    // expected number of closes is still 0. A start that fails this way is reported through the
    // error alone, with no status file written.
    EXPECT_EQ(g_calls.group_closes.load(), 0);
    EXPECT_EQ(g_calls.plugin_closes.load(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "status.json"));
  }
  // A factory that fails ends the run as well, and its message is passed on whole behind
  // "initializing DNS client: ".
  Engine e(Config({{"a", {"a.example"}}}), "", kDaemon, [](Duration) -> Result<LoopDNSFactory> {
    return Fail("reading /etc/resolv.conf: open /etc/resolv.conf: permission denied");
  });
  auto st = e.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "initializing DNS client: reading /etc/resolv.conf: open /etc/resolv.conf: permission "
            "denied");
}

TEST_F(EngineTest, ZonesNoLongerConfiguredArePrunedAndGoneAfterTheFinalSave) {
  {
    status::Store s((dir_ / "status.json").string());
    status::ZoneState z;
    // An operation that an earlier run left unfinished. On start the engine takes it up again from
    // Raw, so the plugin is called even though the DNS of this test publishes nothing.
    z.InProgress = true;
    z.Group = "a";
    z.Plugin = "engine-test";
    z.Raw = ValueMap{{"k", Value("v")}};
    s.Set("old.example", z);
    s.Set("a.example", z);
    ASSERT_TRUE(s.Save());
  }
  Engine e(Config({{"a", {"a.example"}}}), "", kDaemon, QuietFactory(), clock_);
  std::optional<RunResult> result;
  std::thread t = Start(e, result);
  // SIGINT takes the same way out as SIGTERM and differs in the logged name, interrupt instead of
  // terminated. The wait for the sleeping record makes sure that the continued update has come
  // back before the stop.
  ASSERT_TRUE(WaitFor("msg=\"daemon started\""));
  ASSERT_TRUE(WaitFor("msg=sleeping"));
  ::kill(::getpid(), SIGINT);
  t.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(Count("level=WARN msg=\"pruning unknown zone from status\" key=old.example"), 1);
  EXPECT_EQ(Count("msg=\"shutting down\" signal=interrupt"), 1);
  const std::string saved = ReadAll(dir_ / "status.json");
  EXPECT_EQ(saved.find("old.example"), std::string::npos);
  // The configured zone's operation was continued, and its state kept.
  EXPECT_NE(saved.find("a.example"), std::string::npos);
  // The saved value was "v". The plugin's default answer carries "next", so finding it shows that
  // the new state replaced the old one and did not just survive the run.
  EXPECT_NE(saved.find("\"k\": \"next\""), std::string::npos) << saved;
  EXPECT_GE(g_calls.updates.load(), 1);
}

TEST_F(EngineTest, HangupWithAChangedConfigurationStartsANewRun) {
  WriteConfig(
      "status_file = \"" + (dir_ / "status.json").string() +
      "\"\n[group.second]\nplugin = \"engine-test\"\nzones = [\"x.example\", \"y.example\"]\n"
      "[group.second.plugin_config]\nk = 1\n");
  // The first run uses the configuration passed in. The file at the given path differs from it on
  // purpose of the test and is read when SIGHUP arrives, so group first gives way to group second.
  Engine e(Config({{"first", {"a.example"}}}), (dir_ / "config.toml").string(), kDaemon,
           QuietFactory(), clock_);
  std::optional<RunResult> result;
  std::thread t = Start(e, result);
  ASSERT_TRUE(WaitFor("msg=\"daemon started\""));
  ::kill(::getpid(), SIGHUP);
  // The count covers the log from its beginning, so 2 means the start after the reload.
  ASSERT_TRUE(WaitFor("msg=\"daemon started\"", 2));
  ASSERT_TRUE(WaitFor("group=second zone=y.example"));
  ::kill(::getpid(), SIGTERM);
  t.join();
  ASSERT_TRUE(result && *result);
  // A reload is a complete new run: the old group and plugin are closed, and a second plugin is
  // fetched and initialised. Both fetches are counted here because nothing calls Reset in between.
  EXPECT_EQ(g_calls.gets.load(), 2);
  EXPECT_EQ(g_calls.inits.load(), 2);
  EXPECT_EQ(
      EngineRecords(),
      (std::vector<std::string>{
          "level=INFO msg=\"initialized global plugin\" plugin=engine-test",
          "level=INFO msg=\"initialized group plugin instance\" group=first plugin=engine-test",
          "level=INFO msg=\"daemon started\" groups=1 zones=1",
          "level=INFO msg=\"received signal\" signal=hangup",
          "level=INFO msg=\"group plugin closed\" group=first",
          "level=INFO msg=\"global plugin closed\" plugin=engine-test",
          "level=INFO msg=\"configuration reloaded\"",
          "level=INFO msg=\"reloading configuration\"",
          "level=INFO msg=\"initialized global plugin\" plugin=engine-test",
          "level=INFO msg=\"initialized group plugin instance\" group=second plugin=engine-test",
          "level=INFO msg=\"daemon started\" groups=1 zones=2",
          "level=INFO msg=\"received signal\" signal=terminated",
          "level=INFO msg=\"group plugin closed\" group=second",
          "level=INFO msg=\"global plugin closed\" plugin=engine-test",
          "level=INFO msg=\"shutting down\" signal=terminated",
      }));
}

// A reload warns of what the new configuration holds by mistake, as a start
// does, right after its record.
TEST_F(EngineTest, HangupLogsTheWarningsOfTheNewConfiguration) {
  WriteConfig("status_file = \"" + (dir_ / "status.json").string() +
              "\"\n[group.second]\nplugin = \"engine-test\"\nzones = [\"x.example\"]\n"
              "check_interval = 60\n[group.second.plugin_config]\nk = 1\nkk = 2\n");
  Engine e(Config({{"first", {"a.example"}}}), (dir_ / "config.toml").string(), kDaemon,
           QuietFactory(), clock_);
  std::optional<RunResult> result;
  std::thread t = Start(e, result);
  ASSERT_TRUE(WaitFor("msg=\"daemon started\""));
  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(WaitFor("msg=\"daemon started\"", 2));
  e.Stop();
  t.join();
  ASSERT_TRUE(result && *result);
  const std::vector<std::string> records = EngineRecords();
  const auto reloaded =
      std::find(records.begin(), records.end(), "level=INFO msg=\"configuration reloaded\"");
  // Without the record, find returns the end and the distance is 0, so this assertion also covers
  // a missing record. The range built next covers the two records after it, which needs a distance
  // of at least 3.
  ASSERT_GE(std::distance(reloaded, records.end()), 3) << ::testing::PrintToString(records);
  EXPECT_EQ(std::vector<std::string>(reloaded + 1, reloaded + 3),
            (std::vector<std::string>{
                "level=WARN msg=\"unknown configuration key\" key=kk table=\"group \\\"second\\\" "
                "plugin_config\" file=" +
                    (dir_ / "config.toml").string(),
                "level=WARN msg=\"interval under one second\" group=second check_interval=60ns",
            }));
  // Both expected warnings come from the new file. One more from either configuration would make
  // this 3.
  EXPECT_EQ(Count("level=WARN"), 2);
}

TEST_F(EngineTest, HangupWithABrokenConfigurationSavesThenFails) {
  // The table header lacks its closing bracket, so the file cannot be parsed at all. This is a
  // harsher failure than a bad zones file, and it ends the run instead of keeping the old
  // configuration.
  WriteConfig("[group.main\n");
  Engine e(Config({{"first", {"a.example"}}}), (dir_ / "config.toml").string(), kDaemon,
           QuietFactory(), clock_);
  std::optional<RunResult> result;
  std::thread t = Start(e, result);
  ASSERT_TRUE(WaitFor("msg=\"daemon started\""));
  ::kill(::getpid(), SIGHUP);
  t.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  // What the parser adds after the path is left open.
  EXPECT_EQ(result->error().message().rfind(
                "config reload failed: reading config " + (dir_ / "config.toml").string(), 0),
            0u)
      << result->error().message();
  EXPECT_EQ(Count("level=ERROR msg=\"failed to reload configuration, shutting down\" error="), 1);
  // Even though the run fails, the group has been closed and the status file written by then.
  EXPECT_EQ(g_calls.group_closes.load(), 1);
  EXPECT_TRUE(fs::exists(dir_ / "status.json"));
}

// A zones_file that fails at a reload keeps the configuration the daemon
// has; once it is mended, the next reload takes the new one.
TEST_F(EngineTest, HangupWithAFailingZonesFileKeepsTheRunningConfiguration) {
  const std::string zones = (dir_ / "zones.txt").string();
  // Gives a configuration that takes its zones from the named file. It is called with the path
  // under test first and with the good path for the mended version.
  const auto config = [&](const std::string& file) {
    return "status_file = \"" + (dir_ / "status.json").string() +
           "\"\n[group.second]\nplugin = \"engine-test\"\nzones_file = \"" + file +
           "\"\n[group.second.plugin_config]\nk = 1\n";
  };
  struct Case {
    // The error is the text as it appears in a log line, where quotes inside a quoted value are
    // escaped. That is why these strings hold a backslash before each quote.
    std::string name, file, content, error;
  } cases[] = {
      {"missing", (dir_ / "none.txt").string(), "", "no such file or directory"},
      {"a bad line", zones, "x.example\nbad..example\n", "line 2: \\\"bad..example\\\""},
      {"a zone of the running group's", zones, "A.example\n",
       "defined in both group \\\"second\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one log, and the counts below are exact, so the lines of the previous case
    // have to go first.
    ClearLog();
    // The missing case has no content and writes nothing. Its path, none.txt, is not created by
    // the other cases either.
    if (!c.content.empty()) WriteFile(zones, c.content);
    // The third case adds a group that lists a.example while the zones file says A.example. The
    // two clash only if names are compared without regard to letter case.
    WriteConfig(config(c.file) + (c.name == "a zone of the running group's"
                                      ? "[group.third]\nplugin = \"engine-test\"\nzones = "
                                        "[\"a.example\"]\n[group.third.plugin_config]\nk = 1\n"
                                      : ""));
    Engine e(Config({{"first", {"a.example"}}}), (dir_ / "config.toml").string(), kDaemon,
             QuietFactory(), clock_);
    std::optional<RunResult> result;
    std::thread t = Start(e, result);
    // The numbers in the record tell the two configurations apart: the running one has 1 zone and
    // the mended one has 2.
    ASSERT_TRUE(WaitFor("msg=\"daemon started\" groups=1 zones=1"));
    ::kill(::getpid(), SIGHUP);
    // Keeping the configuration still means starting a run again with it, so the same start record
    // appears a second time.
    ASSERT_TRUE(WaitFor("msg=\"daemon started\" groups=1 zones=1", 2));
    EXPECT_EQ(Count("level=ERROR msg=\"failed to reload configuration, keeping the running one\""),
              1);
    EXPECT_EQ(Count(c.error), 1) << ::testing::PrintToString(EngineRecords());
    EXPECT_EQ(Count("configuration reloaded"), 0);

    // Mended: the next reload takes it.
    WriteFile(zones, "x.example\ny.example\n");
    // Written without the extra group of the third case, so the new configuration has one group
    // with the two zones of the mended file.
    WriteConfig(config(zones));
    ::kill(::getpid(), SIGHUP);
    ASSERT_TRUE(WaitFor("msg=\"daemon started\" groups=1 zones=2"));
    e.Stop();
    t.join();
    ASSERT_TRUE(result && *result) << (result && !*result ? result->error().message() : "");
  }
}

TEST_F(EngineTest, ASignalOrStopComingDuringStartIsHeldForTheWait) {
  struct Case {
    std::string name;
    bool signal;  // else Stop()
    // The closing newline matters for the stop case: it rules out a record that goes on with a
    // signal name.
    std::string logged;
  } cases[] = {
      {"terminate", true, "level=INFO msg=\"shutting down\" signal=terminated\n"},
      {"stop", false, "level=INFO msg=\"shutting down\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    // The previous case left this file behind. If it stayed, the check at the end of the loop
    // would pass without a save.
    fs::remove(dir_ / "status.json");
    Engine e(Config({{"a", {"a.example"}}}), "", kDaemon, QuietFactory(), clock_);
    // Before the run even starts.
    if (c.signal) {
      ::kill(::getpid(), SIGTERM);
    } else {
      // Stop is called before Run and has to be remembered, as the pending signal is in the other
      // case. If it were forgotten, Run would not return, because nothing else here ends it.
      e.Stop();
    }
    // Called on the test's own thread, which works because the request to end is already there.
    auto st = e.Run();
    EXPECT_TRUE(st);
    EXPECT_EQ(Count(c.logged), 1);
    EXPECT_TRUE(fs::exists(dir_ / "status.json"));
  }
}

TEST_F(EngineTest, EveryLoopsDNSSharesOneCapOfTheConfiguredSize) {
  struct Case {
    std::optional<int64_t> setting;
    size_t cap;
  } cases[] = {{std::nullopt, 1000}, {7, 7}};
  for (const auto& c : cases) {
    // Guards the two containers below, since the client factory may be called from more than one
    // loop.
    std::mutex mu;
    std::set<const dns::InflightLimit*> limits;
    std::vector<size_t> sizes;
    DNSClientFactory factory = [&](Duration) -> Result<LoopDNSFactory> {
      return LoopDNSFactory(
          [&](asio::io_context&, dns::InflightLimit& limit, dns::ExchangeObserver&) {
            std::lock_guard lock(mu);
            // Collects addresses. If the loops had a limit each, the set would hold several; a
            // single entry means that they count against the same one.
            limits.insert(&limit);
            sizes.push_back(limit.limit());
            return std::unique_ptr<resolver::ZoneDNSClient>(std::make_unique<QuietDNS>());
          });
    };
    auto cfg = Config({{"a", ZoneNames("z", 20)}});
    // No setting gives the default cap of 1000, and a setting of 7 gives exactly 7.
    cfg.DNSMaxInflight = c.setting;
    Engine e(cfg, "", kDaemon, factory, clock_);
    e.Stop();  // the run ends as soon as it waits
    ASSERT_TRUE(e.Run());
    EXPECT_EQ(limits.size(), 1u);
    ASSERT_FALSE(sizes.empty());
    for (size_t s : sizes) EXPECT_EQ(s, c.cap);
  }
}

TEST_F(EngineTest, AGroupStuckInItsPluginsLimiterDoesNotHoldBackAnotherGroup) {
  // Every slot of the stuck group's limiter is taken for good, and it has
  // more zones than a loop runs steps at once.
  auto limiter = plugin::NewLimiter(1);
  ASSERT_TRUE(limiter);
  ASSERT_TRUE((*limiter)->Acquire(Context::Background()));
  std::atomic<int> stuck_waiting{0}, free_done{0};
  g_calls.on_update = [&](const std::string& group, const Context& ctx,
                          const plugin::UpdateRequest&) -> Result<plugin::UpdateResult> {
    if (group == "stuck") {
      ++stuck_waiting;
      // Waits with the update's context, so stopping the engine is what wakes it up, with an
      // error.
      auto waited = (*limiter)->Acquire(ctx);
      // Taken back before the error is looked at, so both ways out are covered. The count is 0
      // again once no update is left waiting.
      --stuck_waiting;
      if (!waited) return std::unexpected(waited.error());
      (*limiter)->Release();
      return plugin::UpdateResult{};
    }
    ++free_done;
    return plugin::UpdateResult{};
  };
  Engine e(Config({{"stuck", ZoneNames("s", 1200)}, {"free", ZoneNames("f", 50)}}), "", kDaemon,
           MisalignedFactory(), clock_);
  std::optional<RunResult> result;
  std::thread t = Start(e, result);
  ASSERT_TRUE(WaitFor("msg=\"daemon started\""));
  // Every zone of the free group is updated and goes to sleep.
  ASSERT_TRUE(WaitFor("msg=sleeping group=free", 50));
  EXPECT_EQ(free_done.load(), 50);
  // Without this the test could pass with no update blocked, and would show nothing about one
  // group holding back another.
  EXPECT_GE(stuck_waiting.load(), 1);
  e.Stop();
  t.join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(stuck_waiting.load(), 0);
  // The free group accounts for 50 updates and the rest belong to the stuck group. With 80 updates
  // in total, 30 failed submissions are expected, one for each update that the stop broke off.
  EXPECT_EQ(Count("msg=\"failed to submit update\" group=stuck"), g_calls.updates.load() - 50);
}

TEST_F(EngineTest, AStopInTheMiddleOfAPassEndsEveryStepAndTheFinalSaveHoldsEveryChange) {
  std::atomic<int> accepted{0};
  g_calls.on_update = [&](const std::string&, const Context&,
                          const plugin::UpdateRequest& req) -> Result<plugin::UpdateResult> {
    // Slow enough that the stop comes while most zones still wait for theirs.
    std::this_thread::sleep_for(1ms);
    // Counted after the delay and directly before the answer is returned, so the number stands for
    // operations the engine has been told about and must not lose.
    ++accepted;
    // Uses the zone's name as its state, so that a state saved under the wrong zone would be
    // noticed below.
    return plugin::UpdateResult{true, ValueMap{{"task", Value(req.Zone)}}, 1h};
  };
  Engine e(Config({{"a", ZoneNames("z", 3000)}}), "", kDaemon, MisalignedFactory(), clock_);
  std::optional<RunResult> result;
  std::thread t = Start(e, result);
  // 300 of 3000 zones have got as far as asking for an update, so the stop falls in the middle of
  // the pass.
  ASSERT_TRUE(WaitFor("msg=\"zone is misaligned\"", 300));
  e.Stop();
  t.join();
  ASSERT_TRUE(result && *result);
  const int updates = accepted.load();
  // Proves that the stop did cut the pass short. If all 3000 had been updated, the comparison with
  // the file would say nothing about a stop.
  EXPECT_LT(updates, 3000);
  // Reads the file with a new store, so what is compared comes from disk and not from the engine's
  // memory.
  status::Store saved((dir_ / "status.json").string());
  saved.Load();
  int stored = 0;
  for (const auto& zone : ZoneNames("z", 3000)) {
    if (auto st = saved.Get(zone)) {
      ++stored;
      EXPECT_EQ(st->Raw->at("task").as_string(), zone);
    }
  }
  // Every update the plugin accepted is on disk, and nothing else.
  EXPECT_EQ(stored, updates);
  // No step survives the run: time moving on reaches nothing.
  clock_.Advance(24h);
  // Real time, to give a step that was left over a chance to run and show up in the count. The
  // plugin asked to be polled after 1 hour, so moving the clock by 24 made such a step due.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(accepted.load(), updates);
}

// Holds the check of one zone on its loop's thread, once armed, until the
// test lets it go.
TEST_F(EngineTest, AOneShotRunsTheChangeHooksOfItsGroupsBeforeItEnds) {
  // The hook leaves a file per event with what it was told.
  const fs::path hook = dir_ / "hook";
  // The stream is closed at the end of the statement. Linux refuses to execute a file that is
  // still open for writing, so it must not be kept open until the run.
  std::ofstream(hook) << "#!/bin/sh\necho \"$KEYFERRY_GROUP $KEYFERRY_ADDED\" > " << dir_.string()
                      << "/seen.$KEYFERRY_ZONE.$KEYFERRY_EVENT\n";
  fs::permissions(hook, fs::perms(0755));
  auto cfg = Config({{"hooked", {"a.example"}}, {"plain", {"b.example"}}});
  // The second group gets no hook, which shows that hooks belong to a group and not to the whole
  // engine.
  cfg.Groups["hooked"].OnChange = std::vector<std::string>{hook.string()};
  g_calls.on_update = [](const std::string&, const Context&, const plugin::UpdateRequest&) {
    // The operation is finished in the same call, with no state to keep. The zone therefore goes
    // through two events, submitted and finished, and the hook runs twice.
    return Result<plugin::UpdateResult>(plugin::UpdateResult{false, std::nullopt, 0s});
  };
  Engine e(cfg, "", kOnce, MisalignedFactory(), clock_);
  // A one-shot run returns by itself. The files are looked for right afterwards, without a wait,
  // so the hooks must have ended before Run returns.
  auto reports = e.Run();
  ASSERT_TRUE(reports) << reports.error().message();
  EXPECT_EQ(g_calls.updates.load(), 2);
  EXPECT_EQ(Count("msg=\"hook finished\" group=hooked zone=a.example"), 2);
  EXPECT_EQ(Count("msg=\"hook finished\" group=plain"), 0);
  std::set<std::string> seen;
  for (const auto& f : fs::directory_iterator(dir_)) {
    const std::string name = f.path().filename().string();
    // The directory also holds the hook and may hold the status file. Only files named by the hook
    // count.
    if (name.starts_with("seen.")) seen.insert(name + ": " + ReadAll(f.path()));
  }
  EXPECT_EQ(seen, (std::set<std::string>{
                      "seen.a.example.finished: hooked a.example. IN DS 2 13 2 BEEF\n",
                      "seen.a.example.submitted: hooked a.example. IN DS 2 13 2 BEEF\n",
                  }));
}

// Lets a test block a loop's thread and release it again. The test sets armed, the loop answers
// with held and then waits for released, all under mu. The flags are not set back, so one object
// serves for one hold, and after Release later checks pass straight through.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = false, held = false, released = false;

  void MaybeHold() {
    std::unique_lock lock(mu);
    // Until the test arms it, checks go on as usual, so the first pass over the zones is not
    // disturbed.
    if (!armed) return;
    held = true;
    cv.notify_all();
    // Blocks the thread itself and does not suspend the coroutine. The loop's other work stands
    // still with it, which is the state that the watchdog test needs.
    cv.wait(lock, [&] { return released; });
  }
  bool WaitHeld() {
    std::unique_lock lock(mu);
    // Limited in real time, so a check that does not come fails the test instead of hanging it.
    return cv.wait_for(lock, FakeClock::kSafetyLimit, [&] { return held; });
  }
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// Quiet, except that the check of held.example may hold its loop.
class HoldingDNS : public QuietDNS {
 public:
  // Keeps a reference, so the Hold has to outlive the engine that owns the clients. The test
  // declares it before the engine for that reason.
  explicit HoldingDNS(Hold& hold) : hold_(hold) {}
  asio::awaitable<Result<resolver::FetchResult>> FetchZoneKeys(
      const Context&, const std::string& zone) const override {
    if (zone == "held.example") hold_.MaybeHold();
    co_return resolver::FetchResult{};
  }

 private:
  Hold& hold_;
};

// A signal that a failed case left unread would end the next case's run.
void ClearPendingSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A zero timeout makes sigtimedwait a poll: it takes one pending signal and returns its number,
  // or returns -1 at once if there is none. This works because the signals are blocked.
  const timespec none{};
  while (::sigtimedwait(&set, nullptr, &none) > 0) {
  }
}

uint64_t MonotonicMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Cuts down to whole microseconds. For example, 1 second and 2500 nanoseconds give 1000002. A
  // value read later is never smaller, so such values can be compared as bounds.
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// The engine under a service manager: NOTIFY_SOCKET names a socket that the
// test reads.
class EngineNotifyTest : public EngineTest {
 protected:
  // The base comes first because the socket is placed in the directory that it creates. The
  // variable has to be set before a test builds its engine.
  void SetUp() override {
    EngineTest::SetUp();
    socket_.emplace((dir_ / "notify.sock").string());
    ::setenv("NOTIFY_SOCKET", socket_->path().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    // Closes the socket before the base removes the directory that it lies in. The variables are
    // unset as well, so later tests in this process run without a service manager.
    socket_.reset();
    EngineTest::TearDown();
  }

  static constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::milliseconds>(FakeClock::kSafetyLimit);
  // Optional because the path is known only after the base SetUp.
  std::optional<testing::NotifySocket> socket_;
};

TEST_F(EngineNotifyTest, StartReloadAndStopAreToldInOrder) {
  const std::string reloaded =
      "status_file = \"" + (dir_ / "status.json").string() +
      "\"\n[group.second]\nplugin = \"engine-test\"\nzones = [\"x.example\"]\n"
      "[group.second.plugin_config]\nk = 1\n";
  const std::string ready = "READY=1\nSTATUS=checking 3 zones in 2 groups";
  const std::string reloading = "RELOADING=1\nMONOTONIC_USEC=<now>\nSTATUS=reloading configuration";
  const std::string stopping = "STOPPING=1\nSTATUS=shutting down";
  struct Case {
    std::string name;
    std::string config_file;
    // SIGHUP leads to another READY=1, which in turn triggers the next signal of the list. With a
    // broken configuration no second READY=1 comes, so that case has a single signal.
    std::vector<int> signals;  // one after each READY=1
    std::vector<std::string> told;
    bool ok;
  } cases[] = {
      {"terminate", "", {SIGTERM}, {ready, stopping}, true},
      {"interrupt", "", {SIGINT}, {ready, stopping}, true},
      {"reload",
       reloaded,
       {SIGHUP, SIGTERM},
       {ready, reloading, "READY=1\nSTATUS=checking 1 zone in 1 group", stopping},
       true},
      {"failed reload", "[group.main\n", {SIGHUP}, {ready, reloading, stopping}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the cases without SIGHUP the file is empty, which does not matter because nothing asks
    // for a reload.
    WriteConfig(c.config_file);
    Engine e(Config({{"a", {"a.example", "b.example"}}, {"b", {"c.example"}}}),
             (dir_ / "config.toml").string(), kDaemon, QuietFactory(), clock_);
    std::optional<RunResult> result;
    std::thread t = Start(e, result);
    std::vector<std::string> told;
    size_t next_signal = 0;
    uint64_t signalled_at = 0;
    // Reads as many messages as are expected, or stops at the first that does not come in time.
    // The comparison below then shows how far it got.
    while (told.size() < c.told.size()) {
      auto d = socket_->Next(kLimit);
      if (!d) break;
      const uint64_t received_at = MonotonicMicros();
      // The reload's start lies between the signal and its arrival here.
      const std::string stamp = "\nMONOTONIC_USEC=";
      // The time stamp differs from run to run. It is checked against its bounds and then replaced
      // by a fixed word, so that the messages can be compared as plain strings.
      if (const size_t at = d->find(stamp); at != std::string::npos) {
        const size_t from = at + stamp.size(), to = d->find('\n', from);
        const uint64_t usec = std::stoull(d->substr(from, to - from));
        EXPECT_GE(usec, signalled_at);
        EXPECT_LE(usec, received_at);
        d->replace(from, to - from, "<now>");
      }
      told.push_back(*d);
      if (d->starts_with("READY=1\n") && next_signal < c.signals.size()) {
        // Taken before the signal is sent. Taken afterwards, it could be later than the moment the
        // engine began to reload, and the lower bound would fail now and then.
        signalled_at = MonotonicMicros();
        ::kill(::getpid(), c.signals[next_signal++]);
      }
    }
    // If a READY=1 did not arrive, some signals were not sent and the run would go on for good.
    // Stop lets the join below return, and the mismatch is reported after it.
    if (next_signal < c.signals.size()) e.Stop();  // let the run end
    t.join();
    ClearPendingSignals();
    EXPECT_EQ(told, c.told);
    // Nothing more: in particular no second STOPPING=1, and no watchdog
    // pings when none were asked for.
    EXPECT_EQ(socket_->Next(std::chrono::milliseconds(0)), std::nullopt);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->has_value(), c.ok) << (*result ? "" : result->error().message());
  }
}

TEST_F(EngineNotifyTest, WatchdogPingsStopWhileALoopIsHeldAndComeBackAfter) {
  // Pings every 10 ms.
  ::setenv("WATCHDOG_USEC", "20000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  // Declared before the factory and the engine, and so destroyed after them, because the clients
  // refer to it.
  Hold hold;
  DNSClientFactory factory = [&](Duration) -> Result<LoopDNSFactory> {
    return LoopDNSFactory([&](asio::io_context&, dns::InflightLimit&, dns::ExchangeObserver&) {
      return std::unique_ptr<resolver::ZoneDNSClient>(std::make_unique<HoldingDNS>(hold));
    });
  };
  auto zones = ZoneNames("z", 20);
  zones.push_back("held.example");
  Engine e(Config({{"a", zones}}), "", kDaemon, factory, clock_);
  std::optional<RunResult> result;
  std::thread t = Start(e, result);
  EXPECT_EQ(socket_->NextState(kLimit), "READY=1\nSTATUS=checking 21 zones in 1 group");
  int pings = 0;
  while (pings < 3) {
    auto d = socket_->Next(kLimit);
    ASSERT_EQ(d, "WATCHDOG=1");
    ++pings;
  }
  // The held zone checks again, and this time keeps its loop's thread.
  ASSERT_TRUE(WaitFor("msg=sleeping group=a zone=held.example"));
  {
    std::lock_guard lock(hold.mu);
    hold.armed = true;
  }
  clock_.Advance(13h);
  ASSERT_TRUE(hold.WaitHeld());
  // Empties the socket of pings sent before the loop was held, so that the count below starts from
  // nothing.
  while (socket_->Next(std::chrono::milliseconds(0))) {
  }
  // Twenty-five ping intervals: at most the round that the held loop had
  // joined before may end with a ping.
  int while_held = 0;
  const auto end = std::chrono::steady_clock::now() + 250ms;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    // Waits at most for the rest of the 250 ms, so a quiet socket ends the loop at the deadline.
    auto d = socket_->Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    if (!d) break;
    EXPECT_EQ(*d, "WATCHDOG=1");
    ++while_held;
  }
  // Zero or one. Twenty-five would have arrived if the pings did not depend on the held loop.
  EXPECT_LE(while_held, 1);
  hold.Release();
  EXPECT_EQ(socket_->Next(kLimit), "WATCHDOG=1");
  e.Stop();
  EXPECT_EQ(socket_->NextState(kLimit), "STOPPING=1\nSTATUS=shutting down");
  t.join();
  ASSERT_TRUE(result && *result);
  // Between the stop and the loops' end, only pings.
  while (auto d = socket_->Next(std::chrono::milliseconds(0))) EXPECT_EQ(*d, "WATCHDOG=1");
}

}  // namespace
}  // namespace keyferry::engine

namespace keyferry::engine {
namespace {

using testing::QuietDNS;

// The port of a "127.0.0.1:PORT" address.
int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// Sends raw bytes to the port and returns the status line of the answer.
std::string RawStatusLine(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  size_t sent = 0;
  while (sent < request.size()) {
    // The server may answer and close while a large request is still being sent. MSG_NOSIGNAL
    // turns that into an error return, where SIGPIPE would end the test program.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close before reading it all
    sent += static_cast<size_t>(n);
  }
  std::string got;
  char buf[512];
  // The status line may arrive in pieces, so reading goes on until the first line end, the close
  // of the connection or an error.
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Without a line end this returns what was received, which may be nothing, and the comparison in
  // the test then shows it.
  return got.substr(0, got.find("\r\n"));
}

// Adds an address for the status endpoint, chosen before the engine starts so that a test can both
// configure it and connect to it.
class EngineStatusTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The switch is global and some tests leave it on, so it is turned off before each test.
    g_publish = false;
    listen_ = keyferry::testing::ClosedPort(SOCK_STREAM);
  }
  httplib::Result Get(const std::string& path, const std::string& token = "sekrit") {
    // A new client for each call, so several threads can use this function at once. An empty token
    // sends no header at all, which is different from sending a wrong one.
    httplib::Client cli("127.0.0.1", PortOf(listen_));
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return cli.Get(path, h);
  }
  // Scrapes until the body holds the text; the steps record what they did
  // just after logging it, so a scrape may come a moment early.
  std::string ScrapeUntil(const std::string& path, const std::string& text) {
    // Measured by the real clock, since the fake one moves only when a test says so.
    const auto until = std::chrono::steady_clock::now() + FakeClock::kSafetyLimit;
    std::string body;
    while (std::chrono::steady_clock::now() < until) {
      auto r = Get(path);
      if (r && r->status == 200) {
        body = r->body;
        if (body.find(text) != std::string::npos) return body;
      }
      std::this_thread::sleep_for(5ms);
    }
    // Marks the test as failed but does not end it. The last body is returned, so the caller's own
    // checks still run and print it.
    ADD_FAILURE() << path << " never held " << text << "; last:\n" << body;
    return body;
  }
  std::string listen_;
};

TEST_F(EngineStatusTest, ServesMetricsZonesAndHealthAndFollowsTheZonesStates) {
  // Group a lists b.example first on purpose of the check below, which expects the pages in name
  // order and not in the order of the configuration.
  auto cfg = Config({{"a", {"b.example", "a.example"}}, {"b", {"c.example"}}});
  cfg.HTTPListen = listen_;
  cfg.HTTPToken = "sekrit";
  Engine e(cfg, "", kDaemon, SwitchedFactory(), clock_);
  std::optional<RunResult> result;
  std::thread t = Start(e, result);
  ASSERT_TRUE(WaitFor("msg=\"daemon started\""));
  EXPECT_EQ(Count("msg=\"serving status and metrics\" address=" + listen_), 1);

  // Nothing published: every zone has no CDS. The zones are checked on
  // loops of their own, and a step counts its check after its state: wait
  // for both groups' counts.
  std::string m = ScrapeUntil("/metrics", "keyferry_zones{group=\"b\",state=\"no_cds\"} 1\n");
  m = ScrapeUntil("/metrics", "keyferry_checks_total{group=\"a\",result=\"skipped\"} 2\n");
  EXPECT_NE(m.find("keyferry_zones{group=\"a\",state=\"no_cds\"} 2\n"), std::string::npos) << m;
  EXPECT_NE(m.find("keyferry_checks_total{group=\"a\",result=\"skipped\"} 2\n"), std::string::npos);
  EXPECT_NE(m.find("keyferry_build_info{version=\""), std::string::npos);
  // The checks found nothing to do, so no state changed and nothing has been saved yet.
  EXPECT_NE(m.find("keyferry_status_saves_total{result=\"ok\"} 0\n"), std::string::npos);
  auto r = Get("/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4");

  // The zones in name order, page by page.
  r = Get("/zones?limit=2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // Position 0 is required, so a.example must be the very first entry of the page.
  EXPECT_EQ(r->body.find(R"({"zones":[{"zone":"a.example","group":"a","plugin":"engine-test",)"
                         R"("state":"no_cds",)"),
            0u)
      << r->body;
  EXPECT_NE(r->body.find(R"("zone":"b.example")"), std::string::npos);
  // The page ends with the name of its last zone. Passing that name as after gives the next page,
  // which here holds c.example and ends with null.
  EXPECT_NE(r->body.find(R"(,"next":"b.example"})"), std::string::npos) << r->body;
  r = Get("/zones?after=b.example");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"({"zones":[{"zone":"c.example","group":"b")"), std::string::npos)
      << r->body;
  EXPECT_NE(r->body.find(R"("last_result":"skipped","reason":"no CDS/CDNSKEY records")"),
            std::string::npos)
      << r->body;
  EXPECT_NE(r->body.find(R"(,"next":null})"), std::string::npos) << r->body;
  r = Get("/zones/c.example");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.find(R"({"zone":"c.example","group":"b","plugin":"engine-test")"), 0u)
      << r->body;
  r = Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok\n");

  // What is refused, and how.
  struct Case {
    const char* name;
    std::string method, path, token;
    int status;
  } cases[] = {
      {"no token", "GET", "/metrics", "", 401},
      {"wrong token", "GET", "/metrics", "sekriT", 401},
      {"a prefix of the token", "GET", "/metrics", "sekri", 401},
      {"the token and more", "GET", "/metrics", "sekrit2", 401},
      {"unknown zone", "GET", "/zones/nope.example", "sekrit", 404},
      {"unknown path", "GET", "/status", "sekrit", 404},
      {"bad limit", "GET", "/zones?limit=0", "sekrit", 400},
      {"limit not a number", "GET", "/zones?limit=ten", "sekrit", 400},
      {"post", "POST", "/metrics", "sekrit", 405},
      {"delete", "DELETE", "/zones/a.example", "sekrit", 405},
      {"post without token", "POST", "/metrics", "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Client cli("127.0.0.1", PortOf(listen_));
    httplib::Headers h;
    if (!c.token.empty()) h.emplace("Authorization", "Bearer " + c.token);
    // Note the last case of the table: a POST without a token gives 401 and not 405, so the token
    // is looked at before the method.
    auto res = c.method == "GET"    ? cli.Get(c.path, h)
               : c.method == "POST" ? cli.Post(c.path, h, "", "text/plain")
                                    : cli.Delete(c.path, h);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // The plugin's name stands in the zone answers, so finding it here would mean that a refused
    // request still got data.
    EXPECT_EQ(res->body.find("engine-test"), std::string::npos);
  }
  // Requests the server must not take whole.
  const std::string auth = "Authorization: Bearer sekrit\r\n";
  EXPECT_EQ(RawStatusLine(PortOf(listen_), "NONSENSE\r\n\r\n"), "HTTP/1.1 400 Bad Request");
  // The name is far longer than a request line may be, and the answer is an error of its own, 414.
  // The same length in a header further down gives 400.
  EXPECT_EQ(RawStatusLine(PortOf(listen_), "GET /zones?after=" + std::string(20000, 'x') +
                                               " HTTP/1.1\r\n" + auth + "\r\n"),
            "HTTP/1.1 414 URI Too Long");
  // A body is refused before it is read.
  EXPECT_EQ(RawStatusLine(PortOf(listen_), "POST /metrics HTTP/1.1\r\n" + auth +
                                               "Content-Length: 100000000\r\n\r\n" +
                                               std::string(100000, 'x')),
            "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(RawStatusLine(PortOf(listen_), "GET /metrics HTTP/1.1\r\n" + auth +
                                               "X-Big: " + std::string(20000, 'x') + "\r\n\r\n"),
            "HTTP/1.1 400 Bad Request");

  // The zones publish a key: each asks for it, and the plugin's operation
  // goes on.
  g_publish = true;
  // Comes after the switch is turned on. The other way round, a zone could wake up, still see
  // nothing published and sleep for another 12 hours, and the scrape below would run out of time.
  clock_.Advance(13h);
  m = ScrapeUntil("/metrics", "keyferry_zones{group=\"a\",state=\"in_progress\"} 2\n");
  // A zone counts in one state at a time, so as two enter in_progress the number for no_cds drops
  // to 0.
  EXPECT_NE(m.find("keyferry_zones{group=\"a\",state=\"no_cds\"} 0\n"), std::string::npos) << m;
  m = ScrapeUntil("/metrics", "keyferry_updates_total{group=\"b\",result=\"in_progress\"} 1\n");
  // One record for each of the two zones of the group.
  EXPECT_NE(m.find("keyferry_ds_records_added_total{group=\"a\"} 2\n"), std::string::npos) << m;
  EXPECT_NE(m.find("keyferry_status_saves_total{result=\"error\"} 0\n"), std::string::npos) << m;
  r = Get("/zones/a.example");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("state":"in_progress")"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find(R"("in_progress":true})"), std::string::npos) << r->body;

  e.Stop();
  t.join();
  ASSERT_TRUE(result && *result);
  // The listener went with the run.
  httplib::Client cli("127.0.0.1", PortOf(listen_));
  EXPECT_FALSE(cli.Get("/healthz"));
}

TEST_F(EngineStatusTest, EveryLoopsDNSTellsTheExchangesTheMetricsCount) {
  std::mutex mu;
  std::set<const dns::ExchangeObserver*> observers;
  size_t loops = 0;
  // Each loop's DNS reports one exchange as it is made.
  DNSClientFactory factory = [&](Duration) -> Result<LoopDNSFactory> {
    return LoopDNSFactory(
        [&](asio::io_context&, dns::InflightLimit&, dns::ExchangeObserver& exchanges) {
          std::lock_guard lock(mu);
          observers.insert(&exchanges);
          ++loops;
          // 20 ms lies between the histogram bounds of 0.01 and 0.025 seconds. The lower bucket
          // must therefore stay at 0 and the upper one hold all exchanges.
          exchanges.ExchangeEnded(dns::ExchangeOutcome::kOk, 20ms);
          return std::unique_ptr<resolver::ZoneDNSClient>(std::make_unique<QuietDNS>());
        });
  };
  auto cfg = Config({{"a", ZoneNames("z", 20)}});
  cfg.HTTPListen = listen_;
  cfg.HTTPToken = "sekrit";
  Engine e(cfg, "", kDaemon, factory, clock_);
  std::optional<RunResult> result;
  std::thread t = Start(e, result);
  ASSERT_TRUE(WaitFor("msg=\"daemon started\""));
  size_t made = 0;
  {
    // The number of loops is up to the engine, so it is read from what the factory saw. The lock
    // is released before the scrapes begin.
    std::lock_guard lock(mu);
    EXPECT_EQ(observers.size(), 1u);
    made = loops;
  }
  // With no loop at all, the checks below would look for a count of 0 and could pass without a
  // single exchange.
  ASSERT_GT(made, 0u);
  const std::string n = std::to_string(made);
  const std::string m =
      ScrapeUntil("/metrics", "keyferry_dns_queries_total{result=\"ok\"} " + n + "\n");
  EXPECT_NE(m.find("keyferry_dns_query_duration_seconds_bucket{le=\"0.025\"} " + n + "\n"),
            std::string::npos)
      << m;
  EXPECT_NE(m.find("keyferry_dns_query_duration_seconds_bucket{le=\"0.01\"} 0\n"),
            std::string::npos)
      << m;
  e.Stop();
  t.join();
  ASSERT_TRUE(result && *result);
}

TEST_F(EngineStatusTest, WithoutATokenRequestsNeedNone) {
  auto cfg = Config({{"a", {"a.example"}}});
  // HTTPToken is left unset. A request without the header is served, and so is one with a token
  // that nobody configured.
  cfg.HTTPListen = listen_;
  Engine e(cfg, "", kDaemon, QuietFactory(), clock_);
  std::optional<RunResult> result;
  std::thread t = Start(e, result);
  ASSERT_TRUE(WaitFor("msg=\"daemon started\""));
  auto r = Get("/healthz", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  r = Get("/zones/a.example", "anything");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  e.Stop();
  t.join();
  ASSERT_TRUE(result && *result);
}

TEST_F(EngineStatusTest, HealthFailsWhileTheStatusFileCannotBeSaved) {
  auto cfg = Config({{"a", {"a.example"}}});
  cfg.HTTPListen = listen_;
  cfg.HTTPToken = "sekrit";
  // A regular file where the status file's directory should be.
  std::ofstream(dir_ / "blocker") << "x";
  // The path goes through a regular file as if it were a directory, so the operating system
  // refuses to create the status file and each save fails.
  cfg.StatusFile = (dir_ / "blocker" / "status.json").string();
  g_publish = true;  // the zone's update is saved, and that fails
  Engine e(cfg, "", kDaemon, SwitchedFactory(), clock_);
  std::optional<RunResult> result;
  std::thread t = Start(e, result);
  ASSERT_TRUE(WaitFor("msg=\"daemon started\""));
  // Waits for the failed save before asking for the health. Until a save has been tried there is
  // nothing that could make it fail.
  ScrapeUntil("/metrics", "keyferry_status_saves_total{result=\"error\"} 1\n");
  auto r = Get("/healthz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  e.Stop();
  t.join();
}

TEST_F(EngineStatusTest, ConcurrentScrapesAllGetWholeAnswersWhileZonesChange) {
  auto cfg = Config({{"a", {"a.example", "b.example", "c.example"}}, {"b", {"d.example"}}});
  cfg.HTTPListen = listen_;
  cfg.HTTPToken = "sekrit";
  Engine e(cfg, "", kDaemon, SwitchedFactory(), clock_);
  std::optional<RunResult> result;
  std::thread t = Start(e, result);
  ASSERT_TRUE(WaitFor("msg=\"daemon started\""));
  // The change that the clients are to watch starts from here. Zones still in their first check
  // might see the new key too early.
  ScrapeUntil("/metrics", "keyferry_zones{group=\"a\",state=\"no_cds\"} 3\n");

  // A client that connects and sends nothing holds a connection, not the
  // server: the scrapes go on meanwhile.
  const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(PortOf(listen_)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  constexpr int kClients = 8, kRounds = 20;
  std::atomic<int> whole{0};
  // One slot for each client, made before the threads start. A thread writes only its own slot and
  // the test reads them after the joins, so no lock is needed.
  std::vector<std::string> faults(kClients);
  std::vector<std::thread> clients;
  // Has no effect yet, because the zones sleep. The change begins with the move of the clock,
  // after the clients have been started.
  g_publish = true;
  for (int c = 0; c < kClients; ++c) {
    // The number is captured by value, since the loop variable goes on changing while the threads
    // run.
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRounds; ++i) {
        // Spreads the two kinds of request: client 0 begins with the metrics and client 1 with the
        // zones, and both alternate from there.
        const bool metrics = (c + i) % 2 == 0;
        auto r = Get(metrics ? "/metrics" : "/zones?limit=2");
        if (!r || r->status != 200) {
          faults[c] = "request " + std::to_string(i) + " failed";
          return;
        }
        // Every answer is whole: the last family, or the page's end.
        const bool ok = metrics ? r->body.find("keyferry_build_info{") != std::string::npos &&
                                      r->body.back() == '\n'
                                : r->body.rfind(R"(,"next":"b.example"})") ==
                                      r->body.size() - std::strlen(R"(,"next":"b.example"})");
        if (!ok) {
          faults[c] = "request " + std::to_string(i) + " gave:\n" + r->body;
          return;
        }
        ++whole;
      }
    });
  }
  // The zones move from no CDS to an operation in progress meanwhile.
  clock_.Advance(13h);
  for (auto& c : clients) c.join();
  ::close(idle);
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(faults[c], "") << "client " << c;
  // 8 clients with 20 rounds each give 160. A client that stops early leaves the number short even
  // if its fault text were lost.
  EXPECT_EQ(whole.load(), kClients * kRounds);
  ScrapeUntil("/metrics", "keyferry_zones{group=\"a\",state=\"in_progress\"} 3\n");

  e.Stop();
  t.join();
  ASSERT_TRUE(result && *result);
}

TEST_F(EngineStatusTest, ATakenPortFailsTheRunBeforeAnyPluginStarts) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0, so the system picks a free one, and getsockname reads it back. The socket
  // stays open during the run, which keeps the port taken.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);
  auto cfg = Config({{"a", {"a.example"}}});
  cfg.HTTPListen = "127.0.0.1:" + std::to_string(port);
  Engine e(cfg, "", kDaemon, QuietFactory(), clock_);
  auto st = e.Run();
  ::close(holder);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "starting the status endpoint: listen tcp 127.0.0.1:" +
                                      std::to_string(port) + ": address already in use");
  // The endpoint opens its port before a plugin is initialised, so there is nothing to close after
  // this failure.
  EXPECT_EQ(g_calls.inits.load(), 0);
}

// Sends one message over UDP to the port and returns the answer's rcode, or
// -1 without an answer within a second.
int NotifyOverUDP(int port, const std::vector<uint8_t>& msg) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One second of real time. An answer that does not come leaves recv with an error, which ends up
  // as -1 below.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint8_t buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // A DNS header has 12 bytes, so anything shorter is no answer. The response code is the low half
  // of the fourth byte.
  if (n < 12) return -1;
  return buf[3] & 0x0f;
}

// With the endpoint's helpers, for the listener's counts in the metrics.
class EngineNotifyListenerTest : public EngineStatusTest {
 protected:
  // The configuration and the signing below use the same value, so the signatures match. One test
  // also checks that it does not turn up in the log.
  static constexpr const char* kSecret = "c2QoufN0CSUrek5mygpjkgGudDDylEB=";
  // The signature carries the real time of day, not that of clock_, so moving the fake clock does
  // not change the time that is signed.
  std::vector<uint8_t> Signed(std::string_view zone, uint16_t type = 59 /* CDS */) {
    return keyferry::testing::SignedAt(keyferry::testing::NotifyMessage(7, zone, type),
                                       "child-signer.", "hmac-sha256", kSecret,
                                       static_cast<uint64_t>(::time(nullptr)));
  }
  // The listener's port, from its record.
  int ListenerPort() {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      const auto at = l.find("msg=\"listening for NOTIFY\" addresses=127.0.0.1:");
      if (at != std::string::npos) {
        // stoi stops at the first character that is no digit, so the rest of the record after the
        // port does not disturb it. If the record has not been logged, the function returns 0,
        // which the test rejects.
        return std::stoi(
            l.substr(at + std::strlen("msg=\"listening for NOTIFY\" addresses=127.0.0.1:")));
      }
    }
    return 0;
  }
};

TEST_F(EngineNotifyListenerTest, ASignedNotifyTriggersItsZoneAndAFloodTriggersFewChecks) {
  auto cfg = Config({{"a", {"a.example", "b.example."}}, {"b", {"c.example"}}});
  // Port 0 lets the system choose, so the tests need no fixed port. The number can then be learned
  // only from the log record.
  cfg.NotifyListen = std::vector<std::string>{"127.0.0.1:0"};
  cfg.NotifyTSIG = std::map<std::string, config::NotifyKey>{{"child-signer", {"", kSecret}}};
  cfg.HTTPListen = listen_;
  cfg.HTTPToken = "sekrit";
  Engine e(cfg, "", kDaemon, QuietFactory(), clock_);
  std::optional<RunResult> result;
  std::thread t = Start(e, result);
  ASSERT_TRUE(WaitFor("msg=\"daemon started\""));
  // All three zones have finished their first check. With the clock standing still, a check that
  // runs after this was triggered by a message.
  ASSERT_TRUE(WaitFor("msg=sleeping", 3));
  const int port = ListenerPort();
  ASSERT_NE(port, 0);
  EXPECT_EQ(Count("msg=\"listening for NOTIFY\" addresses=127.0.0.1:" + std::to_string(port) +
                  " tsig=true"),
            1);

  // Unsigned, unknown zone, another type: refused, nothing triggered.
  EXPECT_EQ(NotifyOverUDP(port, keyferry::testing::NotifyMessage(1, "a.example.", 59)),
            9 /* NOTAUTH */);
  EXPECT_EQ(NotifyOverUDP(port, Signed("nowhere.example.")), 5 /* REFUSED */);
  EXPECT_EQ(NotifyOverUDP(port, Signed("a.example.", 6 /* SOA */)), 4 /* NOTIMP */);
  // The three refused messages change nothing in the zones. The record is logged for each of them,
  // whatever the response code was.
  ASSERT_TRUE(WaitFor("msg=\"NOTIFY refused\"", 3));

  // Any letter case, with or without the final dot: the zone's check runs
  // now, twelve hours early, and says why it may see nothing new.
  EXPECT_EQ(NotifyOverUDP(port, Signed("A.Example.")), 0);
  ASSERT_TRUE(WaitFor("msg=\"check triggered by NOTIFY\" group=a zone=a.example"));
  ASSERT_TRUE(
      WaitFor("msg=\"no CDS/CDNSKEY records found, nothing to do\" group=a zone=a.example "
              "note=\"triggered by NOTIFY"));
  EXPECT_EQ(NotifyOverUDP(port, Signed("b.example.")), 0);
  ASSERT_TRUE(WaitFor("msg=\"check triggered by NOTIFY\" group=a zone=b.example."));

  // A flood for c.example: one check at once, one more once the interval
  // has passed, however many come.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(NotifyOverUDP(port, Signed("c.example.")), 0);
  ASSERT_TRUE(WaitFor("msg=\"check triggered by NOTIFY\" group=b zone=c.example"));
  clock_.Advance(5s);
  ASSERT_TRUE(WaitFor("msg=\"check triggered by NOTIFY\" group=b zone=c.example", 2));
  // Three for this zone: the check at the start, the one triggered at once and the one after 5
  // seconds. Waiting for the last makes the exact count of 2 below meaningful.
  ASSERT_TRUE(WaitFor("msg=sleeping group=b zone=c.example", 3));
  EXPECT_EQ(Count("msg=\"check triggered by NOTIFY\" group=b zone=c.example"), 2);
  // Every message was answered before the next went out: the counts are
  // whole. Accepted means answered NOERROR, whether or not it triggered.
  const std::string m = ScrapeUntil("/metrics", "keyferry_notify_messages_total");
  // 202 accepted are one for a.example, one for b.example and 200 for c.example. The 3 refused are
  // the messages sent before them.
  EXPECT_NE(m.find("keyferry_notify_messages_total{result=\"accepted\"} 202\n"
                   "keyferry_notify_messages_total{result=\"dropped\"} 0\n"
                   "keyferry_notify_messages_total{result=\"refused\"} 3\n"),
            std::string::npos)
      << m;

  e.Stop();
  t.join();
  ASSERT_TRUE(result && *result) << (result ? result->error().message() : "");
  // Every verdict was logged, or counted among those held back.
  int suppressed = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      const auto at = l.find("msg=\"NOTIFY records suppressed\" count=");
      // The number is the last attribute of the line, so the text after the last equals sign is
      // the count.
      if (at != std::string::npos) suppressed += std::stoi(l.substr(l.rfind('=') + 1));
    }
  }
  // 202 accepted and 3 refused make 205. The log may hold back single records during a flood, but
  // then it has to say how many.
  EXPECT_EQ(Count("msg=\"NOTIFY accepted\"") + Count("msg=\"NOTIFY refused\"") + suppressed, 205);
  EXPECT_EQ(Count(kSecret), 0);
  // The listener went with the run.
  EXPECT_EQ(NotifyOverUDP(port, Signed("a.example.")), -1);
}

TEST_F(EngineNotifyListenerTest, ATakenPortOrABadKeyFailsTheRunAndClosesThePlugins) {
  const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // For UDP, binding is enough to occupy the port; there is no listen step as there is for TCP.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  struct Case {
    const char* name;
    std::string listen;
    std::string secret;
    std::string error;
  } cases[] = {
      {"port in use", taken, kSecret,
       "starting the NOTIFY listener: listen udp " + taken + ": address already in use"},
      {"secret not base64", "127.0.0.1:0", "not base64!",
       "notify_tsig \"child-signer\": TSIG secret of key \"child-signer.\" is not valid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The close counts below are exact and hold for one case, so the counters start from 0 each
    // time.
    g_calls.Reset();
    auto cfg = Config({{"a", {"a.example"}}});
    cfg.NotifyListen = std::vector<std::string>{c.listen};
    cfg.NotifyTSIG = std::map<std::string, config::NotifyKey>{{"child-signer", {"", c.secret}}};
    Engine e(cfg, "", kDaemon, QuietFactory(), clock_);
    auto st = e.Run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    // The listener is started after the plugins, so here one group and one plugin exist when the
    // run fails, and both are closed. With a taken status port nothing had been initialised.
    EXPECT_EQ(g_calls.group_closes.load(), 1);
    EXPECT_EQ(g_calls.plugin_closes.load(), 1);
  }
  ::close(holder);
}

}  // namespace
}  // namespace keyferry::engine
