// The status and metrics endpoint: a small HTTP/1.1 server on an event loop
// and a thread of its own, never on the event loops of the zones. GET, and
// POST for the status page's login form only:
//   /                     the status page, or its login form (status_page.h)
//   /metrics              the Prometheus text exposition
//   /zones?after=&limit=  a page of zones in name order, as JSON; filtered
//                         by state=, group= and name= (a part of it)
//   /zones/NAME           one zone
//   /healthz              "ok" while the run is healthy, 503 otherwise
// With a token, every request must carry "Authorization: Bearer TOKEN" or
// the login form's session cookie.
//
// Whatever clients do, it keeps answering: a bounded number of connections
// (a new one beyond them takes the place of the oldest idle one), a request
// head whole within a short deadline of its first byte and within a bounded
// size, idle connections closed after a short time, answers written within
// a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "core/observe/registry.h"

namespace keyferry::observe {

inline constexpr size_t kDefaultPageSize = 1000;
inline constexpr size_t kMaxPageSize = 10000;

// What one client may hold of the server; tests shorten them.
struct ServerLimits {
  // Open connections; beyond them a new one closes the oldest idle one (or,
  // with none idle, the one whose head began first), or is closed itself
  // when every connection is being answered.
  size_t max_connections = 64;
  // The request line and the headers, with their line ends.
  size_t max_head = 8192;
  // From the first byte of a request to the end of its head.
  Duration head_timeout = std::chrono::seconds(3);
  // How long a connection may wait for the first byte of a request.
  Duration idle_timeout = std::chrono::seconds(5);
  // How long writing an answer may take.
  Duration write_timeout = std::chrono::seconds(5);
  // Requests on one connection; the last answer closes it.
  size_t max_requests = 100;
};

// What the endpoint serves; called on the server's thread, one at a time.
struct Sources {
  const Registry* registry = nullptr;
  std::function<std::string()> metrics;
  std::function<bool()> healthy;
  // A cluster member's: whether a zone is this member's (/zones lists only
  // those), and the JSON of /cluster. Both empty outside a cluster, and then
  // /cluster is not found.
  std::function<bool(std::string_view zone)> owned;
  std::function<std::string()> cluster;
};

class StatusServer {
 public:
  // Binds the listening socket now (port 0: one the kernel picks), so that a
  // taken port fails the start of a run; nothing is served before Serve.
  static Result<std::unique_ptr<StatusServer>> Bind(const std::string& host, uint16_t port,
                                                    std::optional<std::string> token,
                                                    ServerLimits limits = {});
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  uint16_t port() const { return port_; }

  // Starts answering on the server's own thread; sources outlive Stop.
  void Serve(Sources sources);
  // Closes the socket and the connections waiting for a request, and waits
  // for the answers under way. Idempotent; never from a source, which runs
  // on the server's thread.
  void Stop();

 private:
  struct Impl;
  explicit StatusServer(std::unique_ptr<Impl> impl, uint16_t port);
  std::unique_ptr<Impl> impl_;
  const uint16_t port_;
};

// The JSON of one zone, as /zones lists it.
std::string ZoneJSON(const Registry::ZoneView& z);
// The JSON of a page: {"zones": [...], "next": NAME or null}.
std::string PageJSON(const Registry::Page& page);

}  // namespace keyferry::observe
