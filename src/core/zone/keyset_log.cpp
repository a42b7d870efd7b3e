/*
 * Writes the key sets of a zone check to the debug log as one summary record and then one record
 * per entry, numbered from 0. The three public functions each test the debug level first, so
 * nothing is formatted when it is off. Additions and removals share one helper, while desired keys
 * and DS records have their own loops because their fields differ.
 */
#include "core/zone/keyset_log.h"

#include <fmt/format.h>

#include <string>

#include "dns/mnemonics.h"

namespace keyferry::zone {

namespace {

// The first 16 characters, then "..." whatever the length.
std::string shortDigest(std::string_view digest) {
  // A digest shorter than 16 characters is kept whole, since substr clamps the length; an empty
  // one becomes just "...".
  std::string out(digest.substr(0, 16));
  out += "...";
  return out;
}

// Tests neither the level nor for an empty list; logModifications does both before calling.
void logRecords(const logging::Logger& log, std::string_view summary, std::string_view entry,
                const std::vector<model::KeyRecord>& records) {
  log.Debug(summary, {{"count", records.size()}});
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    log.Debug(fmt::format("{}[{}]", entry, i),
              {{"tag", unsigned{r.Tag}},
               {"algorithm", dns::algoString(r.Algorithm)},
               {"digest_type", dns::digestTypeString(r.DigestType)},
               {"digest", shortDigest(r.Digest)}});
  }
}

}  // namespace

void logDesiredKeys(const logging::Logger& log, const std::vector<model::KeyRecord>& keys) {
  if (!log.Enabled(logging::Level::kDebug)) return;
  if (keys.empty()) {
    log.Debug("desired keys: empty");
    return;
  }
  log.Debug("desired keys fetched", {{"count", keys.size()}});
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& k = keys[i];
    // Flags is optional: an unset value is logged as an empty string, which keeps it distinct from
    // a real "0".
    log.Debug(fmt::format("desired_key[{}]", i),
              {{"tag", unsigned{k.Tag}},
               {"algorithm", dns::algoString(k.Algorithm)},
               {"digest_type", dns::digestTypeString(k.DigestType)},
               {"digest", shortDigest(k.Digest)},
               {"flags", k.Flags ? std::to_string(*k.Flags) : std::string()}});
  }
}

void logCurrentDS(const logging::Logger& log, const std::vector<dns::DSRecord>& current) {
  if (!log.Enabled(logging::Level::kDebug)) return;
  if (current.empty()) {
    log.Debug("current DS records: empty");
    return;
  }
  log.Debug("current DS records queried", {{"count", current.size()}});
  for (size_t i = 0; i < current.size(); ++i) {
    const auto& ds = current[i];
    log.Debug(fmt::format("current_ds[{}]", i),
              {{"tag", unsigned{ds.KeyTag}},
               {"algorithm", dns::algoString(ds.Algorithm)},
               {"digest_type", dns::digestTypeString(ds.DigestType)},
               {"digest", shortDigest(ds.Digest)}});
  }
}

void logModifications(const logging::Logger& log, const std::vector<model::KeyRecord>& to_add,
                      const std::vector<model::KeyRecord>& to_remove) {
  if (!log.Enabled(logging::Level::kDebug)) return;
  // Skipping an empty list here avoids a summary with count 0.
  if (!to_add.empty()) logRecords(log, "DS records to add", "to_add", to_add);
  if (!to_remove.empty()) logRecords(log, "DS records to remove", "to_remove", to_remove);
}

}  // namespace keyferry::zone
