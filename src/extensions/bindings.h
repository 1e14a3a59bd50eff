#pragma once
// The bindings file of an extension: its public functions, object types and
// methods with parameters, roles, return types and call IDs, read strictly
// and checked against the already validated manifest.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/manifest.h"
#include "value/result.h"

namespace qx {

enum class BindingType : uint8_t { Any, Empty, Null, Bool, Int, Float, String, Bytes, Array, Object };
enum class ParamRole : uint8_t { Value, PathRead, PathWrite, PathDir };
enum class MethodLifecycle : uint8_t { Call, Dispose };

std::string_view binding_type_name(BindingType type) noexcept;
std::string_view param_role_name(ParamRole role) noexcept;
// Every type keyword but "any".
bool is_primitive_type_name(std::string_view text) noexcept;

struct BindingParam {
  std::string name;
  BindingType type = BindingType::Any;
  ParamRole role = ParamRole::Value;
};

struct BindingFunction {
  std::string name;
  uint32_t id = 0;
  std::vector<BindingParam> params;
  std::string returns;
};

struct BindingMethod {
  std::string name;
  uint32_t id = 0;
  std::vector<BindingParam> params;
  std::string returns;
  MethodLifecycle lifecycle = MethodLifecycle::Call;
};

struct BindingObject {
  std::string name;
  uint32_t type_id = 0;
  std::vector<BindingMethod> methods;
};

struct ExtensionBindings {
  uint32_t api_version = 0;
  std::vector<BindingFunction> functions;
  std::vector<BindingObject> objects;

  static Result<ExtensionBindings> parse(std::string_view text, const ExtensionManifest& manifest);
};

// The checks every function and method passes; adds `id` to `ids`.
Result<void> validate_binding_callable(std::string_view label, std::string_view name, uint32_t id,
                                       const std::vector<BindingParam>& params, std::string_view returns,
                                       const ExtensionManifest& manifest, const std::set<std::string, std::less<>>& objects,
                                       std::set<uint32_t>& ids);

}  // namespace qx
