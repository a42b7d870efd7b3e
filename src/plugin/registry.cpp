/*
 * Keeps the process-wide table of plugin factories and their option names behind one reader-writer
 * lock, so lookups can run side by side while a registration has the table to itself.
 */
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/text.h"
#include "plugin/plugin.h"

namespace keyferry::plugin {

namespace {

struct Registry {
  std::shared_mutex mu;  // guards factories and options
  std::map<std::string, Factory> factories;
  std::map<std::string, OptionNames> options;  // asked of one instance at registration
};

// Built on the first call, so registering works even during static initialisation.
Registry& theRegistry() {
  static Registry r;
  return r;
}

}  // namespace

void Register(const std::string& name, Factory factory) {
  // Makes a throwaway instance before the lock is taken, so the factory runs outside it.
  OptionNames options = factory()->Options();
  auto& r = theRegistry();
  std::unique_lock lock(r.mu);
  r.factories[name] = std::move(factory);
  r.options[name] = std::move(options);
}

Result<std::shared_ptr<Plugin>> Get(const std::string& name) {
  auto& r = theRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.factories.find(name);
  if (it == r.factories.end()) return Fail("unknown plugin: " + Quote(name), ErrorKind::kNotFound);
  return it->second();
}

std::map<std::string, OptionNames> RegisteredOptions() {
  auto& r = theRegistry();
  std::shared_lock lock(r.mu);
  // Copied while the lock is held.
  return r.options;
}

}  // namespace keyferry::plugin
