// Runs the keyferry daemon (or any long-running program) as a child process
// and follows its output while it runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace keyferry::testing {

class Daemon {
 public:
  // Starts argv[0] with the arguments and exactly the given environment.
  Daemon(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The child starts with no signal blocked, whatever this process blocks.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      throw std::runtime_error("posix_spawn failed");
    }
    reader_ = std::thread([this, o = out_pipe[0], e = err_pipe[0]] { Read(o, e); });
  }

  ~Daemon() {
    if (!exit_code_ && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }

  // Waits until the output holds needle at or after offset `from`; returns
  // the position just after it, or nothing on timeout.
  std::optional<size_t> WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout,
                                      size_t from = 0) {
    std::unique_lock lock(mu_);
    std::optional<size_t> pos;
    cv_.wait_for(lock, timeout, [&] {
      const size_t p = out_.find(needle, from);
      if (p != std::string::npos) pos = p + needle.size();
      return pos.has_value() || closed_;
    });
    if (!pos) {
      const size_t p = out_.find(needle, from);
      if (p != std::string::npos) pos = p + needle.size();
    }
    return pos;
  }

  // Counts the occurrences of needle in the output so far.
  int Count(const std::string& needle) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (size_t p = out_.find(needle); p != std::string::npos; p = out_.find(needle, p + 1)) ++n;
    return n;
  }

  // Waits until the process blocks SIGTERM, so that a signal sent from then
  // on is taken by the daemon rather than killing it.
  bool WaitSignalsBlocked(std::chrono::milliseconds timeout) {
    // A thread waiting in sigwait shows the awaited signals as unblocked, so
    // any thread of the process that blocks SIGTERM will do.
    const auto end = std::chrono::steady_clock::now() + timeout;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream status(t.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
          if (line.rfind("SigBlk:", 0) == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            if (mask & (1ULL << (SIGTERM - 1))) return true;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or nothing when the process did not end in time (or
  // ended by a signal).
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (reaped_) return exit_code_;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        reaped_ = true;
        if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
        if (reader_.joinable()) reader_.join();
        return exit_code_;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string Out() {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  void Read(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[8192];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          std::lock_guard lock(mu_);
          (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        } else {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool closed_ = false;
  bool reaped_ = false;
  std::optional<int> exit_code_;
};

}  // namespace keyferry::testing
