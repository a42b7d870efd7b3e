// keyferry-bench-watch: runs the daemon, reads its log lines as they come and
// measures one start and one check pass of N zones:
//
//   startup     from just before the process is started to "daemon started";
//   pass        until N zones have logged "zone is aligned, no changes needed",
//               from the start and from the first "checking zone alignment";
//   memory      peak (VmHWM) and current (VmRSS) resident size after the pass,
//               and the current size again once every runner sleeps;
//   threads and open descriptors after the pass;
//   idle CPU    CPU time of the whole process over a window in which every
//               runner sleeps (after N "sleeping" records);
//   reload      with --reload, after the idle window: from SIGHUP to the next
//               "daemon started" (the same configuration, loaded again);
//               with --skip-initial-jitter the reloaded run checks every
//               zone again, and the measurement waits for that second pass
//               and for every zone to sleep again;
//   stop        from SIGTERM to the process's exit.
//
// Besides the daemon's own CPU time, the busy time of the whole machine
// (/proc/stat) until the end of the pass shows what the pass cost with the
// responder, this watcher and the kernel's network work; it is counted in
// ticks of 10 ms and includes whatever else the machine ran meanwhile. This
// watcher's own CPU time and, with --responder-pid, the responder's take
// their shares out of it.
//
// The kernel stacks of the daemon's threads are not part of its resident
// size; the growth of the system's KernelStack (/proc/meminfo) between the
// start and the end of the pass shows them (other processes may add to it).
//
// --cpu-probe times a fixed loop on each processor instead: on a virtual
// machine the processors need not be equally fast (on the one these figures
// come from, one of the two took more than twice as long for the same
// memory-bound loop), and the probe shows it around a measurement.
//
// With --startup-only the measurement ends at "daemon started" (for a daemon
// whose zones wait their initial jitter), or with --reload at the next one.
//
// Threads are also sampled every 100 ms while the daemon runs: the highest
// count is printed as threads_max.
//
// Lines are read in batches: once the reader has caught up it waits 2 ms
// before it reads again, so a time taken from a line is late by at most
// that (plus scheduling), and the reader does not wake for every line the
// daemon writes.
//
// Prints one key=value line per figure on standard output. Any error record
// of the daemon, an early exit or the time limit ends the measurement with
// "error=..." and exit status 2: no figure is printed for what was not
// measured.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace keyferry::bench {
namespace {

using Clock = std::chrono::steady_clock;

// How long the reader lets the daemon's lines gather once it has read all
// there was: every time measured from a line is late by up to this much.
constexpr auto kBatchWait = std::chrono::milliseconds(2);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Options {
  size_t zones = 0;
  double idle_seconds = 60;
  double settle_seconds = 2;
  double timeout_seconds = 600;
  bool startup_only = false;
  bool reload = false;
  pid_t responder_pid = 0;
  std::string log_path;
  std::vector<std::string> command;
};

// Figures of /proc/PID/status, in KiB where they are sizes.
struct ProcStatus {
  long vm_hwm = -1, vm_rss = -1, vm_size = -1, threads = -1;
};

ProcStatus ReadStatus(pid_t pid) {
  ProcStatus s;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  auto field = [&](std::string_view name, long& out) {
    if (line.rfind(name, 0) == 0) out = std::strtol(line.c_str() + name.size(), nullptr, 10);
  };
  while (std::getline(in, line)) {
    field("VmHWM:", s.vm_hwm);
    field("VmRSS:", s.vm_rss);
    field("VmSize:", s.vm_size);
    field("Threads:", s.threads);
  }
  return s;
}

// KernelStack of /proc/meminfo in KiB.
long KernelStackKiB() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("KernelStack:", 0) == 0) return std::strtol(line.c_str() + 12, nullptr, 10);
  }
  return -1;
}

