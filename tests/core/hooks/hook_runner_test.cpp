/*
 * Runs real child processes through RunHook and HookRunner and checks what a hook sees, how its
 * end is reported and how queued events are handled. The RunHook tests call it directly and read
 * the outcome it returns. The HookRunner tests enqueue events and learn the results from the
 * captured log, from files the script writes, or from a script that waits at a FIFO until the test
 * releases it. The log capture and the script are declared before the runner, so the runner is
 * destroyed first.
 */
#include "core/hooks/hook_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/sys.h"
#include "logging/logging.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace keyferry::hooks {
namespace {

using keyferry::testing::TempDir;

// Everything but the command and the event name is fixed. Added holds two records joined by a
// newline, so the tests can see that a value of several lines reaches the hook unbroken.
HookEvent Event(std::vector<std::string> command, std::string event = "finished") {
  HookEvent ev;
  ev.Command = std::move(command);
  ev.Event = std::move(event);
  ev.Zone = "example.org";
  ev.Group = "main";
  ev.Plugin = "rfc2136";
  ev.Added = "example.org. IN DS 2 13 2 BEEF\nexample.org. IN DS 3 13 2 CAFE";
  ev.Removed = "example.org. IN DS 1 13 2 ABCD";
  ev.Error = "";
  return ev;
}

// Writes an executable shell script into the directory.
std::string Script(const TempDir& dir, const std::string& name, const std::string& body) {
  // The script is started as a program of its own, so it needs the interpreter line here and the
  // execute permission below.
  const std::string path = dir.Write(name, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
  return path;
}

// A file that cannot be opened gives an empty string, just as an empty file does; a caller that
// needs content has to check for it.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The daemon's own environment may hold secrets; none reaches a hook.
class SecretInEnvironment {
 public:
  // This changes the environment of the whole test process, so the object has to live as long as
  // hooks are being started.
  SecretInEnvironment() { ::setenv("KEYFERRY_TEST_SECRET", "s3cret", 1); }
  ~SecretInEnvironment() { ::unsetenv("KEYFERRY_TEST_SECRET"); }
};

TEST(RunHook, TheEnvironmentIsTheEventsVariablesAndPathOnly) {
  SecretInEnvironment secret;
  HookEvent ev = Event({"/usr/bin/env"}, "failed");
  ev.Error = "registrar said \"no\"";
  // The expected output has nine lines. The default limits, which the Outcomes test shows to keep
  // five, would cut it.
  const HookLimits limits{.output_lines = 100, .output_bytes = 10000};
  const HookOutcome r = RunHook(ev, limits);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.error, "");
  // The program ends its last line with a newline, but the captured output comes without it. The
  // comparison also fixes the order of the variables.
  EXPECT_EQ(r.output,
            "KEYFERRY_EVENT=failed\n"
            "KEYFERRY_ZONE=example.org\n"
            "KEYFERRY_GROUP=main\n"
            "KEYFERRY_PLUGIN=rfc2136\n"
            "KEYFERRY_ADDED=example.org. IN DS 2 13 2 BEEF\n"
            "example.org. IN DS 3 13 2 CAFE\n"
            "KEYFERRY_REMOVED=example.org. IN DS 1 13 2 ABCD\n"
            "KEYFERRY_ERROR=registrar said \"no\"\n"
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin");
}

TEST(RunHook, ArgumentsReachTheProgramAsGivenWithoutAShell) {
  // printf repeats its format for each argument, so each one comes back followed by a bar: the
  // space does not split "a b", $HOME is not expanded, and the empty last argument still yields
  // its own bar.
  const HookOutcome r =
      RunHook(Event({"/usr/bin/printf", "%s|", "a b", "$HOME", "; echo x", "*", ""}), {});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.output, "a b|$HOME|; echo x|*||");
}

// A hook that was killed has started but not exited, and its exit_status stays 0 as for a success;
// only exited and the error text tell the two apart. Standard error is captured like standard
// output, as the "exit status" case shows.
TEST(RunHook, Outcomes) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;  // of a shell script; empty: a program that does not exist
    bool started;
    bool exited;
    int exit_status;
    std::string error;
    std::string output;
  } cases[] = {
      {"success", "echo done\n", true, true, 0, "", "done"},
      {"exit status", "echo oops >&2\nexit 3\n", true, true, 3, "exit status 3", "oops"},
      {"killed by a signal", "kill -9 $$\n", true, false, 0, "killed by signal 9", ""},
      {"beyond the time limit", "echo waiting\nexec sleep 30\n", true, false, 0,
       "killed at the time limit of 200ms", "waiting"},
      {"closes its output and goes on", "exec >&- 2>&-\nexec sleep 30\n", true, false, 0,
       "killed at the time limit of 200ms", ""},
      {"the first lines only", "for i in 1 2 3 4 5 6 7; do echo line$i; done\n", true, true, 0, "",
       "line1\nline2\nline3\nline4\nline5"},
      {"the first bytes only", "head -c 3000 /dev/zero | tr '\\0' x\n", true, true, 0, "",
       std::string(1000, 'x')},
      {"standard input is empty", "read line\necho read=$?\n", true, true, 0, "", "read=1"},
      {"no such program", "", false, false, 0,
       "starting " + (dir / "missing") + ": no such file or directory", ""},
  };
  // One time limit serves all cases: the two scripts that sleep for 30 seconds run into it, the
  // others have to finish within it. The limits left unset keep their defaults, which let through
  // five of seven lines and 1000 of 3000 bytes.
  const HookLimits limits{.time_limit = 200ms};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = c.body.empty() ? dir / "missing" : Script(dir, "hook", c.body);
    const HookOutcome r = RunHook(Event({program}), limits);
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.exited, c.exited);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.output, c.output);
  }
}

