// A JSON writer with exact output rules: Go-compatible HTML-safe escaping
// (<, >, & as \u003c \u003e \u0026; U+2028/U+2029 escaped; invalid UTF-8
// as \ufffd), shortest round-trip floats (exponent form below 1e-6 and from
// 1e21), optional two-space indentation with empty containers as {} / [].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/value.h"

namespace keyferry {

class JsonWriter {
 public:
  explicit JsonWriter(bool indent) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Fails for NaN and infinities, which JSON cannot hold.
  Status Double(double v);
  void Bool(bool b);
  void Null();
  // Writes a dynamic value; maps with sorted keys. Durations as integers.
  Status Write(const Value& v);

  // Room for n bytes of output, so that a large document grows without
  // being copied again and again.
  void Reserve(size_t n) { out_.reserve(n); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();

  struct Frame {
    bool empty = true;
  };
  bool indent_;
  bool after_key_ = false;
  std::vector<Frame> stack_;
  std::string out_;
};

void AppendJsonString(std::string& out, std::string_view s);
// Go's encoding/json float form; false for non-finite values.
bool AppendJsonFloat(std::string& out, double v);

}  // namespace keyferry
