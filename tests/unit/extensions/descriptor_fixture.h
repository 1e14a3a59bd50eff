#pragma once
// Descriptor texts for tests: the template manifest and bindings as
// (key, JSON text) lists, so a table row changes, drops or adds one key.
#include <string>
#include <utility>
#include <vector>

namespace qx::test {

using JsonFields = std::vector<std::pair<std::string, std::string>>;

// `value` empty drops the key; a key not in `base` is appended.
inline std::string json_object(JsonFields base, const JsonFields& changes = {}) {
  for (const auto& [key, value] : changes) {
    bool found = false;
    for (auto it = base.begin(); it != base.end(); ++it)
      if (it->first == key) {
        found = true;
        if (value.empty())
          base.erase(it);
        else
          it->second = value;
        break;
      }
    if (!found && !value.empty()) base.emplace_back(key, value);
  }
  std::string out = "{";
  for (size_t i = 0; i < base.size(); ++i) out += (i ? ",\n  \"" : "\n  \"") + base[i].first + "\": " + base[i].second;
  return out + "\n}";
}

inline JsonFields manifest_fields() {
  return {{"format", R"("qxs")"},          {"format_version", "1"},   {"name", R"("demo")"},
          {"version", R"("1.0.0")"},       {"description", R"("demo extension")"},
          {"author", R"("")"},             {"kind", R"("qx")"},       {"abi", R"("qxs-qx-1")"},
          {"qx_min_version", R"("1.1.3")"}, {"api_version", "1"},     {"entry", R"("src/lib.qx")"},
          {"bindings", R"("bindings.json")"}, {"permissions", "[]"}};
}

inline std::string manifest_text(const JsonFields& changes = {}) { return json_object(manifest_fields(), changes); }

inline std::string demo_bindings_text() {
  return R"({"api_version": 1,
  "functions": [{"name": "demo", "id": 1, "params": [{"name": "value", "type": "int"}], "returns": "Demo"}],
  "objects": [{"name": "Demo", "type_id": 1, "methods": [
    {"name": "add", "id": 2, "params": [{"name": "value", "type": "int"}], "returns": "Demo"},
    {"name": "value", "id": 3, "returns": "int"},
    {"name": "close", "id": 4, "returns": "bool", "lifecycle": "dispose"}]}]})";
}

}  // namespace qx::test
