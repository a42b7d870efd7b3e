// The "epp" provider: a domain's DS data kept at its registry through EPP
// (RFC 5730-5734) with the DNSSEC extension secDNS-1.1 (RFC 5910).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "plugin/epp/epp_change.h"
#include "plugin/epp/epp_session.h"
#include "plugin/limiter.h"
#include "plugin/plugin.h"

namespace keyferry::plugin::epp {

inline constexpr const char* kPluginName = "epp";
inline constexpr Duration kDefaultWaitPending = std::chrono::minutes(1);

class EPPPlugin : public Plugin {
 public:
  plugin::Capabilities Capabilities() const override { return {}; }
  Status Close() override { return Ok(); }
  Status Init(const std::optional<ValueMap>& options, const logging::Logger& log) override;
  std::string Name() const override { return kPluginName; }
  OptionNames Options() const override;
  Result<std::shared_ptr<GroupPlugin>> NewGroup(const std::string& group,
                                                const ValueMap& options) override;

  // Set by Init: the calls of every group share the limiter.
  std::shared_ptr<Limiter> throttle;
  Duration wait_pending = kDefaultWaitPending;

 private:
  std::optional<logging::Logger> log_;
};

struct GroupSettings {
  SessionSettings session;
  TLSSettings tls;
  Interface iface = Interface::kDS;
  int sessions = 1;
};

// Reads a group's plugin_config; errors name the group and the option.
Result<GroupSettings> ParseGroupSettings(const std::string& group, const ValueMap& options);

class EPPGroup : public GroupPlugin {
 public:
  EPPGroup(logging::Logger log, GroupSettings settings, std::shared_ptr<TLSClient> tls,
           std::shared_ptr<Limiter> throttle, Duration wait_pending);
  ~EPPGroup() override;

  plugin::Capabilities Capabilities() const override {
    return {.RequiresCDNSKEY = settings_.iface == Interface::kKey};
  }
  Status Close() override;
  std::string Name() const override { return kPluginName; }
  // A new request reads domain:info, then sends the change trimmed against
  // it (nothing when there is none to make); a continuation follows an
  // update the registry left pending (1001): the poll queue, then
  // domain:info, until the registry serves the set asked for.
  Result<UpdateResult> Update(const Context& ctx, UpdateRequest req) override;

 private:
  Result<DomainInfo> info(const Context& ctx, Session& s, const std::string& domain);
  // sent: set once the update went out.
  Result<UpdateResult> start(const Context& ctx, Session& s, const std::string& domain,
                             const UpdateRequest& req, bool& sent);
  Result<UpdateResult> follow(const Context& ctx, Session& s, const std::string& domain,
                              const ValueMap& raw);

  logging::Logger log_;
  GroupSettings settings_;
  std::shared_ptr<Limiter> throttle_;
  Duration wait_pending_;
  SessionPool pool_;
  std::jthread keepalive_;  // <hello> on idle sessions
};

void RegisterEPP();

}  // namespace keyferry::plugin::epp