// CPU time that the whole machine spent busy so far (every process and the
// kernel), in seconds, from the first line of /proc/stat.
std::optional<double> MachineBusyCPU() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  long long user, nice, system, idle, iowait, irq, softirq, steal;
  if (!(in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal)) {
    return std::nullopt;
  }
  return static_cast<double>(user + nice + system + irq + softirq + steal) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time of another process (utime and stime of /proc/PID/stat, in ticks
// of 10 ms), in seconds.
std::optional<double> OtherProcessCPU(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name may hold spaces: the fields after it follow its ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  long long utime = 0, stime = 0;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state ... cmajflt
  if (!(fields >> utime >> stime)) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// This process's own CPU time so far, in seconds.
double SelfCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

long CountFds(pid_t pid) {
  DIR* d = opendir(fmt::format("/proc/{}/fd", pid).c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// CPU time of every thread of the process so far, in seconds.
std::optional<double> ProcessCPU(pid_t pid) {
  clockid_t clk;
  if (clock_getcpuclockid(pid, &clk) != 0) return std::nullopt;
  timespec ts{};
  if (clock_gettime(clk, &ts) != 0) return std::nullopt;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Watch {
 public:
  explicit Watch(Options o) : o_(std::move(o)) {}

  int Run();

 private:
  // Reads what the daemon wrote until pred holds, the deadline passes or the
  // daemon fails. False (with error_ set) unless pred came true.
  template <class Pred>
  bool ReadUntil(Pred pred, Clock::time_point deadline);
  void Consume(std::string_view chunk);
  void OnLine(std::string_view line);
  bool Fail(std::string what) {
    if (error_.empty()) error_ = std::move(what);
    return false;
  }
  void Stop();
  // SIGHUP, then the next "daemon started": true once it is there.
  bool Reload(Clock::time_point deadline);
  void Sample();

  Options o_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::FILE* log_ = nullptr;
  std::string partial_;
  std::string error_;
  bool exited_ = false;
  int exit_status_ = -1;
  Clock::time_point start_;
  std::optional<Clock::time_point> started_, first_zone_, first_check_, pass_done_,
      reload_pass_done_;
  size_t aligned_ = 0, sleeping_ = 0, lines_ = 0, started_count_ = 0;
  // Set once SIGTERM is sent: a step cut short by the stop logs its error,
  // which is the stop's business, not a failure of the measurement. The
  // same holds from a SIGHUP to the next "daemon started".
  bool stopping_ = false;
  bool reloading_ = false;
  size_t stop_error_lines_ = 0, reload_error_lines_ = 0;
  long threads_max_ = -1;
  Clock::time_point last_sample_{};
};

void Watch::OnLine(std::string_view line) {
  ++lines_;
  const auto now = Clock::now();
  if (!first_zone_ && line.find(" zone=") != std::string_view::npos) first_zone_ = now;
  if (line.find(" msg=\"zone is aligned, no changes needed\"") != std::string_view::npos) {
    ++aligned_;
    if (aligned_ == o_.zones) pass_done_ = now;
    if (aligned_ == 2 * o_.zones) reload_pass_done_ = now;
  } else if (line.find(" msg=sleeping ") != std::string_view::npos) {
    ++sleeping_;
  } else if (line.find(" msg=\"checking zone alignment\"") != std::string_view::npos) {
    if (!first_check_) first_check_ = now;
  } else if (line.find(" msg=\"daemon started\"") != std::string_view::npos) {
    if (++started_count_ == 1) started_ = now;
    reloading_ = false;
  }
  if (line.rfind("level=ERROR", 0) == 0 || line.rfind("level=WARN", 0) == 0) {
    if (stopping_) {
      ++stop_error_lines_;
      return;
    }
    if (reloading_) {
      ++reload_error_lines_;
      return;
    }
    const bool dns = line.find("failed to fetch zone keys") != std::string_view::npos ||
                     line.find("failed to query DS records") != std::string_view::npos;
    Fail(fmt::format("{}: {}", dns ? "the daemon cannot reach the responder" : "the daemon logged",
                     line));
  }
}

void Watch::Consume(std::string_view chunk) {
  if (log_) std::fwrite(chunk.data(), 1, chunk.size(), log_);
  partial_.append(chunk);
  size_t begin = 0;
  for (size_t nl; (nl = partial_.find('\n', begin)) != std::string::npos; begin = nl + 1) {
    OnLine(std::string_view(partial_).substr(begin, nl - begin));
  }
  partial_.erase(0, begin);
}

void Watch::Sample() {
  const auto now = Clock::now();
  if (exited_ || now - last_sample_ < std::chrono::milliseconds(100)) return;
  last_sample_ = now;
  threads_max_ = std::max(threads_max_, ReadStatus(pid_).threads);
}

template <class Pred>
bool Watch::ReadUntil(Pred pred, Clock::time_point deadline) {
  static char buf[1 << 18];
  while (!pred()) {
    if (!error_.empty()) return false;
    Sample();
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (exited_) return Fail(fmt::format("the daemon ended early (status {})", exit_status_));
    const int wait_ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1);
    pollfd p{fd_, POLLIN, 0};
    const int rc = poll(&p, 1, std::min(wait_ms, 100));
    if (rc < 0 && errno != EINTR) return Fail(fmt::format("poll: {}", std::strerror(errno)));
    if (rc > 0) {
      const ssize_t n = read(fd_, buf, sizeof(buf));
      if (n > 0) {
        Consume(std::string_view(buf, static_cast<size_t>(n)));
        // Caught up with the daemon: its next lines gather in the pipe for
        // a moment instead of waking this reader (and costing the daemon a
        // wake-up in its write) line by line.
        if (static_cast<size_t>(n) < sizeof(buf) && !pred()) {
          std::this_thread::sleep_for(kBatchWait);
        }
        continue;
      }
    }
    int status = 0;
    if (!exited_ && waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Whatever it wrote last is still in the pipe.
      for (ssize_t n; (n = read(fd_, buf, sizeof(buf))) > 0;) {
        Consume(std::string_view(buf, static_cast<size_t>(n)));
      }
    }
  }
  return error_.empty();
}

bool Watch::Reload(Clock::time_point deadline) {
  const size_t before = started_count_;
  reloading_ = true;
  kill(pid_, SIGHUP);
  const auto sent = Clock::now();
  if (!ReadUntil([&] { return started_count_ > before; }, deadline)) return false;
  fmt::print("reload_seconds={:.6f}\nreload_error_lines={}\n", Seconds(Clock::now() - sent),
             reload_error_lines_);
  return true;
}

void Watch::Stop() {
  if (pid_ <= 0 || exited_) return;
  threads_max_ = std::max(threads_max_, ReadStatus(pid_).threads);
  fmt::print("threads_max={}\n", threads_max_);
  stopping_ = true;
  kill(pid_, SIGTERM);
  const auto sent = Clock::now();
  ReadUntil([&] { return exited_; }, sent + std::chrono::seconds(60));
  if (exited_) {
    fmt::print("stop_seconds={:.6f}\nexit_status={}\nstop_error_lines={}\n",
               Seconds(Clock::now() - sent), exit_status_, stop_error_lines_);
  } else {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    exited_ = true;
  }
}

int Watch::Run() {
  if (!o_.log_path.empty()) {
    log_ = std::fopen(o_.log_path.c_str(), "w");
    if (log_ == nullptr) {
      fmt::print("error=cannot write {}: {}\n", o_.log_path, std::strerror(errno));
      return 2;
    }
    std::setvbuf(log_, nullptr, _IOFBF, 1 << 20);
  }
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    fmt::print("error=pipe: {}\n", std::strerror(errno));
    return 2;
  }
  // A roomy pipe: the daemon's logger must not wait for this reader.
  fcntl(p[0], F_SETPIPE_SZ, 1 << 20);
  std::vector<char*> argv;
  for (auto& a : o_.command) argv.push_back(a.data());
  argv.push_back(nullptr);

  const long kernel_stack_before = KernelStackKiB();
  const auto machine_before = MachineBusyCPU();
  const double self_before = SelfCPU();
  std::optional<double> responder_before;
  if (o_.responder_pid > 0) responder_before = OtherProcessCPU(o_.responder_pid);
  start_ = Clock::now();
  pid_ = fork();
  if (pid_ < 0) {
    fmt::print("error=fork: {}\n", std::strerror(errno));
    return 2;
  }
  if (pid_ == 0) {
    dup2(p[1], STDOUT_FILENO);
    dup2(p[1], STDERR_FILENO);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "level=ERROR msg=\"cannot run %s: %s\"\n", argv[0], std::strerror(errno));
    _exit(127);
  }
  close(p[1]);
  fd_ = p[0];
  fcntl(fd_, F_SETFL, O_NONBLOCK);
  const auto deadline = start_ + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(o_.timeout_seconds));
  fmt::print("zones={}\npid={}\n", o_.zones, pid_);

  bool ok = ReadUntil([&] { return started_.has_value(); }, deadline);
  if (ok) {
    fmt::print("startup_seconds={:.6f}\n", Seconds(*started_ - start_));
    // The configuration is loaded and the plugins are set up when the
    // first zone logs its initial wait; then the zones go to the loops.
    if (first_zone_ && *first_zone_ <= *started_) {
      fmt::print("startup_to_first_zone_seconds={:.6f}\n", Seconds(*first_zone_ - start_));
    }
  }
  if (ok && o_.startup_only) {
    const ProcStatus st = ReadStatus(pid_);
    fmt::print("vm_rss_started_kib={}\nthreads_started={}\nkernel_stack_growth_kib={}\n", st.vm_rss,
               st.threads, KernelStackKiB() - kernel_stack_before);
    if (o_.reload) {
      ok = Reload(deadline);
      const ProcStatus after = ReadStatus(pid_);
      if (ok) {
        fmt::print("vm_rss_reloaded_kib={}\nvm_hwm_reloaded_kib={}\n", after.vm_rss, after.vm_hwm);
      }
    }
  }
  const bool start_measured = ok && o_.startup_only;
  ok = ok && !o_.startup_only && ReadUntil([&] { return pass_done_.has_value(); }, deadline);
  if (ok) {
    // Sampled at once, while the runners log "sleeping" and go to sleep.
    const auto cpu = ProcessCPU(pid_);
    const auto machine = MachineBusyCPU();
    const ProcStatus st = ReadStatus(pid_);
    const long fds = CountFds(pid_);
    fmt::print("pass_seconds={:.6f}\n", Seconds(*pass_done_ - start_));
    fmt::print("pass_from_first_check_seconds={:.6f}\n", Seconds(*pass_done_ - *first_check_));
    fmt::print("started_to_pass_end_seconds={:.6f}\n", Seconds(*pass_done_ - *started_));
    if (cpu) fmt::print("cpu_seconds_to_pass_end={:.6f}\n", *cpu);
    fmt::print("watcher_cpu_seconds_to_pass_end={:.3f}\n", SelfCPU() - self_before);
    if (responder_before) {
      if (const auto r = OtherProcessCPU(o_.responder_pid)) {
        fmt::print("responder_cpu_seconds_to_pass_end={:.2f}\n", *r - *responder_before);
      }
    }
    if (machine && machine_before) {
      fmt::print("machine_busy_cpu_seconds_to_pass_end={:.2f}\n", *machine - *machine_before);
    }
    fmt::print("vm_hwm_kib={}\nvm_rss_after_pass_kib={}\nvm_size_kib={}\nthreads={}\nopen_fds={}\n",
               st.vm_hwm, st.vm_rss, st.vm_size, st.threads, fds);
    fmt::print("kernel_stack_growth_kib={}\n", KernelStackKiB() - kernel_stack_before);
  }
  ok = ok && ReadUntil([&] { return sleeping_ >= o_.zones; }, deadline);
  if (ok && o_.idle_seconds > 0) {
    const auto settle_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(o_.settle_seconds));
    ReadUntil([] { return false; }, settle_end);
    ok = error_.empty();
    if (ok) {
      const ProcStatus st = ReadStatus(pid_);
      fmt::print("vm_rss_steady_kib={}\nvm_hwm_steady_kib={}\n", st.vm_rss, st.vm_hwm);
      const size_t lines_before = lines_;
      const auto cpu0 = ProcessCPU(pid_);
      const auto t0 = Clock::now();
      const auto idle_end = t0 + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(o_.idle_seconds));
      ReadUntil([] { return false; }, idle_end);
      ok = error_.empty();
      const auto cpu1 = ProcessCPU(pid_);
      const double window = Seconds(Clock::now() - t0);
      if (ok && cpu0 && cpu1) {
        fmt::print(
            "idle_window_seconds={:.3f}\nidle_cpu_seconds={:.6f}\nidle_cpu_percent_of_core={:.5f}"
            "\n",
            window, *cpu1 - *cpu0, 100.0 * (*cpu1 - *cpu0) / window);
        fmt::print("idle_log_lines={}\n", lines_ - lines_before);
      } else if (ok) {
        ok = Fail("cannot read the daemon's CPU clock");
      }
    }
  }
  if (ok && o_.reload) {
    // The reloaded run checks every zone once more; the stop comes once
    // they all sleep again.
    const auto sent = Clock::now();
    ok = Reload(deadline) && ReadUntil([&] { return reload_pass_done_.has_value(); }, deadline);
    if (ok) fmt::print("reload_pass_seconds={:.6f}\n", Seconds(*reload_pass_done_ - sent));
    ok = ok && ReadUntil([&] { return sleeping_ >= 2 * o_.zones; }, deadline);
    if (ok) {
      ReadUntil([] { return false; },
                Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(o_.settle_seconds)));
      ok = error_.empty();
    }
    if (ok) {
      const ProcStatus st = ReadStatus(pid_);
      fmt::print(
          "vm_hwm_reloaded_kib={}\nvm_rss_reloaded_kib={}\nthreads_reloaded={}\n"
          "open_fds_reloaded={}\n",
          st.vm_hwm, st.vm_rss, st.threads, CountFds(pid_));
    }
  }
  if (!ok && error_.empty() && !start_measured) {
    Fail(fmt::format("time limit of {}s reached (started {}, aligned {} of {}, sleeping {})",
                     o_.timeout_seconds, started_count_, aligned_, o_.zones, sleeping_));
  }
  Stop();
  if (log_) std::fclose(log_);
  if (!error_.empty()) {
    fmt::print("error={}\n", error_);
    return 2;
  }
  return 0;
}

