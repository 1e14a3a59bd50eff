#include "libs/reqwest/reqwest_json.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace qx {
namespace {

// A copy that the compact JSON writer renders as the request body wants it;
// a container met again on its own path (a cycle) becomes null.
Value json_shape(const Value& v, std::unordered_set<const void*>& path) {
  switch (v.kind()) {
    case Kind::Null:
    case Kind::Empty:
    case Kind::Int:
    case Kind::Float:
    case Kind::Bool:
    case Kind::String: return v;
    case Kind::Array: {
      if (!path.insert(v.identity()).second) return Value::null();
      std::vector<Value> items;
      for (const Value& item : v.as_array().items) items.push_back(json_shape(item, path));
      path.erase(v.identity());
      return Value::array(std::move(items));
    }
    case Kind::Object: {
      if (!path.insert(v.identity()).second) return Value::null();
      std::vector<const ObjectMap::Entry*> entries;
      for (const auto& e : v.as_object()) entries.push_back(&e);
      std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->key < b->key; });
      ObjectMap out;
      for (const auto* e : entries) out.insert(std::string_view(e->key), json_shape(e->value, path));
      path.erase(v.identity());
      return Value::object_from_map(std::move(out));
    }
    default: return Value::string(v.to_string());
  }
}

}  // namespace

std::string value_to_json_text(const Value& v) {
  std::unordered_set<const void*> path;
  return json_shape(v, path).to_json();
}

}  // namespace qx
