/*
 * Turns the registrar API's reply bodies into records and turns key records back into request
 * bodies. Each decoder parses the text, checks its outer shape and then reads the members one by
 * one through typed readers that report a mismatch as an error instead of converting it. The
 * record decoders write straight into the caller's record, so they should be given a fresh one:
 * absent members keep what was there, and a failed decode may leave it partly filled. Both
 * encoders share one key writer, so a key looks the same alone and inside a payload.
 */
#include "plugin/ovhv1/ovhv1_types.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_decode.h"
#include "base/text.h"

namespace keyferry::plugin::ovhv1 {

namespace {

using json = nlohmann::json;

// nlohmann reports malformed text, an empty body included, by throwing; the exception is turned
// into a kDataLoss error here so that none leaves the decoders.
Result<json> parseBody(std::string_view body) {
  try {
    return json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return Fail(std::string("decoding reply: ") + e.what(), ErrorKind::kDataLoss);
  }
}

std::unexpected<Error> typeError(std::string_view field, const json& v, std::string_view want) {
  return JSONTypeError(fmt::format("field {}", field), v, want);
}

// An integer within int64; nlohmann keeps larger ones as unsigned, which
// get<int64_t>() would wrap to a negative number.
bool isInt64(const json& v) {
  // A number written with a fraction or exponent, such as 5.0, is stored as floating point and
  // refused here.
  if (!v.is_number_integer()) return false;
  // Signed values fit by their type, so only unsigned ones need the bound: 9223372036854775807
  // passes, 9223372036854775808 does not.
  return !v.is_number_unsigned() || v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
}

// An absent or null member is no error and leaves out untouched, so the record's default stands.
// The name is what is looked up; the field is only the label for the error text. readString and
// readBool keep the same rules.
Status readInt(const json& obj, std::string_view name, std::string_view field, int64_t& out) {
  const json* m = JSONMember(obj, name);
  if (m == nullptr || m->is_null()) return Ok();
  if (!isInt64(*m)) return typeError(field, *m, "int64");
  out = m->get<int64_t>();
  return Ok();
}

Status readString(const json& obj, std::string_view name, std::string_view field,
                  std::string& out) {
  const json* m = JSONMember(obj, name);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_string()) return typeError(field, *m, "string");
  out = m->get<std::string>();
  return Ok();
}

Status readBool(const json& obj, std::string_view name, std::string_view field, bool& out) {
  const json* m = JSONMember(obj, name);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_boolean()) return typeError(field, *m, "bool");
  out = m->get<bool>();
  return Ok();
}

// A body of plain null is refused here as not an object, although a null member inside an object
// is accepted.
Result<json> parseObject(std::string_view body, std::string_view record) {
  auto doc = parseBody(body);
  if (!doc) return doc;
  if (!doc->is_object()) return typeError(record, *doc, "object");
  return doc;
}

}  // namespace

Status DecodeJSON(std::string_view body, ovhMe& out) {
  auto doc = parseObject(body, "ovhMe");
  if (!doc) return std::unexpected(doc.error());
  return readString(*doc, "nichandle", "ovhMe.nichandle", out.Nichandle);
}

Status DecodeJSON(std::string_view body, ovhKey& out) {
  auto doc = parseObject(body, "ovhKey");
  if (!doc) return std::unexpected(doc.error());
  // The braced list runs all six reads, in the order written, before the loop looks at the first
  // status. The earliest failure listed is returned, but members after it may already have been
  // stored in out.
  for (auto st : {readInt(*doc, "id", "ovhKey.id", out.ID),
                  readInt(*doc, "algorithm", "ovhKey.algorithm", out.Algorithm),
                  readInt(*doc, "flags", "ovhKey.flags", out.Flags),
                  readString(*doc, "publicKey", "ovhKey.publicKey", out.PublicKey),
                  readInt(*doc, "tag", "ovhKey.tag", out.Tag),
                  readString(*doc, "status", "ovhKey.status", out.Status)}) {
    if (!st) return st;
  }
  return Ok();
}

Status DecodeJSON(std::string_view body, ovhTask& out) {
  auto doc = parseObject(body, "ovhTask");
  if (!doc) return std::unexpected(doc.error());
  for (auto st : {readInt(*doc, "id", "ovhTask.id", out.ID),
                  readString(*doc, "function", "ovhTask.function", out.Function),
                  readString(*doc, "status", "ovhTask.status", out.Status),
                  readBool(*doc, "canAccelerate", "ovhTask.canAccelerate", out.CanAccelerate),
                  readBool(*doc, "canCancel", "ovhTask.canCancel", out.CanCancel),
                  readBool(*doc, "canRelaunch", "ovhTask.canRelaunch", out.CanRelaunch)}) {
    if (!st) return st;
  }
  const json* todo = JSONMember(*doc, "todoDate");
  if (todo != nullptr && !todo->is_null()) {
    if (!todo->is_string()) return typeError("ovhTask.todoDate", *todo, "time");
    auto t = ParseRFC3339(todo->get<std::string>());
    if (!t) return std::unexpected(t.error());
    out.TodoDate = *t;
  }
  return Ok();
}

Status DecodeJSON(std::string_view body, std::vector<int64_t>& out) {
  auto doc = parseBody(body);
  if (!doc) return std::unexpected(doc.error());
  // A null list counts as success and leaves out unchanged, so a caller starting with an empty
  // vector sees no IDs.
  if (doc->is_null()) return Ok();
  if (!doc->is_array()) return typeError("[]int64", *doc, "array");
  // Gathered aside and moved over at the end: a body such as [1, 2, "x"] fails at the third
  // element with out still as the caller passed it.
  std::vector<int64_t> ids;
  for (const auto& e : *doc) {
    if (!isInt64(e)) return typeError("[]int64", e, "int64");
    ids.push_back(e.get<int64_t>());
  }
  out = std::move(ids);
  return Ok();
}

Status DecodeJSON(std::string_view body, int64_t& out) {
  auto doc = parseBody(body);
  if (!doc) return std::unexpected(doc.error());
  // A bare number has no default to fall back on, so null is an error here, unlike in the readers
  // above.
  if (!isInt64(*doc)) return typeError("int64", *doc, "int64");
  out = doc->get<int64_t>();
  return Ok();
}

namespace {

// Algorithm, flags and tag are written even when 0; only the ID and the status can be left out.
void writeKey(JsonWriter& w, const ovhKey& k) {
  w.BeginObject();
  if (k.ID != 0) {
    w.Key("id");
    w.Int(k.ID);
  }
  w.Key("algorithm");
  w.Int(k.Algorithm);
  w.Key("flags");
  w.Int(k.Flags);
  w.Key("publicKey");
  w.String(k.PublicKey);
  w.Key("tag");
  w.Int(k.Tag);
  if (!k.Status.empty()) {
    w.Key("status");
    w.String(k.Status);
  }
  w.EndObject();
}

}  // namespace

std::string EncodeJSON(const ovhKey& k) {
  JsonWriter w(false);
  writeKey(w, k);
  return w.Take();
}

// With no keys the array is still written, giving {"keys":[]} rather than an object without the
// member.
std::string EncodeJSON(const ovhDSPayload& p) {
  JsonWriter w(false);
  w.BeginObject();
  w.Key("keys");
  w.BeginArray();
  for (const auto& k : p.Keys) writeKey(w, k);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace keyferry::plugin::ovhv1
