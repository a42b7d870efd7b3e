// The summary of a one-shot run (--once): a table or JSON for standard
// output, and the exit status it stands for.
#pragma once

#include <string>
#include <vector>

#include "core/engine/engine.h"

namespace keyferry::engine {

// One line per zone under a header: ZONE, GROUP, RESULT, REASON, in columns.
std::string RenderReportTable(const std::vector<ZoneReport>& reports);
// [{"zone": ..., "group": ..., "result": ..., "reason": ...}, ...]
std::string RenderReportJSON(const std::vector<ZoneReport>& reports);

// The exit status of a one-shot run.
inline constexpr int kExitFine = 0;     // every zone aligned, changed, or with nothing to do
inline constexpr int kExitFailed = 2;   // a zone failed or a change was refused
inline constexpr int kExitPending = 3;  // changes wait: a dry run's, or operations in progress
int ReportExitStatus(const std::vector<ZoneReport>& reports);

}  // namespace keyferry::engine
