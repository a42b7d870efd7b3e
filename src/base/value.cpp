/*
 * Names a value's kind for messages and finds map entries without inserting.
 */
#include "base/value.h"

namespace keyferry {

const char* Value::type_name() const {
  switch (kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int64";
    case Kind::kDouble:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kDateTime:
      return "datetime";
    case Kind::kDuration:
      return "duration";
    case Kind::kList:
      return "list";
    case Kind::kMap:
      return "map";
  }
  return "unknown";
}

const Value* Lookup(const ValueMap& m, const std::string& key) {
  auto it = m.find(key);
  // Points into the map itself, so it holds only while that entry exists.
  return it == m.end() ? nullptr : &it->second;
}

const Value* Lookup(const std::optional<ValueMap>& m, const std::string& key) {
  // A missing map and a missing key look the same to the caller.
  return m ? Lookup(*m, key) : nullptr;
}

}  // namespace keyferry