// Whether the process has ended (a zombie not yet reaped counts).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // No stat file means that the process is gone and has been reaped.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may contain spaces or parentheses itself, so the
  // state is looked for after the last one. In "123 (sleep) Z 1" that is at index 10 and the state
  // at index 12.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
}

// Waits for the end of a process that is not our child, which a signal
// brings a moment after it was sent; false if it does not come.
bool WaitEnded(pid_t pid) {
  // Looks up to 2000 times, 10ms apart, so it gives up after about 20 seconds. waitpid is no help
  // here, as it takes only the caller's own children.
  for (int i = 0; i < 2000; ++i) {
    if (Ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunHook, TheKillAtTheTimeLimitReachesWhatTheHookStarted) {
  TempDir dir;
  // The background sleep keeps the output pipe open after its parent is
  // killed; the hook's process group goes as a whole.
  const std::string hook =
      Script(dir, "hook", "sleep 30 &\necho $! > " + (dir / "child") + "\nwait\n");
  // The script stays in its wait for the background sleep, so the time limit finds both processes
  // alive.
  const HookOutcome r = RunHook(Event({hook}), HookLimits{.time_limit = 200ms});
  EXPECT_EQ(r.error, "killed at the time limit of 200ms");
  // The pid was written by echo with a newline, which stoi ignores; on an empty text stoi would
  // throw, hence the assertion before it is used.
  const std::string child = ReadText(dir / "child");
  ASSERT_FALSE(child.empty());
  EXPECT_TRUE(WaitEnded(std::stoi(child))) << "pid " << child;
}

using keyferry::testing::LogCapture;

TEST(HookRunner, RunsTheHookWithTheEventAndLogsHowItEnded) {
  SecretInEnvironment secret;
  LogCapture log;
  TempDir dir;
  // Arguments and environment go to a file named after the event, so the three runs cannot
  // overwrite each other's, even if they overlap. Standard output gets just two lines. The event
  // name then decides the end: status 3 for failed, a sleep beyond the time limit for refused,
  // success otherwise.
  const std::string hook = Script(dir, "hook",
                                  "{ printf 'arg=%s\\n' \"$@\"; env; } > " + (dir / "seen") +
                                      ".$KEYFERRY_EVENT\n"
                                      "echo first\necho second\n"
                                      "[ \"$KEYFERRY_EVENT\" = failed ] && exit 3\n"
                                      "[ \"$KEYFERRY_EVENT\" = refused ] && exec sleep 30\n"
                                      "exit 0\n");
  {
    // The waits in this block see all three hooks logged while the runner still exists; the checks
    // after it read finished results only. Two failed records are expected, since a nonzero status
    // and a kill at the time limit share one message.
    HookRunner runner(HookLimits{.time_limit = 200ms});
    runner.Enqueue(Event({hook, "--to", "ops@example.org"}, "finished"));
    runner.Enqueue(Event({hook}, "failed"));
    runner.Enqueue(Event({hook}, "refused"));
    ASSERT_TRUE(log.WaitFor("msg=\"hook finished\""));
    ASSERT_TRUE(log.WaitFor("msg=\"hook failed\"", 2));
  }
  const auto lines = log.Lines();
  // Looks for a whole line anywhere in the log, as hooks that run side by side may end in another
  // order than they were queued.
  const auto has = [&lines](const std::string& want) {
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  };
  EXPECT_TRUE(
      has("level=INFO msg=\"hook finished\" group=main zone=example.org event=finished "
          "exit_status=0 output=\"first\\nsecond\""));
  EXPECT_TRUE(
      has("level=WARN msg=\"hook failed\" group=main zone=example.org event=failed "
          "exit_status=3 error=\"exit status 3\" output=\"first\\nsecond\""));
  // A killed hook has no status to give, so its record goes without the exit_status field.
  EXPECT_TRUE(
      has("level=WARN msg=\"hook failed\" group=main zone=example.org event=refused "
          "error=\"killed at the time limit of 200ms\" output=\"first\\nsecond\""));
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;

  std::stringstream seen(ReadText(dir / "seen.finished"));
  std::vector<std::string> got;
  for (std::string line; std::getline(seen, line);) {
    // What the shell adds of its own.
    if (line.starts_with("PWD=") || line.starts_with("OLDPWD=") || line.starts_with("SHLVL=") ||
        line.starts_with("_=")) {
      continue;
    }
    got.push_back(line);
  }
  // Sorting makes the check independent of the order in which the variables are printed. By byte
  // value the capital names come before arg=, and the second line of KEYFERRY_ADDED, which getline
  // has split off, comes last. KEYFERRY_ERROR is present although the event has no error.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "KEYFERRY_ADDED=example.org. IN DS 2 13 2 BEEF",
                     "KEYFERRY_ERROR=",
                     "KEYFERRY_EVENT=finished",
                     "KEYFERRY_GROUP=main",
                     "KEYFERRY_PLUGIN=rfc2136",
                     "KEYFERRY_REMOVED=example.org. IN DS 1 13 2 ABCD",
                     "KEYFERRY_ZONE=example.org",
                     "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                     "arg=--to",
                     "arg=ops@example.org",
                     "example.org. IN DS 3 13 2 CAFE",
                 }));
}

