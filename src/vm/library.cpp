/*
 * Keeps one function pointer per kind, stored by registration and read back without a lock, and
 * builds the runtime errors of library calls.
 */
#include "vm/library.h"

#include <array>

#include "vm/vm.h"

namespace qx {

namespace {

// Indexed by the kind's number; written only before scripts run.
std::array<LibraryMethod, kKindCount>& library_table() noexcept {
  // Built on first use, so even a registration during static initialization finds it ready; the
  // empty braces make unregistered kinds read as null.
  static std::array<LibraryMethod, kKindCount> table{};
  return table;
}

}  // namespace

VmError LibraryCall::error(std::string message) const { return VmError::runtime(vm, instruction, std::move(message)); }

VmError LibraryCall::no_method(std::string_view subject) const {
  return error(std::string(subject) + " has no method `" + std::string(name) + "`");
}

void register_library_method(Kind kind, LibraryMethod method) noexcept {
  const auto k = static_cast<size_t>(kind);
  // A kind number beyond the table is silently ignored.
  if (k < library_table().size()) library_table()[k] = method;
}

LibraryMethod library_method(Kind kind) noexcept {
  const auto k = static_cast<size_t>(kind);
  return k < library_table().size() ? library_table()[k] : nullptr;
}

}  // namespace qx
