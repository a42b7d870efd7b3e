// The program's version text.
#pragma once

#include <string>
#include <string_view>

namespace keyferry::version {

// What the build recorded about the source it was built from. Empty fields
// are unknown.
struct BuildInfo {
  std::string module_version;  // "(devel)" or "unknown" count as unknown
  std::string revision;        // full commit id
  std::string modified;        // "true" when the tree had uncommitted changes
};

// The version text of a build without a release version: the known pieces
// joined with "-" (module version, then "rev" and the short revision, then
// "dirty"), or "devel" when nothing is known.
std::string Derive(const BuildInfo& info);

// The build metadata captured when the build was configured.
BuildInfo Build();

// The release version when the build has one, otherwise Derive(Build()).
std::string Short();

}  // namespace keyferry::version
