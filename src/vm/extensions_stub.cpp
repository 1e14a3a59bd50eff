// Extension loading before the extension runners exist: a project has no
// extensions, so no manager is made and a manager's registry is empty.
#include "vm/vm.h"

namespace qx {

Result<std::shared_ptr<ExtensionManager>> load_extension_manager(std::string_view /*base_dir*/) {
  return std::shared_ptr<ExtensionManager>();
}

std::vector<ExtensionEntryInfo> extension_registry_entries(const ExtensionManager& /*manager*/) { return {}; }

}  // namespace qx