// On each processor in turn: the fastest of three rounds of 100 million
// additions through a variable in memory (a store and a load each). Prints
// cpu_probe_ms_cpuN per processor.
void CPUProbe() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof(allowed), &allowed);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) continue;
    double best = 0;
    for (int round = 0; round < 3; ++round) {
      const auto t0 = Clock::now();
      volatile uint64_t sink = 0;
      for (uint64_t i = 0; i < 100'000'000; ++i) sink = sink + i;
      const double ms = Seconds(Clock::now() - t0) * 1000;
      if (round == 0 || ms < best) best = ms;
    }
    fmt::print("cpu_probe_ms_cpu{}={:.0f}\n", cpu, best);
  }
  sched_setaffinity(0, sizeof(allowed), &allowed);
}

}  // namespace
}  // namespace keyferry::bench

int main(int argc, char** argv) {
  using keyferry::bench::Options;
  CLI::App app{"Runs the daemon and measures its start, one check pass, memory and idle cost"};
  Options o;
  bool cpu_probe = false;
  app.add_flag("--cpu-probe", cpu_probe, "time a fixed loop and exit");
  app.add_option("--zones", o.zones, "zones of the configuration");
  app.add_option("--idle-seconds", o.idle_seconds, "length of the idle window (0: none)")
      ->capture_default_str();
  app.add_option("--settle-seconds", o.settle_seconds,
                 "wait after the last runner went to sleep before the idle window")
      ->capture_default_str();
  app.add_option("--timeout", o.timeout_seconds, "give up after this many seconds")
      ->capture_default_str();
  app.add_option("--log", o.log_path, "copy the daemon's output to this file");
  app.add_flag("--startup-only", o.startup_only, "stop measuring at \"daemon started\"");
  app.add_flag("--reload", o.reload,
               "measure a reload (SIGHUP to the next \"daemon started\") before the stop");
  app.add_option("--responder-pid", o.responder_pid,
                 "also report this process's CPU time to the end of the pass");
  app.add_option("command", o.command, "the daemon's command line (after --)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (cpu_probe) {
    keyferry::bench::CPUProbe();
    return 0;
  }
  if (o.zones == 0 || o.command.empty()) {
    fmt::print(stderr,
               "keyferry-bench-watch: --zones and the daemon's command line are required\n");
    return 2;
  }
  return keyferry::bench::Watch(std::move(o)).Run();
}
