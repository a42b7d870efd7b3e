// The layered settings behind Load: defaults, TOML files merged in order and
// environment overrides, resolved into one tree of settings.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "config/config.h"

namespace keyferry::config {

// Parses a TOML document into a map holding the document's own key spelling.
// Dates and times become DateTime texts. The error names line and column.
Result<ValueMap> ParseTOML(std::string_view text, std::string_view source);

// Merges a later layer into the layers so far: keys compared without regard
// to letter case and stored in lower case at every table depth (not inside
// lists); tables merged key by key; any other earlier value replaced whole;
// a table is never replaced by a value that is not a table.
void MergeLayer(ValueMap& into, const ValueMap& later);

// One file as parsed, before merging: its keys as written.
struct Layer {
  std::string source;  // the file's path
  ValueMap keys;
};

// A key path split at its dots, as the settings are: "a.b" is a table a with
// a setting b.
std::vector<std::string> SplitPath(std::string_view path);

class Loader {
 public:
  void SetDefault(const std::string& key, Value value) { defaults_[key] = std::move(value); }
  // Lets the environment set a setting that has no default even when no
  // file has it.
  void BindEnv(const std::string& key) { env_only_.insert(key); }
  void SetEnvPrefix(std::string prefix) { env_prefix_ = std::move(prefix); }

  // Reads the configuration file (TOML whatever its name) as the first layer.
  Status ReadConfigFile(const std::string& path);
  // Merges one more parsed layer over the files read so far; the layer is
  // kept, as read from source, for layers().
  void Merge(ValueMap layer, std::string source = "");

  // The files merged so far, in order.
  const std::vector<Layer>& layers() const { return layers_; }

  // The name of the variable that overrides the setting at the key path.
  std::string EnvName(std::string_view key_path) const;

  // Every setting with its value after precedence (environment, files,
  // defaults), rebuilt into nested tables by splitting key paths at ".".
  // Settings bound with BindEnv count when a file has them or their
  // variable is set.
  ValueMap Settings(const EnvLookup& env) const;

 private:
  ValueMap defaults_;
  std::set<std::string> env_only_;
  ValueMap files_;
  std::vector<Layer> layers_;
  std::string env_prefix_;
};

// Merges the ".toml" fragments of dir into the loader in ascending byte
// order of their names; a missing directory is no error.
Status mergeConfD(Loader& loader, const std::string& dir);

}  // namespace keyferry::config
