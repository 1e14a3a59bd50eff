#pragma once
// The method tables of the library kinds (dates, URLs, paths, files,
// processes, digests, ...). Their modules live above the virtual machine
// (src/libs/), so the dispatcher reaches them through entry points that each
// module registers at start-up; a kind without one answers every method
// with "{} has no method `{}`".
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "value/result.h"
#include "value/value.h"
#include "vm/vm_error.h"

namespace qx {

class Vm;
class Chunk;

// One method call on a library value, as the dispatcher received it.
struct LibraryCall {
  Vm& vm;
  const Chunk* program;  // the calling program (for callbacks); may be null
  const Value& receiver;
  std::string_view name;
  std::span<const Value> args;
  uint64_t instruction;

  // A runtime error of the script at the calling instruction.
  VmError error(std::string message) const;
  // "{subject} has no method `{name}`".
  VmError no_method(std::string_view subject) const;
};

using LibraryMethod = Result<Value, VmError> (*)(const LibraryCall& call);

// Registered before any script runs and before any thread other than main
// starts; a later registration for the same kind replaces the earlier one.
void register_library_method(Kind kind, LibraryMethod method) noexcept;
// The entry point of `kind`, or null when no module registered one.
LibraryMethod library_method(Kind kind) noexcept;

// Lifts a module's message result into the dispatcher's result.
inline Result<Value, VmError> lift_library_result(const LibraryCall& call, Result<Value> r) {
  if (r) return std::move(r).value();
  return err(call.error(std::move(r).error()));
}

// A module's method table: name -> its function, looked up by hash. Built
// once from the module's list (a function-local static).
template <class Fn>
class LibraryMethodTable {
 public:
  template <size_t N>
  explicit LibraryMethodTable(const std::pair<std::string_view, Fn> (&methods)[N]) {
    map_.reserve(N);
    for (const auto& [name, fn] : methods) map_.emplace(name, fn);
  }
  // Null for a name the module does not have.
  Fn find(std::string_view name) const {
    const auto it = map_.find(name);
    return it == map_.end() ? Fn() : it->second;
  }
  // The call answered by its method, or "{subject} has no method `{}`".
  Result<Value, VmError> answer(const LibraryCall& call, std::string_view subject) const {
    if (const Fn fn = find(call.name)) return fn(call);
    return err(call.no_method(subject));
  }

 private:
  std::unordered_map<std::string_view, Fn> map_;
};

}  // namespace qx
