#include "core/zone/keyset_log.h"

#include <fmt/format.h>

#include <string>

namespace keyferry::zone {

std::string_view algoString(uint8_t algorithm) {
  switch (algorithm) {
    case 1:
      return "RSAMD5";
    case 2:
      return "DH";
    case 3:
      return "DSA";
    case 5:
      return "RSASHA1";
    case 6:
      return "DSA-NSEC3-SHA1";
    case 7:
      return "RSASHA1-NSEC3-SHA1";
    case 8:
      return "RSASHA256";
    case 10:
      return "RSASHA512";
    case 12:
      return "ECC-GOST";
    case 13:
      return "ECDSAP256SHA256";
    case 14:
      return "ECDSAP384SHA384";
    case 15:
      return "ED25519";
    case 16:
      return "ED448";
    case 252:
      return "INDIRECT";
    case 253:
      return "PRIVATEDNS";
    case 254:
      return "PRIVATEOID";
    default:
      return "UNKNOWN";
  }
}

std::string_view digestTypeString(uint8_t digest_type) {
  switch (digest_type) {
    case 1:
      return "SHA1";
    case 2:
      return "SHA256";
    case 3:
      return "GOST94";
    case 4:
      return "SHA384";
    case 5:
      return "SHA512";
    default:
      return "UNKNOWN";
  }
}

namespace {

// The first 16 characters, then "..." whatever the length.
std::string ShortDigest(std::string_view digest) {
  std::string out(digest.substr(0, 16));
  out += "...";
  return out;
}

void LogRecords(const logging::Logger& log, std::string_view summary, std::string_view entry,
                const std::vector<plugin::KeyRecord>& records) {
  log.Debug(summary, {{"count", records.size()}});
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    log.Debug(fmt::format("{}[{}]", entry, i), {{"tag", unsigned{r.Tag}},
                                                {"algorithm", algoString(r.Algorithm)},
                                                {"digest_type", digestTypeString(r.DigestType)},
                                                {"digest", ShortDigest(r.Digest)}});
  }
}

}  // namespace

void logDesiredKeys(const logging::Logger& log, const std::vector<plugin::KeyRecord>& keys) {
  if (!log.Enabled(logging::Level::kDebug)) return;
  if (keys.empty()) {
    log.Debug("desired keys: empty");
    return;
  }
  log.Debug("desired keys fetched", {{"count", keys.size()}});
  for (size_t i = 0; i < keys.size(); ++i) {
    const auto& k = keys[i];
    log.Debug(fmt::format("desired_key[{}]", i),
              {{"tag", unsigned{k.Tag}},
               {"algorithm", algoString(k.Algorithm)},
               {"digest_type", digestTypeString(k.DigestType)},
               {"digest", ShortDigest(k.Digest)},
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
    log.Debug(fmt::format("current_ds[{}]", i), {{"tag", unsigned{ds.KeyTag}},
                                                 {"algorithm", algoString(ds.Algorithm)},
                                                 {"digest_type", digestTypeString(ds.DigestType)},
                                                 {"digest", ShortDigest(ds.Digest)}});
  }
}

void logModifications(const logging::Logger& log, const std::vector<plugin::KeyRecord>& to_add,
                      const std::vector<plugin::KeyRecord>& to_remove) {
  if (!log.Enabled(logging::Level::kDebug)) return;
  if (!to_add.empty()) LogRecords(log, "DS records to add", "to_add", to_add);
  if (!to_remove.empty()) LogRecords(log, "DS records to remove", "to_remove", to_remove);
}

}  // namespace keyferry::zone
