// The rfc2136 plugin: DS changes by DNS UPDATE to the parent's primary.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dns/records.h"
#include "dns/wire.h"
#include "logging/logging.h"
#include "plugin/plugin.h"
#include "plugin/rfc2136/rfc2136_types.h"

namespace keyferry::plugin::rfc2136 {

class RFC2136Plugin : public Plugin {
 public:
  plugin::Capabilities Capabilities() const override { return {false}; }
  Status Close() override { return Ok(); }
  Status Init(const std::optional<ValueMap>& options, const logging::Logger& log) override;
  std::string Name() const override { return kPluginName; }
  OptionNames Options() const override;
  Result<std::shared_ptr<GroupPlugin>> NewGroup(const std::string& group,
                                                const ValueMap& options) override;

 private:
  std::optional<logging::Logger> log_;
};

class RFC2136Group : public GroupPlugin {
 public:
  RFC2136Group(logging::Logger log, std::string addr, std::optional<uint32_t> ttl,
               transportConfig client, authConfig auth)
      : log_(std::move(log)),
        addr_(std::move(addr)),
        ttl_(ttl),
        client_(client),
        auth_(std::move(auth)) {}

  plugin::Capabilities Capabilities() const override { return {false}; }
  Status Close() override { return Ok(); }
  std::string Name() const override { return kPluginName; }
  Result<UpdateResult> Update(const Context& ctx, UpdateRequest req) override;

  const std::string& addr() const { return addr_; }
  const std::optional<uint32_t>& ttl() const { return ttl_; }
  const transportConfig& client() const { return client_; }
  const authConfig& auth() const { return auth_; }

  struct Delta {
    std::vector<KeyRecord> add;
    std::vector<KeyRecord> remove;
    // Every DS record of the zone goes, as one deletion of its DS RRset; add
    // and remove are then empty.
    bool remove_all = false;
  };
  struct Parent {
    std::string name;  // the SOA owner, as received
    uint32_t ttl;      // for added records
  };
  Result<std::vector<dns::DSRecord>> queryCurrentDS(const Context& ctx,
                                                    const std::string& zone) const;
  // Trims the request to what the server's own DS set makes necessary; a
  // request to remove every DS removes the set when the server holds one.
  static Delta filterDelta(const std::vector<dns::DSRecord>& current, const UpdateRequest& req);
  Result<Parent> resolveParentSOA(const Context& ctx, const std::string& zone) const;
  // One UPDATE: the prerequisite that the zone's DS set is exactly current
  // (the records read, or no set at all), then additions (class IN) before
  // deletions (class NONE, TTL 0), or, to remove every DS, the deletion of
  // the zone's DS RRset alone (class ANY, TTL 0, no data); names
  // uncompressed.
  static Result<std::vector<uint8_t>> buildUpdate(const std::string& zone, const Parent& parent,
                                                  const std::vector<dns::DSRecord>& current,
                                                  const Delta& d);
  // The decoded response, and the address (host:port) of the server that
  // gave it.
  struct Reply {
    std::string server;
    dns::Message message;
  };
  // Signs in TSIG mode, sends over TCP and verifies the response's TSIG.
  Result<Reply> exchange(const Context& ctx, std::vector<uint8_t> msg) const;

 private:
  const logging::Logger log_;
  const std::string addr_;
  const std::optional<uint32_t> ttl_;
  const transportConfig client_;
  const authConfig auth_;
};

Result<tsigConfig> parseTSIGConfig(const std::string& plugin_name, const std::string& group,
                                   const ValueMap& table);

// The name with its first label removed (an escaped dot does not end a
// label); the root for a single label and for the root.
std::string parentZone(const std::string& name);

// Adds "rfc2136" to the plugin registry.
void RegisterRFC2136();

}  // namespace keyferry::plugin::rfc2136
