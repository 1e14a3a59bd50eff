// The machine's capability check: the process-wide check, with a refusal
// turned into a runtime error at the current position. Such an error has no
// value, so no `try` catches it and a refused capability ends the run.
#include <cstdlib>

#include "vm/permissions.h"
#include "vm/vm.h"

namespace qx {

namespace {

// The process-wide capability behind a machine bit: FsWrite is `fs`.
unsigned process_capability(unsigned capability) {
  return capability == Capability::FsWrite ? unsigned{Capability::Fs} : capability;
}

std::string_view declared_name(unsigned capability) {
  return capability == Capability::FsWrite ? std::string_view("fs_write") : Capability::name(capability);
}

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// /proc/<pid|self|thread-self>/environ and /proc/<pid>/task/<tid>/environ.
bool is_environ_file(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  constexpr std::string_view kProc = "/proc/";
  constexpr std::string_view kTail = "/environ";
  if (!p.starts_with(kProc) || !p.ends_with(kTail)) return false;
  std::string_view mid = p.substr(kProc.size(), p.size() - kProc.size() - kTail.size());
  const size_t slash = mid.find('/');
  const std::string_view who = mid.substr(0, slash);
  if (!(digits(who) || who == "self" || who == "thread-self")) return false;
  if (slash == std::string_view::npos) return true;
  mid.remove_prefix(slash + 1);
  return mid.starts_with("task/") && digits(mid.substr(5));
}

}  // namespace

Result<void, VmError> Vm::require_capability(unsigned capability, uint64_t instruction) const {
  Result<void> checked = qx::require_capability(process_capability(capability));
  if (!checked) return err(VmError::runtime(*this, instruction, checked.error()));
  if (capability < 16 && !(capability_mask & (1u << capability)))
    return err(VmError::runtime(*this, instruction,
                                "Permission denied: extension `" + capability_owner + "` does not declare capability `" +
                                    std::string(declared_name(capability)) + "` in manifest.permissions"));
  return {};
}

bool Vm::capability_allowed(unsigned capability) const {
  const PermissionSet& set = init_permissions();
  return !set.has_error() && set.allows(process_capability(capability)) && capability < 16 &&
         (capability_mask & (1u << capability));
}

Result<void, VmError> Vm::require_path_capability(const std::string& path, uint64_t instruction) const {
  if (capability_allowed(Capability::Env)) return {};
  bool environ = is_environ_file(path);
  if (!environ) {
    // A link (or `..`) may lead there: the file system's own answer decides.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      environ = is_environ_file(real);
      std::free(real);
    }
  }
  if (environ) return require_capability(Capability::Env, instruction);
  return {};
}

std::string Vm::not_after_call_message(std::string_view what) const {
  return "extension `" + capability_owner + "` cannot use " + std::string(what) +
         ": an extension runs only while it is called, so nothing would ever run its callbacks";
}

}  // namespace qx
