/*
 * Builds JSON text by appending to one string in a single pass. Each key and value first goes
 * through beforeValue, which places commas and line breaks from the stack of open containers, and
 * then appends its own text. Write walks a Value recursively through these same calls. Callers
 * must pair each Begin with its End and give a Key before each value inside an object.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace keyferry {

void AppendJsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    // Plain printable ASCII, the bulk of every status file, goes in whole runs.
    size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(hex[b >> 4]);
          out.push_back(hex[b & 15]);
          break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    // From here the byte is 0x80 or above. An invalid one costs a single byte, so decoding picks
    // up again at the next; two bad bytes in a row give two replacements.
    const Rune r = DecodeRune(s, i);
    if (r.cp < 0) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      out += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out.push_back('"');
}

bool AppendJsonFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  const double a = std::fabs(v);
  // Zero is kept out of the exponent form, since it is below 1e-6 and would otherwise come out as
  // 0e+00.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  // With no precision given, to_chars writes the shortest digits that read back to the same
  // double. Fixed form only meets zero and sizes from 1e-6 to below 1e21, so 64 bytes are enough.
  auto res = std::to_chars(buf, buf + sizeof(buf), v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    // e-07 becomes e-7, as Go writes it.
    const size_t n = t.size();
    // For 1e-07 the test finds e, - and 0 before the last digit and writes 1e- and 7. Exponents
    // such as e-10 or e+21 don't match and stay whole.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out.push_back(t[n - 1]);
      return true;
    }
  }
  out.append(t);
  return true;
}

void JsonWriter::newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * 2, ' ');
}

void JsonWriter::beforeValue() {
  // The key has already placed the comma and the indentation, so its value follows on the same
  // line and only clears the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  if (!stack_.back().empty) out_.push_back(',');
  stack_.back().empty = false;
  if (indent_) newline();
}

void JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({});
}

void JsonWriter::EndObject() {
  const bool empty = stack_.back().empty;
  // Popped before the line break, so that the closing bracket is indented at the parent's depth.
  stack_.pop_back();
  if (indent_ && !empty) newline();
  out_.push_back('}');
}

void JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({});
}

void JsonWriter::EndArray() {
  EndObject();
  // EndObject has just appended a closing brace as the last character; it is replaced here, so
  // both kinds of container share one closing path.
  out_.back() = ']';
}

void JsonWriter::Key(std::string_view key) {
  beforeValue();
  AppendJsonString(out_, key);
  out_.push_back(':');
  if (indent_) out_.push_back(' ');
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

Status JsonWriter::Double(double v) {
  // Checked before beforeValue, so a refused number leaves no stray comma behind.
  if (!std::isfinite(v)) {
    return Fail("json: unsupported value: " +
                    std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")),
                ErrorKind::kInvalidArgument);
  }
  beforeValue();
  AppendJsonFloat(out_, v);
  return Ok();
}

void JsonWriter::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void JsonWriter::Null() {
  beforeValue();
  out_ += "null";
}

// An error returns at once with the outer containers still open, so the text written so far is
// incomplete and must be discarded.
Status JsonWriter::Write(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      Null();
      return Ok();
    case Value::Kind::kBool:
      Bool(v.as_bool());
      return Ok();
    case Value::Kind::kInt:
      Int(v.as_int());
      return Ok();
    case Value::Kind::kDouble:
      return Double(v.as_double());
    case Value::Kind::kString:
      String(v.as_string());
      return Ok();
    case Value::Kind::kDateTime:
      String(v.as_datetime().text);
      return Ok();
    case Value::Kind::kDuration:
      Int(v.as_duration().count());
      return Ok();
    case Value::Kind::kList:
      BeginArray();
      for (const auto& e : v.as_list()) {
        if (auto st = Write(e); !st) return st;
      }
      EndArray();
      return Ok();
    case Value::Kind::kMap:
      BeginObject();
      for (const auto& [k, e] : v.as_map()) {
        Key(k);
        if (auto st = Write(e); !st) return st;
      }
      EndObject();
      return Ok();
  }
  return Ok();
}

}  // namespace keyferry
