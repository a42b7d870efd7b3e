/*
 * Computes what the group's steps act on, without requests or a clock of its own. buildDesiredKeys
 * merges the current records with removals and additions into the full list to post. The other
 * functions pick out DNSSEC tasks, carry a task id through raw state, and turn a task's status and
 * date into a result or a wait.
 */
#include "plugin/ovhv1/ovhv1_helpers.h"

#include "base/text.h"

namespace keyferry::plugin::ovhv1 {

std::string canonicalOVHKey(const ovhKey& k) {
  return fmt::format("{}/{}/{}/{}", k.Tag, k.Algorithm, k.Flags, k.PublicKey);
}

std::string tagAlgoKey(const KeyRecord& r) { return fmt::format("{}/{}", r.Tag, r.Algorithm); }

std::string tagAlgoKeyFromOVH(const ovhKey& k) { return fmt::format("{}/{}", k.Tag, k.Algorithm); }

// Removals run before additions, so a key named in both stays in the list.
DesiredKeys buildDesiredKeys(const std::map<int64_t, ovhKey>& current,
                             const std::vector<KeyRecord>& to_add,
                             const std::vector<KeyRecord>& to_remove) {
  // Keys sharing a canonical text collapse; the one with the lowest id stays.
  std::map<std::string, ovhKey> working;
  for (const auto& [id, key] : current) working.emplace(canonicalOVHKey(key), key);
  DesiredKeys out;
  for (const auto& r : to_remove) {
    const std::string ta = tagAlgoKey(r);
    // Scans the whole map because tag and algorithm may fit several keys: two keys under 1/13 both
    // go, and removed grows by 2.
    for (auto it = working.begin(); it != working.end();) {
      if (tagAlgoKeyFromOVH(it->second) == ta) {
        it = working.erase(it);
        ++out.removed;
      } else {
        ++it;
      }
    }
  }
  for (const auto& r : to_add) {
    if (!r.Flags || !r.PublicKey) continue;  // known only from CDS
    ovhKey k;
    k.Algorithm = r.Algorithm;
    k.Flags = *r.Flags;
    k.PublicKey = *r.PublicKey;
    k.Tag = r.Tag;
    // A key already present is not counted, which lets startUpdate skip a needless post.
    if (working.emplace(canonicalOVHKey(k), k).second) ++out.added;
  }
  for (auto& [text, key] : working) out.keys.push_back(std::move(key));
  return out;
}

bool isDNSSECTask(const std::string& function) {
  const std::string f = ToLower(TrimSpace(function));
  return f.find("dnssec") != std::string::npos || f.find("domainds") != std::string::npos ||
         f.find("dsrecord") != std::string::npos;
}

Result<std::string> rawTaskID(const std::optional<ValueMap>& raw) {
  const Value* v = Lookup(raw, "task_id");
  if (v == nullptr || !v->is_string() || v->as_string().empty()) {
    return Fail("missing task_id in OVH raw state", ErrorKind::kFailedPrecondition);
  }
  return v->as_string();
}

ValueMap buildRaw(const std::string& task_id) { return ValueMap{{"task_id", Value(task_id)}}; }

UpdateResult runningTaskResult(const std::string& task_id, Duration wait) {
  return UpdateResult{true, buildRaw(task_id), wait};
}

// Poll relies on exactly one of result and error being set when finished is true.
Finished finishedTaskResult(const std::string& task_id, const std::string& status) {
  if (status == "done") return {true, UpdateResult{}, std::nullopt};
  if (status == "error" || status == "problem" || status == "cancelled") {
    return {true, std::nullopt,
            Error(fmt::format("task {} ended with status {}", task_id, Quote(status)))};
  }
  return {false, std::nullopt, std::nullopt};
}

Duration pollWait(const ovhTask& task, bool allow_acceleration, Duration urgent, Duration passive,
                  int64_t now_unix_ns) {
  // The passive wait is only for a task that could be accelerated when the options forbid it.
  if (!task.CanAccelerate || allow_acceleration) return urgent;
  if (task.TodoDate) {
    const int64_t todo_ns = task.TodoDate->unix_seconds * 1000000000 + task.TodoDate->nanos;
    // All terms are nanoseconds. A task due in 600 s with a passive wait of 3600 s gives 4200 s;
    // one due 4000 s ago gives -400 s, so the plain passive wait applies.
    const int64_t left = todo_ns + passive.count() - now_unix_ns;
    if (left > 0) return Duration(left);
  }
  return passive;
}

}  // namespace keyferry::plugin::ovhv1
