// A real etcd cluster of one or three members for integration tests: each
// member on free loopback ports with a fresh data directory, stopped by its
// pid when the cluster is destroyed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "cluster/etcd_client.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace keyferry::testing {

// The program on PATH, if any.
std::optional<std::string> FindProgram(const std::string& name);
// The etcd binary on PATH, if any.
std::optional<std::string> EtcdBinary();

struct EtcdClusterOptions {
  // PEM files of the members' client side: with a certificate the members
  // serve https, and with client_cert_auth they ask for a client certificate
  // signed by trusted_ca_file.
  std::string cert_file;
  std::string key_file;
  std::string trusted_ca_file;
  bool client_cert_auth = false;
  // What the cluster's own probes (readiness, leader) use.
  cluster::EtcdClientOptions client;
};

class EtcdCluster {
 public:
  // Starts the members and waits until every one answers a linearizable
  // read (a leader is elected); throws when they do not within 15 s.
  explicit EtcdCluster(int members, EtcdClusterOptions options = {});
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // "http://127.0.0.1:port" (https with a certificate) of each member, in
  // member order.
  const std::vector<std::string>& endpoints() const { return client_urls_; }

  // The member that leads, as the first member that answers sees it; -1
  // when none answers or names one.
  int Leader();

  void Kill(int member);    // SIGKILL, and reaps it
  void Pause(int member);   // SIGSTOP, and waits until it stopped
  void Resume(int member);  // SIGCONT
  // Starts a killed member again on its ports and data directory, and waits
  // until it answers.
  void Restart(int member);

  // Runs etcdctl (API 3) with the arguments against the member, e.g.
  // {"user", "add", "root:pw"}.
  ProcessResult Etcdctl(int member, const std::vector<std::string>& args) const;

 private:
  void start(int member);
  void waitReady(int member);
  void stopAll();

  EtcdClusterOptions options_;
  TempDir dir_;
  std::vector<std::string> client_urls_;
  std::vector<std::vector<std::string>> argv_;  // each member's command line
  std::vector<pid_t> pids_;                     // 0 once killed
};

}  // namespace keyferry::testing
