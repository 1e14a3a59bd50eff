#pragma once
// Internal to the timer and task halves of the machine: how an event callback
// is kept for a later call and how it is called.
#include <utility>
#include <vector>

#include "bytecode/chunk.h"
#include "value/value.h"
#include "vm/vm.h"

namespace qx {

// The form in which a callback is stored: functions that carry their own
// program as they are; a function reference of the running program becomes a
// function of a private copy of it, so the callback stays callable after the
// program that made it is gone. Anything else: nothing.
inline std::optional<Value> storable_callback(const Chunk* program, const Value& v) {
  if (program) return Vm::normalize_callback(*program, v);
  // Without a program only functions that carry their own can be kept.
  if (v.is(Kind::ProgramFunction) || v.is(Kind::Closure)) return v;
  return std::nullopt;
}

// A callback call: script and extension functions are called; any other kind
// gives Empty without a call.
inline Result<Value, VmError> call_event_callback(Vm& vm, const Chunk& program, const Value& callee,
                                                  std::vector<Value> args, uint64_t instruction) {
  switch (callee.kind()) {
    case Kind::FunctionRef:
    case Kind::ProgramFunction:
    case Kind::Closure:
    case Kind::ExtensionFunction:
      return vm.call_callable(program, callee, std::move(args), instruction);
    default:
      return Value();
  }
}

}  // namespace qx
