/*
 * Builds the program's version string from values fixed at compile time. A non-empty release
 * version is used as it stands; otherwise the string is derived from the build data.
 */
#include "version/version.h"

#include <vector>

#ifndef KEYFERRY_RELEASE_VERSION
#define KEYFERRY_RELEASE_VERSION ""
#endif
#ifndef KEYFERRY_BUILD_REVISION
#define KEYFERRY_BUILD_REVISION ""
#endif
#ifndef KEYFERRY_BUILD_MODIFIED
#define KEYFERRY_BUILD_MODIFIED ""
#endif

namespace keyferry::version {

// Joins the known parts with dashes: "v1.2.0", revision "0123456789ab" and modified "true" give
// "v1.2.0-rev-0123456-dirty". The modified mark counts only beside a known revision, and with no
// part known the result is "devel".
std::string Derive(const BuildInfo& info) {
  std::vector<std::string> pieces;
  if (!info.module_version.empty() && info.module_version != "unknown" &&
      info.module_version != "(devel)") {
    pieces.push_back(info.module_version);
  }
  if (!info.revision.empty() && info.revision != "unknown") {
    pieces.push_back("rev");
    pieces.push_back(info.revision.size() < 8 ? info.revision : info.revision.substr(0, 7));
    if (info.modified == "true") pieces.push_back("dirty");
  }
  if (pieces.empty()) return "devel";
  std::string out = pieces.front();
  for (size_t i = 1; i < pieces.size(); ++i) out += "-" + pieces[i];
  return out;
}

BuildInfo Build() {
  // The module version is not recorded by this build.
  return BuildInfo{"", KEYFERRY_BUILD_REVISION, KEYFERRY_BUILD_MODIFIED};
}

std::string Short() {
  const std::string release = KEYFERRY_RELEASE_VERSION;
  if (!release.empty()) return release;
  return Derive(Build());
}

}  // namespace keyferry::version