// A hook that reports its start on one FIFO and waits for a line on
// another; the test holds both open for reading and writing, so neither side
// ever waits for the other to open them.
class GatedHook {
 public:
  GatedHook() {
    for (const char* name : {"started", "release"}) {
      if (::mkfifo((dir_ / name).c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    }
    // On Linux a FIFO opened for both directions does not block at open. As the test keeps a
    // reader and a writer, bytes stay in the FIFO when a hook closes its end, and no end of file
    // shows up between two hooks. Close-on-exec keeps the descriptors out of the hooks.
    started_ = UniqueFd(::open((dir_ / "started").c_str(), O_RDWR | O_CLOEXEC));
    release_ = UniqueFd(::open((dir_ / "release").c_str(), O_RDWR | O_CLOEXEC));
    // The shell reads a pipe byte by byte up to the newline, so each line written to "release"
    // ends one hook, whichever of the waiting ones gets it.
    path_ = Script(dir_, "hook",
                   "echo \"$KEYFERRY_ZONE\" > " + (dir_ / "started") + "\nread line < " +
                       (dir_ / "release") + "\n");
  }
  const std::string& path() const { return path_; }

  // The zone of the next hook to start, or nothing within the wait.
  std::optional<std::string> NextStart(Duration wait) {
    // Reads one byte at a time, so that nothing of the next hook's line is taken when two have
    // reported.
    std::string zone;
    for (;;) {
      pollfd p{started_.get(), POLLIN, 0};
      // The caller's wait covers the first byte only; once a name has begun, each further byte
      // gets 10 seconds, so a short wait cannot cut a name in two. Rounding up keeps a wait below
      // a millisecond from becoming 0, with which poll returns at once.
      const int ms =
          zone.empty()
              ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count())
              : 10000;
      if (::poll(&p, 1, ms) != 1) return std::nullopt;
      char c;
      if (::read(started_.get(), &c, 1) != 1) return std::nullopt;
      if (c == '\n') return zone;
      zone += c;
    }
  }
  // Lets `n` waiting hooks end.
  void Release(int n) {
    // The lines stay in the FIFO until they are read, so a release may come before the hook has
    // reached its read. A failed write ends this helper and marks the test as failed, but the test
    // itself goes on.
    for (int i = 0; i < n; ++i) ASSERT_EQ(::write(release_.get(), "\n", 1), 1);
  }

 private:
  // Declared first, so the directory is there for the FIFOs and goes after their descriptors are
  // closed.
  TempDir dir_;
  UniqueFd started_;
  UniqueFd release_;
  std::string path_;
};

HookEvent ForZone(const std::string& hook, const std::string& zone) {
  HookEvent ev = Event({hook});
  ev.Zone = zone;
  return ev;
}

TEST(HookRunner, RunsAtMostItsLimitOfHooksAtOnceAndTheOthersInTurn) {
  LogCapture log;
  GatedHook hook;
  // The time limit is far above the waits of the test, so a hook held at the gate is not killed
  // for it.
  HookRunner runner(HookLimits{.max_running = 2, .time_limit = 60s});
  for (const char* zone : {"a.example", "b.example", "c.example", "d.example"}) {
    runner.Enqueue(ForZone(hook.path(), zone));
  }
  // A set, because the two hooks that run side by side may report in either order.
  std::set<std::string> started;
  for (int i = 0; i < 2; ++i) {
    auto zone = hook.NextStart(20s);
    ASSERT_TRUE(zone) << "hook " << i + 1 << " did not start";
    started.insert(*zone);
  }
  // Two run; the third starts only when one of them ends.
  EXPECT_FALSE(hook.NextStart(300ms)) << "a third hook ran at once";
  // Each line frees one of the two places, whichever hook takes it, so exactly one more can start.
  // After the fourth start two are still held, and both are let go together.
  hook.Release(1);
  auto third = hook.NextStart(20s);
  ASSERT_TRUE(third);
  started.insert(*third);
  hook.Release(1);
  auto fourth = hook.NextStart(20s);
  ASSERT_TRUE(fourth);
  started.insert(*fourth);
  hook.Release(2);
  ASSERT_TRUE(log.WaitFor("msg=\"hook finished\"", 4));
  EXPECT_EQ(started, (std::set<std::string>{"a.example", "b.example", "c.example", "d.example"}));
}

TEST(HookRunner, DropsEventsBeyondTheQueueAndThoseQueuedAtStop) {
  LogCapture log;
  GatedHook hook;
  HookRunner runner(HookLimits{.max_running = 1, .max_queued = 2, .time_limit = 60s});
  runner.Enqueue(ForZone(hook.path(), "a.example"));
  // Once the first hook reports its start it has left the queue, so both places are free for the
  // next two events. Without this wait it could still take one of them.
  ASSERT_EQ(hook.NextStart(20s), std::optional<std::string>("a.example"));
  for (const char* zone : {"b.example", "c.example", "d.example"}) {
    runner.Enqueue(ForZone(hook.path(), zone));
  }
  // The queue holds two; the third is dropped as it comes.
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"level=WARN msg=\"hook queue full, event dropped\" group=main "
                                     "zone=d.example event=finished"});
  // At stop the queued ones go at once; the running one may end.
  std::thread stopper([&runner] { runner.Stop(); });
  // Stop runs on its own thread because it waits for the hook held at the gate. Releasing that
  // hook only after both drops are logged fixes the order of the records compared below.
  ASSERT_TRUE(log.WaitFor("msg=\"hook event dropped at stop\"", 2));
  hook.Release(1);
  stopper.join();
  // An event that comes after Stop is dropped with the same message as one that was queued at the
  // time.
  runner.Enqueue(ForZone(hook.path(), "e.example"));
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "level=WARN msg=\"hook queue full, event dropped\" group=main zone=d.example "
                "event=finished",
                "level=WARN msg=\"hook event dropped at stop\" group=main zone=b.example "
                "event=finished",
                "level=WARN msg=\"hook event dropped at stop\" group=main zone=c.example "
                "event=finished",
                "level=INFO msg=\"hook finished\" group=main zone=a.example event=finished "
                "exit_status=0 output=\"\"",
                "level=WARN msg=\"hook event dropped at stop\" group=main zone=e.example "
                "event=finished",
            }));
  EXPECT_FALSE(hook.NextStart(0ms));
}

