/*
 * Checks how Derive joins module version, revision and dirty flag into one string, and that Short
 * reports the expected release or else what Derive makes of Build(). The first test is a table of
 * inputs and results; the branch taken in the second is fixed at build time by
 * KEYFERRY_EXPECTED_RELEASE.
 */
#include "version/version.h"

#include <gtest/gtest.h>

namespace keyferry::version {
namespace {

TEST(Derive, JoinsTheKnownPieces) {
  // Empty and "unknown" both count as absent, and only the exact text "true" marks a build dirty.
  struct Case {
    BuildInfo info;
    std::string want;
  } cases[] = {
      {{"", "", ""}, "devel"},
      {{"(devel)", "unknown", "true"}, "devel"},
      {{"unknown", "", ""}, "devel"},
      {{"v3.1.0", "", ""}, "v3.1.0"},
      {{"", "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567", "true"}, "rev-0a1b2c3-dirty"},
      {{"", "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567", "false"}, "rev-0a1b2c3"},
      {{"", "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567", ""}, "rev-0a1b2c3"},
      {{"", "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567", "TRUE"}, "rev-0a1b2c3"},
      {{"v1.2.3", "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567", "true"}, "v1.2.3-rev-0a1b2c3-dirty"},
      // A revision shorter than 8 characters is kept whole; from 8 on it is cut to 7.
      {{"", "abc1234", ""}, "rev-abc1234"},
      {{"", "abcd1234", ""}, "rev-abcd123"},
      {{"", "ab", "true"}, "rev-ab-dirty"},
      // The dirty flag only accompanies a known revision.
      {{"v1.0.0", "unknown", "true"}, "v1.0.0"},
      {{"v1.0.0", "", "true"}, "v1.0.0"},
  };
  for (const auto& c : cases) {
    // The inputs are printed because rows have no names; a mismatch does not stop the remaining
    // rows.
    EXPECT_EQ(Derive(c.info), c.want)
        << c.info.module_version << " " << c.info.revision << " " << c.info.modified;
  }
}

TEST(Short, IsTheReleaseVersionWhenTheBuildHasOne) {
  const std::string release = KEYFERRY_EXPECTED_RELEASE;
  if (release.empty()) {
    EXPECT_EQ(Short(), Derive(Build()));
  } else {
    EXPECT_EQ(Short(), release);
  }
}

}  // namespace
}  // namespace keyferry::version
