/*
 * Maps each step result to the fixed text that names it in summaries and status output.
 */
#include "core/zone/step_report.h"

namespace keyferry::zone {

std::string_view ResultName(StepReport::Result r) {
  switch (r) {
    case StepReport::kAligned:
      return "aligned";
    case StepReport::kUpdated:
      return "updated";
    case StepReport::kInProgress:
      return "in progress";
    case StepReport::kWouldUpdate:
      return "would update";
    case StepReport::kRefused:
      return "refused";
    case StepReport::kFailed:
      return "failed";
    case StepReport::kSkipped:
      return "skipped";
    case StepReport::kBootstrapped:
      return "bootstrapped";
    case StepReport::kRemoved:
      return "removed";
    case StepReport::kPending:
      return "pending";
  }
  // A value outside the enumerators reads as "failed", so an unexpected result is not shown as a
  // success.
  return "failed";
}

}  // namespace keyferry::zone
