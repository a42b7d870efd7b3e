#include "plugin/ovhv1/ovhv1_types.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_decode.h"
#include "base/text.h"

namespace keyferry::plugin::ovhv1 {

namespace {

using json = nlohmann::json;

Result<json> Parse(std::string_view body) {
  try {
    return json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    return Fail(std::string("decoding reply: ") + e.what(), ErrorKind::kDataLoss);
  }
}

std::unexpected<Error> TypeError(std::string_view field, const json& v, std::string_view want) {
  return JSONTypeError(fmt::format("field {}", field), v, want);
}

// An integer within int64; nlohmann keeps larger ones as unsigned, which
// get<int64_t>() would wrap to a negative number.
bool IsInt64(const json& v) {
  if (!v.is_number_integer()) return false;
  return !v.is_number_unsigned() || v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
}

Status ReadInt(const json& obj, std::string_view name, std::string_view field, int64_t& out) {
  const json* m = JSONMember(obj, name);
  if (m == nullptr || m->is_null()) return Ok();
  if (!IsInt64(*m)) return TypeError(field, *m, "int64");
  out = m->get<int64_t>();
  return Ok();
}

Status ReadString(const json& obj, std::string_view name, std::string_view field,
                  std::string& out) {
  const json* m = JSONMember(obj, name);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_string()) return TypeError(field, *m, "string");
  out = m->get<std::string>();
  return Ok();
}

Status ReadBool(const json& obj, std::string_view name, std::string_view field, bool& out) {
  const json* m = JSONMember(obj, name);
  if (m == nullptr || m->is_null()) return Ok();
  if (!m->is_boolean()) return TypeError(field, *m, "bool");
  out = m->get<bool>();
  return Ok();
}

Result<json> ParseObject(std::string_view body, std::string_view record) {
  auto doc = Parse(body);
  if (!doc) return doc;
  if (!doc->is_object()) return TypeError(record, *doc, "object");
  return doc;
}

}  // namespace

Status DecodeJSON(std::string_view body, ovhMe& out) {
  auto doc = ParseObject(body, "ovhMe");
  if (!doc) return std::unexpected(doc.error());
  return ReadString(*doc, "nichandle", "ovhMe.nichandle", out.Nichandle);
}

Status DecodeJSON(std::string_view body, ovhKey& out) {
  auto doc = ParseObject(body, "ovhKey");
  if (!doc) return std::unexpected(doc.error());
  for (auto st : {ReadInt(*doc, "id", "ovhKey.id", out.ID),
                  ReadInt(*doc, "algorithm", "ovhKey.algorithm", out.Algorithm),
                  ReadInt(*doc, "flags", "ovhKey.flags", out.Flags),
                  ReadString(*doc, "publicKey", "ovhKey.publicKey", out.PublicKey),
                  ReadInt(*doc, "tag", "ovhKey.tag", out.Tag),
                  ReadString(*doc, "status", "ovhKey.status", out.Status)}) {
    if (!st) return st;
  }
  return Ok();
}

Status DecodeJSON(std::string_view body, ovhTask& out) {
  auto doc = ParseObject(body, "ovhTask");
  if (!doc) return std::unexpected(doc.error());
  for (auto st : {ReadInt(*doc, "id", "ovhTask.id", out.ID),
                  ReadString(*doc, "function", "ovhTask.function", out.Function),
                  ReadString(*doc, "status", "ovhTask.status", out.Status),
                  ReadBool(*doc, "canAccelerate", "ovhTask.canAccelerate", out.CanAccelerate),
                  ReadBool(*doc, "canCancel", "ovhTask.canCancel", out.CanCancel),
                  ReadBool(*doc, "canRelaunch", "ovhTask.canRelaunch", out.CanRelaunch)}) {
    if (!st) return st;
  }
  const json* todo = JSONMember(*doc, "todoDate");
  if (todo != nullptr && !todo->is_null()) {
    if (!todo->is_string()) return TypeError("ovhTask.todoDate", *todo, "time");
    auto t = ParseRFC3339(todo->get<std::string>());
    if (!t) return std::unexpected(t.error());
    out.TodoDate = *t;
  }
  return Ok();
}

Status DecodeJSON(std::string_view body, std::vector<int64_t>& out) {
  auto doc = Parse(body);
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_null()) return Ok();
  if (!doc->is_array()) return TypeError("[]int64", *doc, "array");
  std::vector<int64_t> ids;
  for (const auto& e : *doc) {
    if (!IsInt64(e)) return TypeError("[]int64", e, "int64");
    ids.push_back(e.get<int64_t>());
  }
  out = std::move(ids);
  return Ok();
}

Status DecodeJSON(std::string_view body, int64_t& out) {
  auto doc = Parse(body);
  if (!doc) return std::unexpected(doc.error());
  if (!IsInt64(*doc)) return TypeError("int64", *doc, "int64");
  out = doc->get<int64_t>();
  return Ok();
}

namespace {

void WriteKey(JsonWriter& w, const ovhKey& k) {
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
  WriteKey(w, k);
  return w.Take();
}

std::string EncodeJSON(const ovhDSPayload& p) {
  JsonWriter w(false);
  w.BeginObject();
  w.Key("keys");
  w.BeginArray();
  for (const auto& k : p.Keys) WriteKey(w, k);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

}  // namespace keyferry::plugin::ovhv1
