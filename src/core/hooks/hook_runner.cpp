#include "core/hooks/hook_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "base/sys.h"
#include "logging/logging.h"

namespace keyferry::hooks {

std::vector<std::string> HookEnvironment(const HookEvent& ev) {
  return {
      "KEYFERRY_EVENT=" + ev.Event, "KEYFERRY_ZONE=" + ev.Zone,
      "KEYFERRY_GROUP=" + ev.Group, "KEYFERRY_PLUGIN=" + ev.Plugin,
      "KEYFERRY_ADDED=" + ev.Added, "KEYFERRY_REMOVED=" + ev.Removed,
      "KEYFERRY_ERROR=" + ev.Error, std::string("PATH=") + kHookPath,
  };
}

namespace {

// The start of a hook's output: at most so many bytes, cut to so many lines
// when it is logged. The rest is read and thrown away, so that a talkative
// hook never blocks on a full pipe.
class OutputHead {
 public:
  explicit OutputHead(const HookLimits& limits) : limits_(limits) {}

  // Reads what the pipe holds now; false at its end (or on an error).
  bool Drain(int fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        const size_t keep = std::min(static_cast<size_t>(n), limits_.output_bytes - head_.size());
        head_.append(buf, keep);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  std::string Text() const {
    std::string out;
    size_t lines = 0;
    for (size_t start = 0; start < head_.size() && lines < limits_.output_lines; ++lines) {
      size_t end = head_.find('\n', start);
      if (end == std::string::npos) end = head_.size();
      if (lines > 0) out += '\n';
      out.append(head_, start, end - start);
      start = end + 1;
    }
    return out;
  }

 private:
  const HookLimits& limits_;
  std::string head_;
};

// The spawn's file actions and attributes, released on every way out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

void reap(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

HookOutcome RunHook(const HookEvent& ev, const HookLimits& limits) {
  HookOutcome out;
  if (ev.Command.empty()) {
    out.error = "no program to run";
    return out;
  }
  const std::string& program = ev.Command.front();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.error = "pipe: " + ErrnoText(errno);
    return out;
  }
  UniqueFd rd(fds[0]);
  UniqueFd wr(fds[1]);
  pid_t pid = -1;
  {
    SpawnSetup s;
    posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&s.actions, wr.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&s.actions, wr.get(), STDERR_FILENO);
    // Sockets the event loops opened may lack close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1);
    // The daemon blocks its signals in every thread, and a mask survives
    // exec: the hook starts with none blocked and every handler at default.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&s.attr, &none);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    // A group of its own, so that the kill at the time limit reaches what
    // the hook started too.
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (const auto& a : ev.Command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = HookEnvironment(ev);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
    if (rc != 0) {
      out.error = fmt::format("starting {}: {}", program, ErrnoText(rc));
      return out;
    }
  }
  out.started = true;
  wr = UniqueFd();  // the hook holds the only writing end now
  ::fcntl(rd.get(), F_SETFL, ::fcntl(rd.get(), F_GETFL) | O_NONBLOCK);
  // Readable once the hook has ended; without it (an old kernel) the wait
  // polls.
  const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  OutputHead head(limits);
  bool pipe_open = true;
  bool reaped = false;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  while (!reaped) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) break;
    int wait_ms = static_cast<int>(
        std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), INT_MAX));
    if (exited.get() < 0) wait_ms = std::min(wait_ms, 20);
    pollfd p[2];
    nfds_t n = 0;
    if (pipe_open) p[n++] = {rd.get(), POLLIN, 0};
    const nfds_t exit_slot = n;
    if (exited.get() >= 0) p[n++] = {exited.get(), POLLIN, 0};
    if (::poll(p, n, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;  // treated as the time limit: the hook is killed
    }
    if (pipe_open && p[0].revents != 0) pipe_open = head.Drain(rd.get());
    if (exited.get() < 0 || p[exit_slot].revents != 0) {
      reaped = ::waitpid(pid, &status, WNOHANG) == pid;
    }
  }
  if (!reaped) {
    // The group first: its leader is not reaped yet, so its id is still ours.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap(pid, status);
    out.error = fmt::format("killed at the time limit of {}", FormatDuration(limits.time_limit));
  } else if (WIFEXITED(status)) {
    out.exited = true;
    out.exit_status = WEXITSTATUS(status);
    if (out.exit_status != 0) out.error = waitStatusText(status);
  } else {
    out.error = waitStatusText(status);
  }
  // What is left in the pipe; a process the hook left behind may still
  // hold it open, so nothing waits for its end.
  if (pipe_open) head.Drain(rd.get());
  out.output = head.Text();
  return out;
}

HookRunner::HookRunner(HookLimits limits) : limits_(limits) {}

void HookRunner::logDropped(const HookEvent& ev, const char* why) const {
  logging::ZoneLogger(ev.Group, ev.Zone).Warn(why, {{"event", ev.Event}});
}

void HookRunner::Enqueue(HookEvent ev) {
  const char* dropped = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      dropped = "hook event dropped at stop";
    } else if (queue_.size() >= limits_.max_queued) {
      dropped = "hook queue full, event dropped";
    } else {
      queue_.push_back(std::move(ev));
      // A thread that is idle but not yet awake counts for one event only.
      if (queue_.size() > idle_ && threads_.size() < limits_.max_running) {
        threads_.emplace_back([this] { work(); });
      }
      cv_.notify_one();
      return;
    }
  }
  logDropped(ev, dropped);
}

void HookRunner::Drain() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [this] { return stopping_ || (queue_.empty() && idle_ == threads_.size()); });
}

void HookRunner::Stop() {
  std::deque<HookEvent> dropped;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (const auto& ev : dropped) logDropped(ev, "hook event dropped at stop");
  for (auto& t : threads) t.join();
}

void HookRunner::work() {
  for (;;) {
    HookEvent ev;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      idle_cv_.notify_all();
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping
      ev = std::move(queue_.front());
      queue_.pop_front();
    }
    const HookOutcome r = RunHook(ev, limits_);
    const auto log = logging::ZoneLogger(ev.Group, ev.Zone);
    if (r.exited && r.exit_status == 0) {
      log.Info("hook finished", {{"event", ev.Event}, {"exit_status", 0}, {"output", r.output}});
    } else if (r.exited) {
      log.Warn("hook failed", {{"event", ev.Event},
                               {"exit_status", r.exit_status},
                               {"error", r.error},
                               {"output", r.output}});
    } else {
      log.Warn("hook failed", {{"event", ev.Event}, {"error", r.error}, {"output", r.output}});
    }
  }
}

}  // namespace keyferry::hooks
