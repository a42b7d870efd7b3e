/*
 * Turns hand-made zone reports into a process exit status, an aligned text table and JSON, and
 * compares each with an exact expectation. Both tests build their reports through one helper that
 * fixes the group, so the expected values depend on zone, result, reason and progress alone.
 */
#include "core/engine/once_report.h"

#include <gtest/gtest.h>

namespace keyferry::engine {
namespace {

using zone::StepReport;

// A reason or progress left out stays empty, which is how a case says that the zone has none.
ZoneReport report(std::string zone, StepReport::Result r, std::string reason = "",
                  std::string progress = "") {
  ZoneReport out{std::move(zone), "main", {}};
  out.report.Outcome = r;
  out.report.Reason = std::move(reason);
  out.report.Progress = std::move(progress);
  return out;
}

TEST(OnceReport, ExitStatusOfTheLifecycleResults) {
  const struct {
    StepReport::Result result;
    int status;
  } cases[] = {
      {StepReport::kBootstrapped, kExitFine},
      {StepReport::kRemoved, kExitFine},
      {StepReport::kPending, kExitPending},
      {StepReport::kRefused, kExitFailed},
  };
  // The aligned zone comes first in each pair, so the case's result has to decide from second
  // place: aligned with refused gives kExitFailed, not kExitFine.
  for (const auto& c : cases) {
    EXPECT_EQ(ReportExitStatus(
                  {report("a.example", StepReport::kAligned), report("b.example", c.result)}),
              c.status)
        << zone::ResultName(c.result);
  }
}

TEST(OnceReport, AWaitingBootstrapShowsItsProgressBesideTheReason) {
  const std::vector<ZoneReport> reports = {
      report("new.example", StepReport::kPending, "delay-pending",
             "would bootstrap after 2 more checks and 72h0m0s"),
      report("old.example", StepReport::kRefused, "signal-missing"),
  };
  // A column is as wide as its longest cell plus two spaces: new.example has 11 characters, so
  // ZONE is padded to 13.
  EXPECT_EQ(RenderReportTable(reports),
            "ZONE         GROUP  RESULT   REASON\n"
            "new.example  main   pending  delay-pending (would bootstrap after 2 more checks and "
            "72h0m0s)\n"
            "old.example  main   refused  signal-missing\n");
  // An empty progress drops its key instead of printing an empty string, as the second zone shows.
  EXPECT_EQ(RenderReportJSON(reports),
            "[\n"
            "  {\n"
            "    \"zone\": \"new.example\",\n"
            "    \"group\": \"main\",\n"
            "    \"result\": \"pending\",\n"
            "    \"reason\": \"delay-pending\",\n"
            "    \"progress\": \"would bootstrap after 2 more checks and 72h0m0s\"\n"
            "  },\n"
            "  {\n"
            "    \"zone\": \"old.example\",\n"
            "    \"group\": \"main\",\n"
            "    \"result\": \"refused\",\n"
            "    \"reason\": \"signal-missing\"\n"
            "  }\n"
            "]\n");
}

}  // namespace
}  // namespace keyferry::engine
