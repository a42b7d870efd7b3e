// Debug records of the key sets a zone step sees during a check: the
// desired key set, the current DS set and the records to add and remove.
#pragma once

#include <vector>

#include "dns/records.h"
#include "logging/logging.h"
#include "model/key_record.h"

namespace keyferry::zone {

// Each logs at debug level through the per-zone logger: a summary with the
// count (or one record for an empty set), then one record per entry.
void logDesiredKeys(const logging::Logger& log, const std::vector<model::KeyRecord>& keys);
void logCurrentDS(const logging::Logger& log, const std::vector<dns::DSRecord>& current);
// The records to add first, then those to remove; an empty list logs nothing.
void logModifications(const logging::Logger& log, const std::vector<model::KeyRecord>& to_add,
                      const std::vector<model::KeyRecord>& to_remove);

}  // namespace keyferry::zone
