// The registrar's reply bodies. The first byte picks the decoder:
//   0: the account record (ovhMe)
//   1: a DS key record (ovhKey); a decoded key must encode and decode equal
//   2: a task record (ovhTask)
//   3: a list of IDs
//   4: the server time (an integer); the value must be the reply's number
//   5: the error of a reply outside 2xx (the next two bytes give the code)
//   6: the clock offset from the server time, against a fixed local time
// The rest of the input is the body.
#include <fmt/core.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/ovhv1/ovhv1_client.h"
#include "plugin/ovhv1/ovhv1_types.h"

namespace {

namespace ovh = keyferry::plugin::ovhv1;

[[noreturn]] void Fault(std::string_view what) {
  fmt::print(stderr, "invariant broken: {}\n", what);
  std::abort();
}

// The reply as a plain JSON document, to check what a decoder kept.
nlohmann::json Reparse(std::string_view body) {
  return nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
}

void CheckKey(std::string_view body) {
  ovh::ovhKey key;
  if (!ovh::DecodeJSON(body, key)) return;
  const std::string encoded = ovh::EncodeJSON(key);
  ovh::ovhKey again;
  if (auto st = ovh::DecodeJSON(encoded, again); !st) {
    Fault("an encoded key does not decode: " + st.error().message());
  }
  if (!(again == key)) Fault("decode(encode(key)) differs from key: " + encoded);
  ovh::ovhDSPayload payload{{key, again}};
  (void)ovh::EncodeJSON(payload);
}

void CheckServerTime(std::string_view body) {
  int64_t t = 0;
  if (!ovh::DecodeJSON(body, t)) return;
  const auto doc = Reparse(body);
  if (doc.is_number_unsigned()) {
    if (t < 0 || static_cast<uint64_t>(t) != doc.get<uint64_t>()) {
      Fault(fmt::format("server time {} decoded as {}", doc.dump(), t));
    }
  } else if (doc.is_number_integer()) {
    if (t != doc.get<int64_t>()) Fault(fmt::format("server time {} decoded as {}", doc.dump(), t));
  }
}

void CheckIDs(std::string_view body) {
  std::vector<int64_t> ids;
  if (!ovh::DecodeJSON(body, ids)) return;
  const auto doc = Reparse(body);
  if (doc.is_null()) {
    if (!ids.empty()) Fault("a null list decoded with IDs");
    return;
  }
  if (!doc.is_array() || doc.size() != ids.size()) Fault("ID list length differs from the reply");
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto& e = doc[i];
    const bool same = e.is_number_unsigned()
                          ? ids[i] >= 0 && static_cast<uint64_t>(ids[i]) == e.get<uint64_t>()
                          : ids[i] == e.get<int64_t>();
    if (!same) Fault(fmt::format("ID {} decoded as {}", e.dump(), ids[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 7;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (mode) {
    case 0: {
      ovh::ovhMe me;
      (void)ovh::DecodeJSON(body, me);
      break;
    }
    case 1:
      CheckKey(body);
      break;
    case 2: {
      ovh::ovhTask task;
      (void)ovh::DecodeJSON(body, task);
      break;
    }
    case 3:
      CheckIDs(body);
      break;
    case 4:
      CheckServerTime(body);
      break;
    case 5: {
      int64_t code = 400;
      if (body.size() >= 2) {
        code = static_cast<uint8_t>(body[0]) * 256 + static_cast<uint8_t>(body[1]);
        body.remove_prefix(2);
      }
      (void)ovh::ReplyError(code, std::string(body));
      break;
    }
    default:
      // A fixed local time well inside the Unix era keeps the findings
      // reproducible.
      (void)ovh::ClockOffset(1'700'000'000, body);
      break;
  }
  return 0;
}
