#include "core/zone/decide.h"

#include <algorithm>

#include "core/compare/compare.h"

namespace keyferry::zone {

KeySetVerdict CheckKeySet(const dns::FetchResult& fetched, bool requires_cdnskey) {
  if (fetched.sentinel) return KeySetVerdict::kSentinel;
  if (fetched.keys.empty()) return KeySetVerdict::kEmpty;
  if (requires_cdnskey && std::any_of(fetched.keys.begin(), fetched.keys.end(),
                                      [](const model::KeyRecord& k) { return !k.PublicKey; })) {
    return KeySetVerdict::kCDNSKEYMissing;
  }
  return KeySetVerdict::kUsable;
}

std::optional<plugin::UpdateRequest> ContinuationRequest(
    const std::string& zone, const std::optional<status::ZoneState>& state) {
  if (!state || !state->InProgress) return std::nullopt;
  plugin::UpdateRequest req;
  req.Zone = zone;
  req.Raw = state->Raw ? *state->Raw : ValueMap{};
  return req;
}

std::optional<plugin::UpdateRequest> AlignmentRequest(
    const std::string& zone, const std::vector<dns::DSRecord>& current,
    const std::vector<model::KeyRecord>& desired) {
  auto diff = compare::CompareDS(current, desired);
  if (diff.ToAdd.empty() && diff.ToRemove.empty()) return std::nullopt;
  plugin::UpdateRequest req;
  req.Zone = zone;
  req.ToAdd = std::move(diff.ToAdd);
  req.ToRemove = std::move(diff.ToRemove);
  return req;
}

Duration WaitAfterUpdate(const plugin::UpdateResult& result, Duration check_interval) {
  if (!result.InProgress) return check_interval;
  return result.NextWait > Duration::zero() ? result.NextWait : kDefaultInProgressWait;
}

}  // namespace keyferry::zone
