// Duration texts and plugin option values. The first byte picks the path:
//   0: ParseDuration of the rest; a parsed duration must format to a text
//      that parses back to the same value.
//   1: ParseIntOption over a value built from the rest (text, integer,
//      float, boolean, null, list); a text accepted must be the decimal
//      form of the result (up to sign and leading zeros).
//   2: ParseDurationOption over a value built the same way.
#include <fmt/core.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/duration.h"
#include "base/value.h"
#include "plugin/options.h"

namespace {

using keyferry::Duration;
using keyferry::Value;
using keyferry::ValueMap;

[[noreturn]] void Fault(const std::string& what) {
  fmt::print(stderr, "invariant broken: {}\n", what);
  std::abort();
}

template <class T>
T Load(const uint8_t* data, size_t size) {
  T v{};
  std::memcpy(&v, data, std::min(size, sizeof(T)));
  return v;
}

// A value of the kind the second byte picks, made from the bytes after it.
Value MakeValue(const uint8_t* data, size_t size) {
  if (size == 0) return Value(nullptr);
  const uint8_t kind = data[0] % 7;
  ++data;
  --size;
  const std::string text(reinterpret_cast<const char*>(data), size);
  switch (kind) {
    case 0:
      return Value(text);
    case 1:
      return Value(Load<int64_t>(data, size));
    case 2:
      return Value(Load<double>(data, size));
    case 3:
      return Value(size > 0 && (data[0] & 1) != 0);
    case 4:
      return Value(Duration(Load<int64_t>(data, size)));
    case 5:
      return Value(keyferry::ValueList{Value(text)});
    default:
      return Value(nullptr);
  }
}

void CheckDuration(const std::string& text) {
  auto d = keyferry::ParseDuration(text);
  if (!d) return;
  const std::string formatted = keyferry::FormatDuration(*d);
  auto again = keyferry::ParseDuration(formatted);
  if (!again) Fault(fmt::format("{:?} formats as {:?}, which does not parse", text, formatted));
  if (*again != *d) {
    Fault(fmt::format("{:?} is {}ns, formats as {:?}, which parses as {}ns", text, d->count(),
                      formatted, again->count()));
  }
}

void CheckIntOption(const Value& v) {
  std::optional<ValueMap> options = ValueMap{{"max_concurrency", v}};
  auto n = keyferry::plugin::ParseIntOption(options, "max_concurrency", 1);
  if (!n || !v.is_string()) return;
  // The accepted text is a sign and digits; without leading zeros it is the
  // decimal form of the result.
  std::string s = v.as_string();
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  const size_t nz = s.find_first_not_of('0');
  s = nz == std::string::npos ? "0" : s.substr(nz);
  if (neg && s != "0") s.insert(0, "-");
  if (s != fmt::format("{}", *n)) Fault(fmt::format("{:?} gives {}", v.as_string(), *n));
}

void CheckDurationOption(const Value& v) {
  std::optional<ValueMap> options = ValueMap{{"timeout", v}};
  auto d = keyferry::plugin::ParseDurationOption(options, "timeout", Duration(7));
  if (!d) return;
  if (v.is_string()) {
    auto direct = keyferry::ParseDuration(v.as_string());
    if (!direct || *direct != *d) Fault(fmt::format("option {:?} disagrees", v.as_string()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  switch (mode) {
    case 0:
      CheckDuration(std::string(reinterpret_cast<const char*>(data), size));
      break;
    case 1:
      CheckIntOption(MakeValue(data, size));
      break;
    default:
      CheckDurationOption(MakeValue(data, size));
      break;
  }
  return 0;
}
