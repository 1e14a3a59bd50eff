#pragma once
// The entry points through which the machine reaches the extension runners,
// which live in a library above it: installed once at start
// (`register_extension_runtime`); until then a project has no extensions.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "value/result.h"
#include "value/value.h"
#include "vm/services.h"

namespace qx {

class Vm;

struct ExtensionHooks {
  Result<std::shared_ptr<ExtensionManager>> (*load)(std::string_view base_dir) = nullptr;
  std::vector<ExtensionEntryInfo> (*entries)(const ExtensionManager& manager) = nullptr;
  // An entry call; the error text becomes a runtime error at the call.
  Result<Value> (*call_entry)(Vm& vm, const ExtensionFunctionCell& fn, std::span<const Value> args) = nullptr;
  // Whether the object's type declares a method of this name.
  bool (*has_method)(const ExtensionManager& manager, const ExtensionObjectHandle& h, std::string_view name) = nullptr;
  // A method call on an extension object, after the machine's own checks.
  Result<Value> (*call_method)(Vm& vm, const Value& receiver, std::string_view name, std::span<const Value> args) =
      nullptr;
  // A machine with extensions ends: what only it could reach is released.
  void (*machine_ending)(Vm& vm) = nullptr;
};

void install_extension_hooks(const ExtensionHooks& hooks) noexcept;
const ExtensionHooks& extension_hooks() noexcept;

}  // namespace qx
