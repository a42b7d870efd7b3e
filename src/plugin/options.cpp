/*
 * Reads single values out of a plugin's option table as integers, durations, text or a presence
 * test. The integer and duration readers return the default for an absent or null key, and an
 * error naming the key for a value they cannot use. The text reader has no error path, so its
 * callers must check for an empty result themselves.
 */
#include "plugin/options.h"

#include <cmath>
#include <limits>

#include "base/text.h"

namespace keyferry::plugin {

namespace {

std::unexpected<Error> unsupportedType(const std::string& key, const Value& v) {
  return Failf(ErrorKind::kInvalidArgument, "unsupported {} type {}", key, v.type_name());
}

}  // namespace

Result<int64_t> ParseIntOption(const std::optional<ValueMap>& options, const std::string& key,
                               int64_t def) {
  const Value* v = Lookup(options, key);
  if (v == nullptr || v->is_null()) return def;
  switch (v->kind()) {
    case Value::Kind::kInt:
      return v->as_int();
    case Value::Kind::kDouble: {
      // The fraction goes before the range test, so 2.9 gives 2 and -2.9 gives -2. The default is
      // returned untested, and callers apply narrower limits themselves.
      const double t = std::trunc(v->as_double());
      // Outside the int64 range (or NaN) the conversion has no meaningful result.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) {
        return Failf(ErrorKind::kInvalidArgument, "invalid {} {}: value out of range", key,
                     v->as_double());
      }
      return static_cast<int64_t>(t);
    }
    case Value::Kind::kString: {
      auto n = ParseDecimal(v->as_string());
      if (!n) return WrapFail(fmt::format("invalid {} {}", key, Quote(v->as_string())), n.error());
      return *n;
    }
    default:
      return unsupportedType(key, *v);
  }
}

Result<Duration> ParseDurationOption(const std::optional<ValueMap>& options, const std::string& key,
                                     Duration def) {
  const Value* v = Lookup(options, key);
  if (v == nullptr || v->is_null()) return def;
  // A number such as 30 matches neither branch and ends in the type error.
  if (v->is_duration()) return v->as_duration();
  if (v->is_string()) {
    auto d = ParseDuration(v->as_string());
    if (!d) return WrapFail(fmt::format("invalid {} {}", key, Quote(v->as_string())), d.error());
    return *d;
  }
  return unsupportedType(key, *v);
}

std::string TextOption(const ValueMap& options, const std::string& key) {
  const Value* v = Lookup(options, key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// A value of the wrong kind still counts as present, so a caller can go on to parse it and report
// the error.
bool HasOption(const ValueMap& options, const std::string& key) {
  const Value* v = Lookup(options, key);
  return v != nullptr && !v->is_null();
}

}  // namespace keyferry::plugin
