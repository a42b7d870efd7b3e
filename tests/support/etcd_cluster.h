// A real etcd cluster of one or three members for integration tests: each
// member on free loopback ports with a fresh data directory, stopped by its
// pid when the cluster is destroyed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace keyferry::testing {

// The etcd binary on PATH, if any.
std::optional<std::string> EtcdBinary();

class EtcdCluster {
 public:
  // Starts the members and waits until every one answers a linearizable
  // read (a leader is elected); throws when they do not within 15 s.
  explicit EtcdCluster(int members);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // "http://127.0.0.1:port" of each member, in member order.
  const std::vector<std::string>& endpoints() const { return client_urls_; }

  // The member that leads, as the first member that answers sees it; -1
  // when none answers or names one.
  int Leader();

  void Kill(int member);    // SIGKILL, and reaps it
  void Pause(int member);   // SIGSTOP
  void Resume(int member);  // SIGCONT

 private:
  void waitReady(int member);
  void stopAll();

  TempDir dir_;
  std::vector<std::string> client_urls_;
  std::vector<pid_t> pids_;  // 0 once killed
};

}  // namespace keyferry::testing
