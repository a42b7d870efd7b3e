// Debug records of the key sets a zone runner sees during a check: the
// desired key set, the current DS set and the records to add and remove.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/dns/records.h"
#include "logging/logging.h"
#include "plugin/plugin.h"

namespace keyferry::zone {

// DNSSEC algorithm mnemonic ("ECDSAP256SHA256", ...; "UNKNOWN" otherwise).
std::string_view algoString(uint8_t algorithm);
// DS digest type mnemonic ("SHA256", ...; "UNKNOWN" otherwise).
std::string_view digestTypeString(uint8_t digest_type);

// Each logs at debug level through the per-zone logger: a summary with the
// count (or one record for an empty set), then one record per entry.
void logDesiredKeys(const logging::Logger& log, const std::vector<plugin::KeyRecord>& keys);
void logCurrentDS(const logging::Logger& log, const std::vector<dns::DSRecord>& current);
// The records to add first, then those to remove; an empty list logs nothing.
void logModifications(const logging::Logger& log, const std::vector<plugin::KeyRecord>& to_add,
                      const std::vector<plugin::KeyRecord>& to_remove);

}  // namespace keyferry::zone
