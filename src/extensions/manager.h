#pragma once
// Loading a project's extensions: the .qxs packages of its extensions
// directory (and one level below) in byte order of their paths, a runner per
// package, and the registry of what they export. A load succeeds whole or
// fails with one message naming the package concerned.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "extensions/qx_runner.h"
#include "extensions/registry.h"
#include "extensions/shared/shared_service.h"
#include "extensions/wasm_runner.h"

namespace qx {

class ExtensionManager {
 public:
  ExtensionRegistry registry;
  std::unordered_map<uint64_t, QxRunner> qx_runners;
  std::unordered_map<uint64_t, std::shared_ptr<const WasmRunner>> wasm_runners;
  // Released with the manager; a service stops with its last holder.
  std::unordered_map<uint64_t, std::shared_ptr<SharedService>> shared_services;
};

// The package paths the loader takes, in module-index order; nothing when the
// project has no extensions directory.
Result<std::vector<std::string>> find_extension_packages(std::string_view project_dir);

// No manager (null) when the project has no packages.
Result<std::shared_ptr<ExtensionManager>> load_extensions(std::string_view project_dir);

// The method itself (no copy), for the call path.
const ExtensionMethod* extension_method_ref(const ExtensionManager& manager, uint64_t module_index, uint32_t type_id,
                                            std::string_view name);
std::optional<ExtensionMethod> find_extension_method(const ExtensionManager& manager, uint64_t module_index,
                                                     uint32_t type_id, std::string_view name);
Result<ExtensionKind> extension_module_at(const std::vector<ExtensionModule>& modules, uint64_t index);
std::optional<std::string> extension_call_arity_error(std::string_view call, size_t expected, size_t received);

}  // namespace qx
