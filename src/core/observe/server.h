// The status and metrics endpoint: a small HTTP server on threads of its
// own, never on the event loops. GET only:
//   /metrics              the Prometheus text exposition
//   /zones?after=&limit=  a page of zones in name order, as JSON
//   /zones/NAME           one zone
//   /healthz              "ok" while the run is healthy, 503 otherwise
// With a token, every request must carry "Authorization: Bearer TOKEN".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/observe/registry.h"

namespace keyferry::observe {

inline constexpr size_t kDefaultPageSize = 1000;
inline constexpr size_t kMaxPageSize = 10000;

// What the endpoint serves; called on the server's threads.
struct Sources {
  const Registry* registry = nullptr;
  std::function<std::string()> metrics;
  std::function<bool()> healthy;
};

class StatusServer {
 public:
  // Binds the listening socket now (port 0: one the kernel picks), so that a
  // taken port fails the start of a run; nothing is served before Serve.
  static Result<std::unique_ptr<StatusServer>> Bind(const std::string& host, uint16_t port,
                                                    std::optional<std::string> token);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  uint16_t port() const { return port_; }

  // Starts answering on the server's own threads; sources outlive Stop.
  void Serve(Sources sources);
  // Closes the socket and waits for the requests under way. Idempotent.
  void Stop();

 private:
  struct Impl;
  explicit StatusServer(std::unique_ptr<Impl> impl, uint16_t port);
  std::unique_ptr<Impl> impl_;
  const uint16_t port_;
  bool stopped_ = false;
};

// The JSON of one zone, as /zones lists it.
std::string ZoneJSON(const Registry::ZoneView& z);
// The JSON of a page: {"zones": [...], "next": NAME or null}.
std::string PageJSON(const Registry::Page& page);

}  // namespace keyferry::observe
