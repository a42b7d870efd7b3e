/*
 * Keeps one entry per zone and one set of counters per group. Record turns a step report into a
 * state with StateOf, moves the zone between its group's state counts under the entry's lock, and
 * raises the event counters as atomics after releasing it. Find and List search by_name_, sorted
 * once by the constructor, and copy entries out through view, while figures reads the counters and
 * walks the entries for ages. Names, group numbers and the sorted index stay fixed after
 * construction and are read without a lock. No path holds two entry locks at once.
 */
#include "core/observe/registry.h"

#include <algorithm>

namespace keyferry::observe {

using zone::StepReport;

namespace {

int64_t toNanos(WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Casts to the clock's own tick, so on a clock coarser than a nanosecond the remainder is cut off:
// with microsecond ticks, 1500 ns comes back as 1 us.
WallTime fromNanos(int64_t ns) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns)));
}

// A lock held for a few stores or loads: an entry's writer is one step and
// its readers are scrapes, so it is almost never contended.
class SpinGuard {
 public:
  explicit SpinGuard(std::atomic_flag& f) : f_(f) {
    // Acquire here pairs with the release in the destructor, so the new holder sees what the last
    // one wrote. The lock is not reentrant: a thread that takes the same entry twice spins
    // forever.
    while (f_.test_and_set(std::memory_order_acquire)) {
      // Waits with plain loads, which leave the cache line shared; test_and_set is tried again
      // once the flag looks free.
      while (f_.test(std::memory_order_relaxed)) {
      }
    }
  }
  ~SpinGuard() { f_.clear(std::memory_order_release); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  std::atomic_flag& f_;
};

// Outside the range of real results, which also serve as indexes into checks and so are never
// negative.
constexpr int8_t kNoResult = -1;

}  // namespace

// Relies on the ZoneState values running from 0 to kZoneStates - 1 without gaps. A state added
// without raising kZoneStates would not be found here and would index past the per-state arrays.
std::optional<ZoneState> StateNamed(std::string_view name) {
  for (size_t s = 0; s < kZoneStates; ++s) {
    if (StateName(static_cast<ZoneState>(s)) == name) return static_cast<ZoneState>(s);
  }
  return std::nullopt;
}

std::string_view StateName(ZoneState s) {
  switch (s) {
    case ZoneState::kUnchecked:
      return "unchecked";
    case ZoneState::kAligned:
      return "aligned";
    case ZoneState::kMisaligned:
      return "misaligned";
    case ZoneState::kInProgress:
      return "in_progress";
    case ZoneState::kFailing:
      return "failing";
    case ZoneState::kRefused:
      return "refused";
    case ZoneState::kNoCDS:
      return "no_cds";
    case ZoneState::kSentinel:
      return "sentinel";
    case ZoneState::kPending:
      return "bootstrap_pending";
  }
  return "unchecked";
}

ZoneState StateOf(const StepReport& r) {
  switch (r.Outcome) {
    case StepReport::kAligned:
    case StepReport::kUpdated:
    case StepReport::kBootstrapped:
    case StepReport::kRemoved:
      return ZoneState::kAligned;
    case StepReport::kPending:
      return ZoneState::kPending;
    case StepReport::kInProgress:
      return ZoneState::kInProgress;
    case StepReport::kWouldUpdate:
      return ZoneState::kMisaligned;
    case StepReport::kRefused:
      return ZoneState::kRefused;
    case StepReport::kFailed:
      return ZoneState::kFailing;
    case StepReport::kSkipped:
      // Any cause of a skip other than the sentinel reads as no CDS.
      return r.Why == StepReport::kSentinel ? ZoneState::kSentinel : ZoneState::kNoCDS;
  }
  // Reached only for a value that is no enumerator; it shows as failing rather than as aligned.
  return ZoneState::kFailing;
}

