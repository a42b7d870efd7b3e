// What the status endpoint shows of a run: the state of every zone as its
// last step left it, and counts of what the steps did. One registry per
// run, written by the loops after each step and read by the endpoint's
// threads; it costs a fixed entry per zone and allocates nothing per step
// beyond the text of a reason.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "core/zone/step_report.h"

namespace keyferry::observe {

using WallTime = std::chrono::system_clock::time_point;

// A zone's state as the last step found it.
enum class ZoneState : uint8_t {
  kUnchecked,   // no step has ended yet in this run
  kAligned,     // aligned, or just updated
  kMisaligned,  // a dry run found a change to make
  kInProgress,  // an operation at the parent goes on
  kFailing,     // DNS, the plugin or the zone's records failed
  kRefused,     // a safety check refused the change
  kNoCDS,       // no CDS/CDNSKEY published
  kSentinel,    // the DNSSEC removal request, not acted on
  kPending,     // a zone without DS waits out its bootstrap delay
};
inline constexpr size_t kZoneStates = 9;
// "unchecked", "aligned", "misaligned", "in_progress", "failing", "refused",
// "no_cds", "sentinel", "bootstrap_pending".
std::string_view StateName(ZoneState s);
// The state of that name; none for a name that is not one.
std::optional<ZoneState> StateNamed(std::string_view name);
ZoneState StateOf(const zone::StepReport& r);

inline constexpr size_t kStepResults = 10;  // zone::StepReport::Result
// The step's result as a label: "aligned", "updated", "in_progress",
// "would_update", "refused", "failed", "skipped", "bootstrapped",
// "removed", "pending".
std::string_view ResultLabel(zone::StepReport::Result r);

// What the plugin answered: "done", "in_progress", "error".
inline constexpr std::array<std::string_view, 3> kUpdateResults = {"done", "in_progress", "error"};
// Which check refused: the order of zone::StepReport's refusal causes.
inline constexpr std::array<std::string_view, 5> kRefusalReasons = {
    "chain", "nameservers_failed", "nameservers_disagree", "resolver_differs",
    "too_many_addresses"};

// How the steps that tried to give a zone its first DS set ended:
// "bootstrapped" (the plugin accepted the change), "refused", "pending" (a
// delay still runs), "failed".
inline constexpr std::array<std::string_view, 4> kBootstrapResults = {"bootstrapped", "refused",
                                                                      "pending", "failed"};
// How the steps that acted on a zone's removal request ended: "removed"
// (the plugin accepted the change), "refused", "failed".
inline constexpr std::array<std::string_view, 3> kRemovalResults = {"removed", "refused", "failed"};

// How confirmations of a change at the parent ended: "published",
// "timeout".
inline constexpr std::array<std::string_view, 2> kConfirmationResults = {"published", "timeout"};
// The upper bounds of the buckets of confirmation times, in seconds: from a
// tenth of a second to an hour.
inline constexpr std::array<double, 12> kConfirmationBuckets = {0.1, 0.25, 0.5, 1,   2.5, 5,
                                                                10,  30,   60,  300, 900, 3600};

class Registry final : public zone::ConfirmationSink {
 public:
  struct Group {
    std::string name;
    std::string plugin;
  };
  struct Zone {
    const std::string* name;  // outlives the registry
    uint16_t group;           // index in the groups
  };

  // Every zone starts unchecked; zone numbers are indexes in zones. Sorts
  // the names once, for listing and lookup.
  Registry(std::vector<Group> groups, std::vector<Zone> zones, WallTime now);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry() override;

  // The zone has an operation in progress from an earlier run.
  void MarkInProgress(uint32_t zone);
  // A step of the zone ended at now with this report; the next comes after
  // wait. Callable from any thread.
  void Record(uint32_t zone, const zone::StepReport& report, WallTime now, Duration wait);
  // A confirmation of a zone of the group ended: counted by result, and the
  // time a published one took goes to the histogram. Callable from any
  // thread; a group the registry does not know is not counted.
  void Confirmed(const std::string& group, const zone::ConfirmOutcome& outcome) override;

  struct ZoneView {
    std::string zone;
    std::string group;
    std::string plugin;
    ZoneState state = ZoneState::kUnchecked;
    WallTime since;  // when the zone entered its state (or the run started)
    std::optional<zone::StepReport::Result> last_result;
    std::string reason;
    // Where a bootstrap delay stands (zone::StepReport::Progress); empty
    // when none runs.
    std::string progress;
    std::optional<WallTime> last_check;
    std::optional<WallTime> next_check;
    bool in_progress = false;
  };
  std::optional<ZoneView> Find(std::string_view zone) const;

  struct Page {
    std::vector<ZoneView> zones;
    // The last zone of the page when more follow.
    std::optional<std::string> next;
  };
  // Which zones a listing shows; every zone when nothing is set.
  struct Filter {
    std::optional<ZoneState> state;
    std::string group;  // a group's name; empty: any
    std::string name;   // a part of the zone's name, in any case; empty: any
  };
  // At most limit zones whose names come after `after` in byte order, of
  // those the filter and keep accept (keep: all when it is empty).
  Page List(std::string_view after, size_t limit,
            const std::function<bool(std::string_view)>& keep = {},
            const Filter& filter = {}) const;
  const std::vector<Group>& groups() const { return groups_; }

  struct GroupFigures {
    std::string name;
    std::array<uint64_t, kZoneStates> zones{};
    // For each state, how long the zone longest in it has been (zero when
    // none is).
    std::array<Duration, kZoneStates> oldest{};
    std::array<uint64_t, kStepResults> checks{};
    std::array<uint64_t, kUpdateResults.size()> updates{};
    uint64_t ds_added = 0;
    uint64_t ds_removed = 0;
    std::array<uint64_t, kBootstrapResults.size()> bootstraps{};
    std::array<uint64_t, kRemovalResults.size()> removals{};
    std::array<uint64_t, kConfirmationResults.size()> confirmations{};
    // Published confirmations per bucket of kConfirmationBuckets (not
    // cumulative); the last holds those above the largest bound.
    std::array<uint64_t, kConfirmationBuckets.size() + 1> confirmation_buckets{};
    Duration confirmation_total{0};  // their times added up
  };
  struct Figures {
    std::vector<GroupFigures> groups;  // in the order given
    std::array<uint64_t, kRefusalReasons.size()> refusals{};
  };
  // Walks every zone for the ages: a scrape costs a pass over the entries.
  Figures figures(WallTime now) const;

  size_t size() const { return zones_; }

 private:
  struct Entry;
  struct GroupCounters;
  ZoneView view(uint32_t zone) const;

  const std::vector<Group> groups_;
  const size_t zones_;
  std::unique_ptr<Entry[]> entries_;
  std::unique_ptr<GroupCounters[]> counters_;
  std::vector<uint32_t> by_name_;  // zone numbers in byte order of their names
  std::array<std::atomic<uint64_t>, kRefusalReasons.size()> refusals_{};
};

}  // namespace keyferry::observe
