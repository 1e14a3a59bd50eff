// The machine's capability check: the process-wide check, with a refusal
// turned into a runtime error at the current position. Such an error has no
// value, so no `try` catches it and a refused capability ends the run.
#include "vm/permissions.h"
#include "vm/vm.h"

namespace qx {

Result<void, VmError> Vm::require_capability(unsigned capability, uint64_t instruction) const {
  Result<void> checked = qx::require_capability(capability);
  if (!checked) return err(VmError::runtime(*this, instruction, checked.error()));
  if (capability < 16 && !(capability_mask & (1u << capability)))
    return err(VmError::runtime(*this, instruction,
                                "Permission denied: extension `" + capability_owner + "` does not declare capability `" +
                                    std::string(Capability::name(capability)) + "` in manifest.permissions"));
  return {};
}

}  // namespace qx