std::string_view ResultLabel(StepReport::Result r) {
  switch (r) {
    case StepReport::kAligned:
      return "aligned";
    case StepReport::kUpdated:
      return "updated";
    case StepReport::kInProgress:
      return "in_progress";
    case StepReport::kWouldUpdate:
      return "would_update";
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
  return "failed";
}

namespace {

// Where a bootstrap's or a removal's step counts among kBootstrapResults or
// kRemovalResults; none for a step that did neither, or only looked (a dry
// run, a zone with nothing to act on).
// Keeps the text in the slot, allocating only for a zone that has one.
void keepText(std::unique_ptr<std::string>& slot, const std::string& text) {
  // An empty text clears the string but keeps the slot, so a zone whose reason comes and goes can
  // reuse the storage. Readers get an empty text from a null slot and a cleared one alike.
  if (text.empty()) {
    if (slot) slot->clear();
  } else if (slot) {
    *slot = text;
  } else {
    slot = std::make_unique<std::string>(text);
  }
}

// The index is into kBootstrapResults or kRemovalResults according to r.Lifecycle, so it means
// nothing without it. A failure is 3 for a bootstrap but 2 for a removal, since the removal labels
// have no "pending"; 0 and 1 mean accepted and refused in both.
std::optional<size_t> lifecycleSlot(const StepReport& r) {
  if (r.Lifecycle == StepReport::kRollover) return std::nullopt;
  switch (r.Outcome) {
    case StepReport::kBootstrapped:
    case StepReport::kRemoved:
      return 0;
    case StepReport::kInProgress:  // accepted, carried out by the parent's operator
      return r.Plugin == StepReport::kStillInProgress ? std::optional<size_t>(0) : std::nullopt;
    case StepReport::kRefused:
      return 1;
    case StepReport::kPending:
      return 2;
    case StepReport::kFailed:
      return r.Lifecycle == StepReport::kBootstrap ? 3 : 2;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Guarded by busy, but for the name and group, which never change.
struct Registry::Entry {
  // Mutable so that const readers such as view and figures can take the lock.
  mutable std::atomic_flag busy;
  ZoneState state = ZoneState::kUnchecked;
  int8_t result = kNoResult;
  bool in_progress = false;
  uint16_t group = 0;
  int64_t since_ns = 0;
  int64_t last_check_ns = 0;
  int64_t next_check_ns = 0;
  std::unique_ptr<std::string> reason;    // none when empty: most zones have none
  std::unique_ptr<std::string> progress;  // likewise
  const std::string* name = nullptr;
};

struct Registry::GroupCounters {
  // Goes down as well as up, as zones change state; the other counters are only added to. The
  // arrays are indexed in the order of their label arrays in the header, so reordering labels
  // there changes what is counted.
  std::array<std::atomic<int64_t>, kZoneStates> zones{};
  std::array<std::atomic<uint64_t>, kStepResults> checks{};
  std::array<std::atomic<uint64_t>, kUpdateResults.size()> updates{};
  std::atomic<uint64_t> ds_added{0};
  std::atomic<uint64_t> ds_removed{0};
  std::array<std::atomic<uint64_t>, kBootstrapResults.size()> bootstraps{};
  std::array<std::atomic<uint64_t>, kRemovalResults.size()> removals{};
  std::array<std::atomic<uint64_t>, kConfirmationResults.size()> confirmations{};
  std::array<std::atomic<uint64_t>, kConfirmationBuckets.size() + 1> confirmation_buckets{};
  std::atomic<int64_t> confirmation_nanos{0};
};

Registry::Registry(std::vector<Group> groups, std::vector<Zone> zones, WallTime now)
    : groups_(std::move(groups)),
      zones_(zones.size()),
      entries_(new Entry[zones.size()]),
      counters_(new GroupCounters[groups_.size()]) {
  // Each zone's group must be a valid index and its name non-null; neither is checked.
  const int64_t start = toNanos(now);
  by_name_.resize(zones_);
  for (uint32_t i = 0; i < zones_; ++i) {
    Entry& e = entries_[i];
    e.name = zones[i].name;
    e.group = zones[i].group;
    e.since_ns = start;
    counters_[e.group].zones[static_cast<size_t>(ZoneState::kUnchecked)].fetch_add(1);
    by_name_[i] = i;
  }
  // Find and List do binary searches on this order, so their comparisons must stay the same as
  // this one.
  std::sort(by_name_.begin(), by_name_.end(),
            [this](uint32_t a, uint32_t b) { return *entries_[a].name < *entries_[b].name; });
}

// Defined here because Entry and GroupCounters are incomplete in the header, and the unique_ptr
// members need the whole types to delete them.
Registry::~Registry() = default;

// Sets the flag alone: until its first Record the zone still shows as unchecked, with in_progress
// true.
void Registry::MarkInProgress(uint32_t zone) {
  Entry& e = entries_[zone];
  SpinGuard lock(e.busy);
  e.in_progress = true;
}

void Registry::Record(uint32_t zone, const StepReport& r, WallTime now, Duration wait) {
  Entry& e = entries_[zone];
  GroupCounters& g = counters_[e.group];
  const ZoneState state = StateOf(r);
  const int64_t at = toNanos(now);
  {
    SpinGuard lock(e.busy);
    // A step that finds the same state leaves since_ns alone: aligned at 10:00 and again at 11:00
    // means aligned since 10:00. The two counts change one after the other, so a scrape in between
    // can find the zone counted in neither state.
    if (e.state != state) {
      g.zones[static_cast<size_t>(e.state)].fetch_sub(1, std::memory_order_relaxed);
      g.zones[static_cast<size_t>(state)].fetch_add(1, std::memory_order_relaxed);
      e.state = state;
      e.since_ns = at;
    }
    e.result = static_cast<int8_t>(r.Outcome);
    // A continuation whose plugin call failed leaves the operation where it
    // was; any other outcome but "in progress" ends it.
    e.in_progress =
        r.Outcome == StepReport::kInProgress ||
        (e.in_progress && r.Outcome == StepReport::kFailed && r.Plugin == StepReport::kCallFailed);
    e.last_check_ns = at;
    // The wait is cast to the clock's tick first, so that the sum is again a WallTime, which
    // toNanos takes.
    e.next_check_ns = toNanos(now + std::chrono::duration_cast<WallTime::duration>(wait));
    keepText(e.reason, r.Reason);
    keepText(e.progress, r.Progress);
  }
  g.checks[static_cast<size_t>(r.Outcome)].fetch_add(1, std::memory_order_relaxed);
  switch (r.Plugin) {
    case StepReport::kNotCalled:
      break;
    // DS records are counted when the plugin accepts the change, even if it is still in progress:
    // such an answer with two records added raises updates[1] by one and ds_added by two.
    case StepReport::kDone:
    case StepReport::kStillInProgress:
      g.updates[r.Plugin == StepReport::kDone ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
      g.ds_added.fetch_add(r.Added, std::memory_order_relaxed);
      g.ds_removed.fetch_add(r.Removed, std::memory_order_relaxed);
      break;
    case StepReport::kCallFailed:
      g.updates[2].fetch_add(1, std::memory_order_relaxed);
      break;
  }
  if (const auto slot = lifecycleSlot(r)) {
    if (r.Lifecycle == StepReport::kBootstrap) {
      g.bootstraps[*slot].fetch_add(1, std::memory_order_relaxed);
    } else {
      g.removals[*slot].fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Causes from kChain on follow the order of kRefusalReasons, so kChain itself gives index 0,
  // "chain". Earlier causes are not counted, nor are those past the last label. These counts are
  // for the whole run, not per group.
  if (r.Outcome == StepReport::kRefused && r.Why >= StepReport::kChain) {
    const size_t reason = r.Why - StepReport::kChain;
    if (reason < refusals_.size()) refusals_[reason].fetch_add(1, std::memory_order_relaxed);
  }
}

void Registry::Confirmed(const std::string& group, const zone::ConfirmOutcome& outcome) {
  const auto it =
      std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.name == group; });
  if (it == groups_.end()) return;
  GroupCounters& g = counters_[it - groups_.begin()];
  g.confirmations[outcome.Published ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
  // A timeout is counted by result only; its time would distort the histogram.
  if (!outcome.Published) return;
  const double seconds = std::chrono::duration<double>(outcome.Took).count();
  // Finds the first bound not below the time, so a bound belongs to its own bucket: 0.25 s goes to
  // index 1, 0.3 s to index 2 (up to 0.5), and 4000 s to index 12, past the last bound.
  const size_t bucket =
      std::lower_bound(kConfirmationBuckets.begin(), kConfirmationBuckets.end(), seconds) -
      kConfirmationBuckets.begin();
  g.confirmation_buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  g.confirmation_nanos.fetch_add(outcome.Took.count(), std::memory_order_relaxed);
}

Registry::ZoneView Registry::view(uint32_t zone) const {
  const Entry& e = entries_[zone];
  ZoneView v;
  v.zone = *e.name;
  v.group = groups_[e.group].name;
  v.plugin = groups_[e.group].plugin;
  // The texts below must be copied under the lock, because a Record of the same zone may overwrite
  // them.
  SpinGuard lock(e.busy);
  v.state = e.state;
  v.since = fromNanos(e.since_ns);
  // Before the first Record the stored check times are zero, so they are left unset rather than
  // shown as the epoch.
  if (e.result != kNoResult) {
    v.last_result = static_cast<StepReport::Result>(e.result);
    v.last_check = fromNanos(e.last_check_ns);
    v.next_check = fromNanos(e.next_check_ns);
  }
  if (e.reason) v.reason = *e.reason;
  if (e.progress) v.progress = *e.progress;
  v.in_progress = e.in_progress;
  return v;
}

std::optional<Registry::ZoneView> Registry::Find(std::string_view zone) const {
  auto it =
      std::lower_bound(by_name_.begin(), by_name_.end(), zone,
                       [this](uint32_t id, std::string_view z) { return *entries_[id].name < z; });
  // The search lands on the first name not below the one asked for, which may be another zone:
  // "b.example" between "a.example" and "c.example" lands on the latter. The match is exact,
  // letter case included.
  if (it == by_name_.end() || *entries_[*it].name != zone) return std::nullopt;
  return view(*it);
}

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the text holds the part (in lower case), ASCII letters of the
// text in any case.
bool containsFolded(std::string_view text, std::string_view lower_part) {
  return std::search(text.begin(), text.end(), lower_part.begin(), lower_part.end(),
                     [](char t, char p) { return lowerASCII(t) == p; }) != text.end();
}

}  // namespace

Registry::Page Registry::List(std::string_view after, size_t limit,
                              const std::function<bool(std::string_view)>& keep,
                              const Filter& filter) const {
  // Starts strictly after the given name, which need not be a zone's, so a page's next can be
  // passed back as `after`.
  auto it =
      std::upper_bound(by_name_.begin(), by_name_.end(), after,
                       [this](std::string_view a, uint32_t id) { return a < *entries_[id].name; });
  // A group that does not exist matches no zone.
  std::optional<size_t> group;
  if (!filter.group.empty()) {
    // One past the last index, which no entry has, so an unknown group filters out every zone
    // instead of none.
    group = groups_.size();
    for (size_t g = 0; g < groups_.size(); ++g) {
      if (groups_[g].name == filter.group) group = g;
    }
  }
  std::string part = filter.name;
  for (char& c : part) c = lowerASCII(c);
  const auto accepts = [&](uint32_t id) {
    const Entry& e = entries_[id];
    if (group && e.group != *group) return false;
    if (filter.state) {
      // Released before keep is called and before view takes the same lock.
      SpinGuard lock(e.busy);
      if (e.state != *filter.state) return false;
    }
    if (!part.empty() && !containsFolded(*e.name, part)) return false;
    return !keep || keep(*e.name);
  };
  Page page;
  for (; it != by_name_.end() && page.zones.size() < limit; ++it) {
    // view locks the entry anew, so a step ending in between can make a page filtered by state
    // show a zone already in another one.
    if (accepts(*it)) page.zones.push_back(view(*it));
  }
  // Says that unvisited zones remain, not that any will be accepted. With limit 2 and only a and b
  // of a, b, c accepted, next is b and the following page is empty. With limit 0 there is no next.
  if (it != by_name_.end() && !page.zones.empty()) page.next = page.zones.back().zone;
  return page;
}

Registry::Figures Registry::figures(WallTime now) const {
  Figures f;
  f.groups.resize(groups_.size());
  std::vector<std::array<int64_t, kZoneStates>> earliest(groups_.size());
  for (auto& e : earliest) e.fill(INT64_MAX);
  for (size_t i = 0; i < zones_; ++i) {
    const Entry& e = entries_[i];
    SpinGuard lock(e.busy);
    // The earliest entry time per group and state; INT64_MAX stays where no zone was seen.
    auto& slot = earliest[e.group][static_cast<size_t>(e.state)];
    slot = std::min(slot, e.since_ns);
  }
  const int64_t at = toNanos(now);
  for (size_t g = 0; g < groups_.size(); ++g) {
    GroupFigures& out = f.groups[g];
    const GroupCounters& c = counters_[g];
    out.name = groups_[g].name;
    for (size_t s = 0; s < kZoneStates; ++s) {
      // Counts are read after the walk, so a zone that moves meanwhile can leave a state with a
      // count but no age, or the reverse.
      out.zones[s] = static_cast<uint64_t>(std::max<int64_t>(c.zones[s].load(), 0));
      // With zones in a state since second 40 and second 70, at second 100 the age is 60 s. It is
      // held at zero when the wall clock was set back or a step was recorded with a time later
      // than now.
      if (earliest[g][s] != INT64_MAX)
        out.oldest[s] = Duration(std::max<int64_t>(at - earliest[g][s], 0));
    }
    for (size_t r = 0; r < kStepResults; ++r) out.checks[r] = c.checks[r].load();
    for (size_t r = 0; r < out.updates.size(); ++r) out.updates[r] = c.updates[r].load();
    out.ds_added = c.ds_added.load();
    out.ds_removed = c.ds_removed.load();
    for (size_t r = 0; r < out.bootstraps.size(); ++r) out.bootstraps[r] = c.bootstraps[r].load();
    for (size_t r = 0; r < out.removals.size(); ++r) out.removals[r] = c.removals[r].load();
    for (size_t r = 0; r < out.confirmations.size(); ++r) {
      out.confirmations[r] = c.confirmations[r].load();
    }
    for (size_t b = 0; b < out.confirmation_buckets.size(); ++b) {
      out.confirmation_buckets[b] = c.confirmation_buckets[b].load();
    }
    out.confirmation_total = Duration(c.confirmation_nanos.load());
  }
  for (size_t r = 0; r < refusals_.size(); ++r) f.refusals[r] = refusals_[r].load();
  return f;
}

}  // namespace keyferry::observe
