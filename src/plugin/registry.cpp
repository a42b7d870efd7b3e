#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/text.h"
#include "plugin/plugin.h"

namespace keyferry::plugin {

namespace {

struct Registry {
  std::shared_mutex mu;  // guards factories
  std::map<std::string, Factory> factories;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

void Register(const std::string& name, Factory factory) {
  auto& r = TheRegistry();
  std::unique_lock lock(r.mu);
  r.factories[name] = std::move(factory);
}

Result<std::shared_ptr<Plugin>> Get(const std::string& name) {
  auto& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.factories.find(name);
  if (it == r.factories.end()) return Fail("unknown plugin: " + Quote(name), ErrorKind::kNotFound);
  return it->second();
}

}  // namespace keyferry::plugin
