// Extension loading through the installed entry points; without them a
// project has no extensions, so no manager is made.
#include "vm/extension_hooks.h"

#include "vm/vm.h"

namespace qx {

namespace {
ExtensionHooks g_hooks;
}  // namespace

void install_extension_hooks(const ExtensionHooks& hooks) noexcept { g_hooks = hooks; }
const ExtensionHooks& extension_hooks() noexcept { return g_hooks; }

Result<std::shared_ptr<ExtensionManager>> load_extension_manager(std::string_view base_dir) {
  if (!g_hooks.load) return std::shared_ptr<ExtensionManager>();
  return g_hooks.load(base_dir);
}

std::vector<ExtensionEntryInfo> extension_registry_entries(const ExtensionManager& manager) {
  if (!g_hooks.entries) return {};
  return g_hooks.entries(manager);
}

}  // namespace qx
