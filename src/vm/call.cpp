// Calling values: script functions and the built-ins reachable so far.
//
// Script functions (FunctionRef, ProgramFunction, Closure) are complete:
// parameters with their defaults, `this`, captured cells and the mapping of
// the callee's outcome to a result. Of the built-ins only `exit` is here yet;
// method calls and extension entries belong to their own subsystems and
// report that they are missing rather than answer a silent Empty.
#include <string>
#include <utility>

#include "vm/global_names.h"
#include "vm/interp.h"

namespace qx {

namespace {

[[gnu::cold, gnu::noinline]] bool method_unavailable(Vm& vm, uint64_t instruction, const BoundMethodCell& m) {
  return Vm::Interp::fail(vm, VmError::runtime(vm, instruction,
                                               "method `" + m.name + "` of " + std::string(m.receiver.type_name()) +
                                                   " values is not available in this build"));
}

}  // namespace

bool Vm::Interp::call_value(Vm& vm, const Chunk& program, const Value& callee, const Args& args, uint64_t instruction,
                            Value& out) {
  switch (callee.kind()) {
    case Kind::FunctionRef:
      return invoke(vm, program, callee.as_function_ref(), args, nullptr, nullptr, instruction, out);
    case Kind::ProgramFunction:
      return invoke(vm, *static_cast<const Chunk*>(callee.program()), callee.function_index(), args, nullptr, nullptr,
                    instruction, out);
    case Kind::Closure: {
      const ClosureCell& closure = callee.as_closure();
      return invoke(vm, *static_cast<const Chunk*>(closure.program.get()), closure.function_index, args, nullptr,
                    &closure.captures, instruction, out);
    }
    case Kind::NativeFunction: {
      std::vector<Value> list;
      list.reserve(args.count);
      for (size_t i = 0; i < args.count; ++i) list.push_back(args[i]);
      return builtin(vm, &program, callee.as_string(), list, instruction, out);
    }
    case Kind::String:
      out = callee.as_string() == "include" && args.count > 0 ? args[0] : Value();
      return true;
    case Kind::ExtensionFunction:
      return fail_at(vm, instruction, "extension manager not initialized");
    case Kind::BoundNativeMethod:
      return method_unavailable(vm, instruction, callee.as_bound_method());
    default:
      // Calling a value that is not callable is not an error.
      out = Value();
      return true;
  }
}

bool Vm::Interp::builtin(Vm& vm, const Chunk* /*program*/, std::string_view name, std::span<const Value> args,
                         uint64_t instruction, Value& out) {
  if (name == "exit") {
    Value v = args.empty() ? Value() : args[0];
    if (v.is_empty())
      vm.output += "empty";
    else
      v.append_display(vm.output);
    vm.exit_value = v;
    out = std::move(v);
    return true;
  }
  if (builtin_function_value(name))
    return fail(vm, VmError::runtime(vm, instruction,
                                     "built-in function `" + std::string(name) + "` is not available in this build"));
  return fail(vm, VmError::runtime(vm, instruction, "Unknown system function `" + std::string(name) + "`"));
}

// ---- public entries ----------------------------------------------------------------------

Result<Value, VmError> Vm::call_callable(const Chunk& program, const Value& callee, std::vector<Value> args,
                                         uint64_t instruction) {
  Interp::Args a;
  a.values = args.data();
  a.count = args.size();
  Value out;
  if (!Interp::call_value(*this, program, callee, a, instruction, out)) return err(take_fault());
  return out;
}

Result<Value, VmError> Vm::call_function_number(const Chunk& program, uint64_t func, std::vector<Value> args,
                                                std::optional<Value> this_value,
                                                const std::vector<Rc<VarCell>>* captures, uint64_t instruction) {
  Interp::Args a;
  a.values = args.data();
  a.count = args.size();
  Value out;
  if (!Interp::invoke(*this, program, func, a, this_value ? &*this_value : nullptr, captures, instruction, out))
    return err(take_fault());
  return out;
}

Result<Value, VmError> Vm::call_builtin(const Chunk* program, std::string_view name, std::span<const Value> args,
                                        uint64_t instruction) {
  Value out;
  if (!Interp::builtin(*this, program, name, args, instruction, out)) return err(take_fault());
  return out;
}

}  // namespace qx
