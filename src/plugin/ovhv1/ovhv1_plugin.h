// The ovh-v1 plugin: DS changes through the registrar's key list and task queue.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "logging/logging.h"
#include "plugin/limiter.h"
#include "plugin/ovhv1/ovhv1_client.h"
#include "plugin/ovhv1/ovhv1_types.h"
#include "plugin/plugin.h"

namespace keyferry::plugin::ovhv1 {

// Starting values of the three wait fields of OVHv1Plugin; the passive poll wait is ten times the
// urgent one, 300 seconds against 30.
inline constexpr Duration kDefaultWaitSubmit = std::chrono::seconds(30);
inline constexpr Duration kDefaultWaitPollUrgent = std::chrono::seconds(30);
inline constexpr Duration kDefaultWaitPollPassive = std::chrono::minutes(5);
// A wait for a throttle slot at least this long is logged.
inline constexpr Duration kThrottleRecordThreshold = std::chrono::seconds(10);

// Must be owned by a shared_ptr before shared_from_this is used, which throws std::bad_weak_ptr
// otherwise. Each group takes such a pointer, so the plugin outlives its groups whoever else lets
// go of it.
class OVHv1Plugin : public Plugin, public std::enable_shared_from_this<OVHv1Plugin> {
 public:
  // Sets RequiresCDNSKEY: the registrar's key record, ovhKey, carries the public key itself, which
  // cannot be worked back from a DS digest.
  plugin::Capabilities Capabilities() const override { return {true}; }
  Status Close() override { return Ok(); }
  Status Init(const std::optional<ValueMap>& options, const logging::Logger& log) override;
  std::string Name() const override { return kPluginName; }
  OptionNames Options() const override;
  Result<std::shared_ptr<GroupPlugin>> NewGroup(const std::string& group,
                                                const ValueMap& options) override;

  logging::Logger groupLogger(const std::string& group) const;

  // Read-only after Init.
  std::shared_ptr<Limiter> throttle;
  Duration waitSubmit = kDefaultWaitSubmit;
  Duration waitPollUrgent = kDefaultWaitPollUrgent;
  Duration waitPollPassive = kDefaultWaitPollPassive;

 private:
  // Empty at construction, because the registry's factory makes the plugin before Init is handed a
  // logger.
  std::optional<logging::Logger> log_;
};

// Update may run for several zones of the group at once, so the object holds no per-zone state:
// its fields are fixed at construction, and what a zone must remember between calls travels in
// UpdateResult.Raw.
class OVHv1Group : public GroupPlugin {
 public:
  // Takes sole ownership of the client. The plugin pointer must not be null, since Capabilities
  // dereferences it unchecked.
  OVHv1Group(std::shared_ptr<OVHv1Plugin> plugin, std::unique_ptr<ovhAPIClient> client,
             logging::Logger log, bool allow_acceleration)
      : plugin_(std::move(plugin)),
        client_(std::move(client)),
        log_(std::move(log)),
        allow_acceleration_(allow_acceleration) {}

  plugin::Capabilities Capabilities() const override { return plugin_->Capabilities(); }
  Status Close() override { return Ok(); }
  std::string Name() const override { return kPluginName; }
  Result<UpdateResult> Update(const Context& ctx, UpdateRequest req) override;

  Status checkCredentials(const Context& ctx);
  // The reply body reaches decode as a view, so decode must copy whatever it keeps, as the
  // DecodeJSON overloads do.
  Status getWithContext(const Context& ctx, const std::string& path,
                        const std::function<Status(std::string_view)>& decode);
  Status postWithContext(const Context& ctx, const std::string& path,
                         const std::optional<std::string>& body,
                         const std::function<Status(std::string_view)>& decode);
  // The call is handed a Context of its own and should use that one rather than capture ctx, as
  // the two need not be the same.
  Status doWithThrottle(const Context& ctx, const std::string& method, const std::string& path,
                        const std::function<Status(const Context&)>& call);

  ovhAPIClient& client() { return *client_; }
  bool allowAcceleration() const { return allow_acceleration_; }

 private:
  // Takes the continuation state as a plain map, so the caller must first know that the request's
  // Raw is present.
  Result<UpdateResult> poll(const Context& ctx, const std::string& zone, const ValueMap& raw);
  Result<UpdateResult> startUpdate(const Context& ctx, const std::string& zone,
                                   const UpdateRequest& req);
  // Has three outcomes to tell apart: an error, success with no task, and success with the task
  // found.
  Result<std::optional<ovhTask>> findRunningTask(const Context& ctx, const std::string& zone);
  Result<std::map<int64_t, ovhKey>> loadCurrentKeys(const Context& ctx, const std::string& zone);
  Result<UpdateResult> submitUpdate(const Context& ctx, const std::string& zone,
                                    const std::vector<ovhKey>& keys, int added, int removed,
                                    const UpdateRequest& req);
  Result<ovhTask> getTask(const Context& ctx, const std::string& zone, const std::string& id);
  Status accelerate(const Context& ctx, const std::string& zone, const std::string& id);

  // Shared with the plugin's other groups; through it they reach one throttle and one set of
  // waits.
  const std::shared_ptr<OVHv1Plugin> plugin_;
  const std::unique_ptr<ovhAPIClient> client_;
  const logging::Logger log_;
  const bool allow_acceleration_;
};

// The request logger that writes "ovh_http_request" and "ovh_http_response".
class ovhSlogLogger : public RequestLogger {
 public:
  explicit ovhSlogLogger(logging::Logger log) : log_(std::move(log)) {}
  void LogRequest(const RequestInfo& req) override;
  void LogResponse(const ResponseInfo& resp) override;

 private:
  const logging::Logger log_;
};

// Adds "ovh-v1" to the plugin registry.
void RegisterOVHv1();

}  // namespace keyferry::plugin::ovhv1
