/*
 * Runs real etcd members as child processes and drives them by signals and through their client
 * ports. The constructor builds the command lines, spawns the members, then polls them one by one
 * until they answer. Every later step goes through pids_: a non-zero entry is a child still to be
 * reaped, and zero means there is nothing to signal. argv_ is kept so that Restart can spawn a
 * member with the same ports and data directory.
 */
#include "support/etcd_cluster.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "cluster/etcd_client.h"
#include "support/ports.h"

namespace keyferry::testing {

std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // With "/a:/b" (size 5) the entries start at 0 and 3; the last one sets end to 5, so start
  // becomes 6 and the loop ends.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> EtcdBinary() { return FindProgram("etcd"); }

EtcdCluster::EtcdCluster(int members, EtcdClusterOptions options) : options_(std::move(options)) {
  const auto binary = EtcdBinary();
  if (!binary) throw std::runtime_error("etcd is not installed");
  const std::string scheme = options_.cert_file.empty() ? "http://" : "https://";
  std::vector<std::string> peer_urls;
  std::string initial;
  // All URLs are chosen before any command line is built, because each member's --initial-cluster
  // must name every member. Two members give "m0=URL0,m1=URL1".
  for (int i = 0; i < members; ++i) {
    client_urls_.push_back(scheme + ClosedPort(SOCK_STREAM));
    peer_urls.push_back("http://" + ClosedPort(SOCK_STREAM));
    if (i > 0) initial += ",";
    initial += "m" + std::to_string(i) + "=" + peer_urls.back();
  }
  // etcd derives the cluster's identity from this token too, so a random one keeps members of two
  // test clusters apart even if a port is used again.
  const std::string token = "kf-test-" + std::to_string(std::random_device{}());
  for (int i = 0; i < members; ++i) {
    const std::string name = "m" + std::to_string(i);
    std::vector<std::string> argv = {
        *binary,
        "--name=" + name,
        "--data-dir=" + dir_.Mkdir(name),
        "--listen-client-urls=" + client_urls_[i],
        "--advertise-client-urls=" + client_urls_[i],
        "--listen-peer-urls=" + peer_urls[i],
        "--initial-advertise-peer-urls=" + peer_urls[i],
        "--initial-cluster=" + initial,
        "--initial-cluster-state=new",
        "--initial-cluster-token=" + token,
        "--heartbeat-interval=50",
        "--election-timeout=500",
        "--logger=zap",
        "--log-outputs=stderr",
    };
    if (!options_.cert_file.empty()) {
      argv.push_back("--cert-file=" + options_.cert_file);
      argv.push_back("--key-file=" + options_.key_file);
    }
    if (!options_.trusted_ca_file.empty()) {
      argv.push_back("--trusted-ca-file=" + options_.trusted_ca_file);
    }
    if (options_.client_cert_auth) argv.emplace_back("--client-cert-auth");
    argv_.push_back(std::move(argv));
    // Zero holds the slot: start can fill it by index, and stopAll skips a member that was not
    // spawned.
    pids_.push_back(0);
  }
  // The destructor does not run when a constructor throws, so children already started have to be
  // stopped here.
  try {
    // Spawning and waiting are separate loops because a member of three cannot elect a leader
    // alone. Waiting for m0 before m1 is started would run into the time limit.
    for (int i = 0; i < members; ++i) start(i);
    for (int i = 0; i < members; ++i) waitReady(i);
  } catch (...) {
    stopAll();
    throw;
  }
}

// Expects the member's slot in pids_ to be zero. A pid still there would be overwritten and its
// process no longer reaped, which is why Restart calls Kill first.
void EtcdCluster::start(int member) {
  const std::vector<std::string>& argv = argv_.at(member);
  std::vector<char*> args;
  // The pointers refer to the strings in argv_, which must stay unchanged until posix_spawn
  // returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = dir_ / ("m" + std::to_string(member) + ".out");
  // Appending keeps the output from before a Restart in the same file.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Actions run in the order they were added, so descriptor 1 is already the file when 2 is made a
  // copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start etcd");
  pids_.at(member) = pid;
}

void EtcdCluster::Restart(int member) {
  Kill(member);
  start(member);
  waitReady(member);
}

ProcessResult EtcdCluster::Etcdctl(int member, const std::vector<std::string>& args) const {
  const auto binary = FindProgram("etcdctl");
  if (!binary) throw std::runtime_error("etcdctl is not installed");
  std::vector<std::string> argv = {*binary, "--endpoints=" + client_urls_.at(member),
                                   "--dial-timeout=2s", "--command-timeout=5s"};
  // These are the same client files that the readiness and leader probes use.
  if (!options_.client.ca_file.empty()) argv.push_back("--cacert=" + options_.client.ca_file);
  if (!options_.client.cert_file.empty()) argv.push_back("--cert=" + options_.client.cert_file);
  if (!options_.client.key_file.empty()) argv.push_back("--key=" + options_.client.key_file);
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, {"ETCDCTL_API=3"});
}

EtcdCluster::~EtcdCluster() { stopAll(); }

// Reaps each child before returning, so when the destructor calls this the members are gone before
// dir_ is destroyed.
void EtcdCluster::stopAll() {
  for (pid_t& pid : pids_) {
    if (pid == 0) continue;
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = 0;
  }
}

void EtcdCluster::waitReady(int member) {
  cluster::EtcdClient client({client_urls_.at(member)}, options_.client);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG returns zero while the child runs. A member that exits early is reported at once
    // instead of after 15 seconds, and its slot is cleared because this call has reaped it.
    if (::waitpid(pids_.at(member), &status, WNOHANG) == pids_.at(member)) {
      pids_.at(member) = 0;
      throw std::runtime_error("etcd member " + std::to_string(member) + " exited at start");
    }
    // The short limit for each attempt brings the loop back to the exit check above.
    const auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(500));
    if (client.Range(ctx, "kf-ready")) return;
    // An external process: nothing to wait on but its port.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("etcd member " + std::to_string(member) + " did not answer");
}

int EtcdCluster::Leader() {
  std::vector<uint64_t> ids;
  uint64_t leader = 0;
  for (size_t i = 0; i < client_urls_.size(); ++i) {
    cluster::EtcdClient client({client_urls_[i]}, options_.client);
    auto st = client.Member(Context::WithTimeout(Context::Background(), std::chrono::seconds(2)));
    // A member that does not answer still takes a slot, so an index in ids stays a member number.
    // With ids 7, 0, 9 and leader 9 the result is 2.
    ids.push_back(st ? st->member_id : 0);
    if (st && st->leader != 0) leader = st->leader;
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    if (leader != 0 && ids[i] == leader) return static_cast<int>(i);
  }
  return -1;
}

// Does nothing for a member already killed. The reference lets the last line clear the slot
// itself.
void EtcdCluster::Kill(int member) {
  pid_t& pid = pids_.at(member);
  if (pid == 0) return;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid = 0;
}

void EtcdCluster::Pause(int member) {
  const pid_t pid = pids_.at(member);
  if (pid == 0) return;
  ::kill(pid, SIGSTOP);
  // The signal is sent, not yet acted on: the member could still take a
  // request. Its stop is reported to the parent.
  int status = 0;
  // Without WUNTRACED this would wait for the child to end, and a stopped child does not.
  while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
}

void EtcdCluster::Resume(int member) {
  if (pids_.at(member) != 0) ::kill(pids_.at(member), SIGCONT);
}

}  // namespace keyferry::testing
