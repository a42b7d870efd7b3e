// The boundary between the core and the provider plugins: the records that
// cross it, the two plugin interfaces and the process-wide registry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/value.h"
#include "logging/logging.h"
#include "model/key_record.h"

namespace keyferry::plugin {

using model::KeyRecord;

struct UpdateRequest {
  std::string Zone;  // as configured: case and trailing dot kept
  std::vector<KeyRecord> ToAdd;
  std::vector<KeyRecord> ToRemove;
  // The zone asked for DNSSEC to be turned off: every DS record of the zone
  // is to be removed, whatever ToRemove lists; ToAdd is empty.
  bool RemoveAll = false;
  // The plugin's continuation state, as its UpdateResult left it and the
  // status file kept it: present only in a continuation request. The core
  // stores it and hands it back unread; its keys are the plugin's own.
  std::optional<ValueMap> Raw;
};

struct UpdateResult {
  bool InProgress = false;
  // The plugin's continuation state while InProgress (for example a
  // registrar's task ID): saved in the status file and given back in the
  // next request's Raw. Ignored when the operation is done.
  std::optional<ValueMap> Raw;
  Duration NextWait{0};
};

struct Capabilities {
  bool RequiresCDNSKEY = false;
};

class GroupPlugin {
 public:
  virtual ~GroupPlugin() = default;
  virtual plugin::Capabilities Capabilities() const = 0;
  virtual Status Close() = 0;
  virtual std::string Name() const = 0;
  // Called concurrently by the steps of every zone of the group.
  virtual Result<UpdateResult> Update(const Context& ctx, UpdateRequest req) = 0;
};

// The option names a plugin reads, as key paths below its tables: a group's
// plugin_config ("server", "tsig.key_name") and [plugins.NAME]. The
// configuration warns of any other key there.
struct OptionNames {
  std::vector<std::string> Group;
  std::vector<std::string> Global;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual plugin::Capabilities Capabilities() const = 0;
  virtual Status Close() = 0;
  virtual Status Init(const std::optional<ValueMap>& options, const logging::Logger& log) = 0;
  virtual std::string Name() const = 0;
  // Every option NewGroup and Init read, whatever they make of it.
  virtual OptionNames Options() const = 0;
  virtual Result<std::shared_ptr<GroupPlugin>> NewGroup(const std::string& group,
                                                        const ValueMap& options) = 0;
};

using Factory = std::function<std::shared_ptr<Plugin>()>;

// Stores the factory under the name, and the options of a plugin it makes;
// a second registration replaces the first.
void Register(const std::string& name, Factory factory);
// A new, uninitialised plugin; "unknown plugin: %q" when the name is unknown.
// Names are compared exactly, letter case included.
Result<std::shared_ptr<Plugin>> Get(const std::string& name);
// The option names of every registered plugin, by plugin name.
std::map<std::string, OptionNames> RegisteredOptions();

}  // namespace keyferry::plugin
