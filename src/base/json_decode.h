// Helpers of the decoders that read JSON parsed by nlohmann-json (the status
// file, registrar replies): member lookup and the type-mismatch error.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace keyferry {

// The member of an object named without regard to letter case; the last
// matching member wins, as a later duplicate would overwrite an earlier one.
// Null when there is none.
const nlohmann::json* JSONMember(const nlohmann::json& obj, std::string_view name);

// "json: cannot unmarshal <type of v> into <what> of type <want>", of kind
// data loss (the document is not what it should be).
std::unexpected<Error> JSONTypeError(std::string_view what, const nlohmann::json& v,
                                     std::string_view want);

}  // namespace keyferry
