// Pure steps of the DS update: key texts, the complete key list, raw state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/value.h"
#include "plugin/ovhv1/ovhv1_types.h"
#include "plugin/plugin.h"

namespace keyferry::plugin::ovhv1 {

// "%d/%d/%d/%s": tag, algorithm, flags, public key.
std::string canonicalOVHKey(const ovhKey& k);
// "%d/%d": tag and algorithm, which identify a key for removal.
std::string tagAlgoKey(const KeyRecord& r);
std::string tagAlgoKeyFromOVH(const ovhKey& k);

struct DesiredKeys {
  std::vector<ovhKey> keys;  // sorted by canonical key text
  int added = 0;
  int removed = 0;
};
DesiredKeys buildDesiredKeys(const std::map<int64_t, ovhKey>& current,
                             const std::vector<KeyRecord>& to_add,
                             const std::vector<KeyRecord>& to_remove);

bool isDNSSECTask(const std::string& function);

// The "task_id" text of a raw state, or "missing task_id in OVH raw state".
Result<std::string> rawTaskID(const std::optional<ValueMap>& raw);
ValueMap buildRaw(const std::string& task_id);
UpdateResult runningTaskResult(const std::string& task_id, Duration wait);

// "done" finishes, "error"/"problem"/"cancelled" fail, anything else is pending.
struct Finished {
  bool finished;
  std::optional<UpdateResult> result;
  std::optional<Error> error;
};
Finished finishedTaskResult(const std::string& task_id, const std::string& status);

// The wait before the next poll of a pending task.
Duration pollWait(const ovhTask& task, bool allow_acceleration, Duration urgent, Duration passive,
                  int64_t now_unix_ns);

}  // namespace keyferry::plugin::ovhv1