TEST(HookRunner, DrainReturnsOnceEveryQueuedHookHasRun) {
  LogCapture log;
  GatedHook hook;
  HookRunner runner(HookLimits{.max_running = 1, .time_limit = 60s});
  for (const char* zone : {"a.example", "b.example", "c.example"}) {
    runner.Enqueue(ForZone(hook.path(), zone));
  }
  std::atomic<bool> drained{false};
  // Drain blocks until the hooks are through, and this thread has to go on releasing them.
  std::thread drainer([&] {
    runner.Drain();
    drained = true;
  });
  // One at a time: the drain waits for the queued ones too, not only the
  // one running.
  for (const char* zone : {"a.example", "b.example", "c.example"}) {
    ASSERT_EQ(hook.NextStart(20s), std::optional<std::string>(zone));
    // The hook just reported is still held at the gate, so the drain cannot have returned yet, not
    // even at the last zone.
    EXPECT_FALSE(drained);
    hook.Release(1);
  }
  drainer.join();
  EXPECT_EQ(log.Count("msg=\"hook finished\""), 3u);
  // The queue is empty by now, so stopping has nothing to drop.
  runner.Stop();
  EXPECT_EQ(log.Count("dropped"), 0u);
}

}  // namespace
}  // namespace keyferry::hooks
