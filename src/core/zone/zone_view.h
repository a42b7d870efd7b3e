// The zone of one step as the group runner's files see it: its token, name,
// DNS, slot, logger and report. Private to the runner.
#pragma once

#include <string>
#include <utility>

#include "core/zone/group_runner.h"

namespace keyferry::zone {

// The zone of one step and its logger.
struct GroupRunner::ZoneView {
  const Context& ctx;
  const std::string& zone;
  const resolver::ZoneDNSClient& dns;
  runtime::StepSlot* slot;
  logging::Logger log;
  StepReport* report;

  void Report(StepReport::Result r, std::string reason,
              StepReport::Cause why = StepReport::kNoCause) const {
    if (report == nullptr) return;
    report->Outcome = r;
    report->Reason = std::move(reason);
    report->Why = why;
  }
  // Whether a NOTIFY brought the step forward.
  bool triggered() const { return slot != nullptr && slot->triggered(); }
  void ReportCall(StepReport::Call c) const {
    if (report != nullptr) report->Plugin = c;
  }
};

}  // namespace keyferry::zone
