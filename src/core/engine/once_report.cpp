/*
 * Turns the zone reports of a one-shot run into output text and an exit status. Both renderers
 * keep the order of the reports and take the result's name from the same function, so table and
 * JSON agree on it.
 */
#include "core/engine/once_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/json.h"

namespace keyferry::engine {

std::string RenderReportTable(const std::vector<ZoneReport>& reports) {
  std::vector<std::array<std::string, 4>> rows = {{"ZONE", "GROUP", "RESULT", "REASON"}};
  for (const auto& r : reports) {
    std::string reason = r.report.Reason;
    if (!r.report.Progress.empty()) reason += " (" + r.report.Progress + ")";
    rows.push_back({r.zone, r.group, std::string(zone::ResultName(r.report.Outcome)), reason});
  }
  // Widths count bytes and include the header row. The last column needs none: if the longest zone
  // has 11 characters, GROUP starts after 13, two of them the gap.
  std::array<size_t, 3> width{};
  for (const auto& row : rows) {
    for (size_t i = 0; i < width.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < width.size(); ++i) line += fmt::format("{:<{}}  ", row[i], width[i]);
    // An empty reason leaves the padding of RESULT at the line's end, hence the trim.
    line += row[3];
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string RenderReportJSON(const std::vector<ZoneReport>& reports) {
  JsonWriter w(/*indent=*/true);
  w.BeginArray();
  for (const auto& r : reports) {
    w.BeginObject();
    w.Key("zone");
    w.String(r.zone);
    w.Key("group");
    w.String(r.group);
    w.Key("result");
    w.String(zone::ResultName(r.report.Outcome));
    w.Key("reason");
    w.String(r.report.Reason);
    // The key is left out when there is no progress, so readers must treat it as optional.
    if (!r.report.Progress.empty()) {
      w.Key("progress");
      w.String(r.report.Progress);
    }
    w.EndObject();
  }
  w.EndArray();
  return w.Take() + "\n";
}

// A failure outranks pending work and returns at once, while pending only sets the status and the
// scan goes on: pending, aligned, failed gives 2, pending, aligned gives 3. An empty list gives 0.
int ReportExitStatus(const std::vector<ZoneReport>& reports) {
  int status = kExitFine;
  for (const auto& r : reports) {
    switch (r.report.Outcome) {
      case zone::StepReport::kFailed:
      case zone::StepReport::kRefused:
        return kExitFailed;
      case zone::StepReport::kWouldUpdate:
      case zone::StepReport::kInProgress:
      case zone::StepReport::kPending:
        status = kExitPending;
        break;
      case zone::StepReport::kAligned:
      case zone::StepReport::kUpdated:
      case zone::StepReport::kSkipped:
      case zone::StepReport::kBootstrapped:
      case zone::StepReport::kRemoved:
        break;
    }
  }
  return status;
}

}  // namespace keyferry::engine
