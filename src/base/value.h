// The dynamic value: plugin options decoded from TOML and raw plugin state
// read back from the status file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/duration.h"

namespace keyferry {

// A TOML date, time or date-time, kept in its RFC 3339 text form.
struct DateTime {
  std::string text;
  bool operator==(const DateTime&) const = default;
};

class Value;
using ValueList = std::vector<Value>;
using ValueMap = std::map<std::string, Value>;  // keys in ascending byte order

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kDouble, kString, kDateTime, kDuration, kList, kMap };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int v) : v_(static_cast<int64_t>(v)) {}
  Value(int64_t v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(DateTime t) : v_(std::move(t)) {}
  Value(Duration d) : v_(d) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(ValueMap m) : v_(std::move(m)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_double() const { return kind() == Kind::kDouble; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_datetime() const { return kind() == Kind::kDateTime; }
  bool is_duration() const { return kind() == Kind::kDuration; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }

  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const DateTime& as_datetime() const { return std::get<DateTime>(v_); }
  Duration as_duration() const { return std::get<Duration>(v_); }
  const ValueList& as_list() const { return std::get<ValueList>(v_); }
  ValueList& as_list() { return std::get<ValueList>(v_); }
  const ValueMap& as_map() const { return std::get<ValueMap>(v_); }
  ValueMap& as_map() { return std::get<ValueMap>(v_); }

  // The name of the value's type, as error messages print it.
  const char* type_name() const;

  bool operator==(const Value& o) const { return v_ == o.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, DateTime, Duration, ValueList,
               ValueMap>
      v_;
};

// Looks a key up in an optional map; nullptr when absent.
const Value* Lookup(const std::optional<ValueMap>& m, const std::string& key);
const Value* Lookup(const ValueMap& m, const std::string& key);

}  // namespace keyferry
