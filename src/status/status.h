// The status store: per-zone state of operations still in progress at the
// parent, shared by all zone runners and written atomically to a JSON file.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "base/timestamp.h"
#include "base/value.h"

namespace keyferry::status {

struct ZoneState {
  bool InProgress = false;
  std::string Group;
  std::string Plugin;
  // The owning plugin's continuation state (UpdateResult::Raw), kept as it
  // came; written as "raw" and left out when absent or empty.
  std::optional<ValueMap> Raw;
  Timestamp UpdatedAt;

  bool operator==(const ZoneState&) const = default;
};

struct File {
  int64_t Version = 1;
  // A null entry in the file is kept as a key without record.
  std::map<std::string, std::optional<ZoneState>> Zones;
};

// The file's bytes: members in fixed order, sorted zone keys, two-space
// indent, no final newline.
Result<std::string> EncodeFile(const File& f);
// Reads a status file's content; any deviation from its shape is an error.
Result<File> DecodeFile(std::string_view content);

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  void Load();
  std::optional<ZoneState> Get(const std::string& key);
  // Stamps UpdatedAt with the local wall-clock time and stores the record.
  void Set(const std::string& key, ZoneState state);
  void Clear(const std::string& key);
  void Prune(const std::set<std::string>& configured);
  Status Save();

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  std::mutex mu_;  // guards data_ and the file operations, held for each whole operation
  File data_;
};

inline std::unique_ptr<Store> NewStore(std::string path) {
  return std::make_unique<Store>(std::move(path));
}

}  // namespace keyferry::status
