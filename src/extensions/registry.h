#pragma once
// What the loaded packages export: one module per package, the global entry
// points by name and the object types by (module index, type_id). Built in one
// pass; entries may not take a built-in global's name nor another package's.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "extensions/package.h"

namespace qx {

struct ExtensionModule {
  std::string name;
  std::string version;
  std::string path;
  uint64_t index = 0;
  ExtensionKind kind = ExtensionKind::Qx;
};

struct ExtensionEntry {
  std::string name;
  std::vector<BindingParam> params;
  std::string returns;
  uint64_t module = 0;
  uint32_t call_id = 0;
};

struct ExtensionMethod {
  std::string name;
  std::vector<BindingParam> params;
  std::string returns;
  uint64_t module = 0;
  uint32_t type_id = 0;
  uint32_t call_id = 0;
  MethodLifecycle lifecycle = MethodLifecycle::Call;
};

struct ExtensionObjectType {
  std::string name;
  std::vector<ExtensionMethod> methods;
  uint64_t module = 0;
  uint32_t type_id = 0;
};

struct ObjectTypeKey {
  uint64_t module;
  uint32_t type_id;
  bool operator==(const ObjectTypeKey&) const = default;
};
struct ObjectTypeKeyHash {
  size_t operator()(const ObjectTypeKey& k) const noexcept {
    return std::hash<uint64_t>()(k.module * 0x9E3779B97F4A7C15ull ^ k.type_id);
  }
};

struct ExtensionRegistry {
  std::vector<ExtensionModule> modules;
  std::unordered_map<std::string, ExtensionEntry> entries;
  std::unordered_map<ObjectTypeKey, ExtensionObjectType, ObjectTypeKeyHash> object_types;
};

// The names of the language's own globals and library objects, in stored order.
extern const std::array<std::string_view, 53> kReservedExtensionNames;

Result<ExtensionRegistry> build_extension_registry(std::vector<ExtensionPackage> packages);

}  // namespace qx
