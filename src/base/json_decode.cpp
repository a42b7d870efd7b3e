/*
 * Gives the decoders one lookup and one error text, so that they match names and report mismatches
 * alike.
 */
#include "base/json_decode.h"

#include "base/text.h"

namespace keyferry {

const nlohmann::json* JSONMember(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* found = nullptr;
  // nlohmann::json objects iterate in key order, so of Name and name the second wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) found = &it.value();
  }
  return found;
}

std::unexpected<Error> JSONTypeError(std::string_view what, const nlohmann::json& v,
                                     std::string_view want) {
  return Failf(ErrorKind::kDataLoss, "json: cannot unmarshal {} into {} of type {}", v.type_name(),
               what, want);
}

}  // namespace keyferry
