// Calling values: script functions and the built-ins reachable so far.
//
// Script functions (FunctionRef, ProgramFunction, Closure) are complete:
// parameters with their defaults, `this`, captured cells and the mapping of
// the callee's outcome. Of the built-ins only `exit` is here yet; method
// calls and extension entries belong to their own subsystems and report that
// they are missing rather than answer a silent Empty.
#include <string>
#include <utility>

#include "vm/global_names.h"
#include "vm/interp.h"

namespace qx {

Result<Value, VmError> Vm::call_callable(const Chunk& program, const Value& callee, std::vector<Value> args,
                                         uint64_t instruction) {
  switch (callee.kind()) {
    case Kind::FunctionRef:
      return call_function_number(program, callee.as_function_ref(), std::move(args), std::nullopt, nullptr,
                                  instruction);
    case Kind::ProgramFunction: {
      // Held for the duration of the call: the callee value may be the last holder.
      const Rc<Chunk> owner = rc_static_cast<Chunk>(callee.program_rc());
      return call_function_number(*owner, callee.function_index(), std::move(args), std::nullopt, nullptr,
                                  instruction);
    }
    case Kind::Closure: {
      const ClosureCell& closure = callee.as_closure();
      const Rc<Chunk> owner = rc_static_cast<Chunk>(closure.program);
      return call_function_number(*owner, closure.function_index, std::move(args), std::nullopt,
                                  &closure.captures, instruction);
    }
    case Kind::NativeFunction:
      return call_builtin(&program, callee.as_string(), args, instruction);
    case Kind::String:
      if (callee.as_string() == "include") return args.empty() ? Value() : std::move(args[0]);
      return Value();
    case Kind::ExtensionFunction:
      return err(VmError::runtime(*this, instruction, "extension manager not initialized"));
    case Kind::BoundNativeMethod:
      return err(VmError::runtime(*this, instruction,
                                  "method `" + callee.as_bound_method().name + "` of " +
                                      std::string(callee.as_bound_method().receiver.type_name()) +
                                      " values is not available in this build"));
    default:
      return Value();
  }
}

Result<Value, VmError> Vm::call_function_number(const Chunk& program, uint64_t func, std::vector<Value> args,
                                                std::optional<Value> this_value,
                                                const std::vector<Rc<VarCell>>* captures, uint64_t instruction) {
  if (func >= program.functions.size())
    return err(VmError::runtime(*this, instruction, "function number " + std::to_string(func) + " does not exist"));
  const FunctionEntry& entry = program.functions[func];
  const Chunk& callee = *entry.chunk;
  const size_t nsym = callee.symbols.size();

  CellTable cells;
  if (captures) {
    cells = *captures;
    if (cells.size() < nsym) cells.resize(nsym);
  } else {
    cells.resize(nsym);
  }
  // A local never shares a captured cell.
  const size_t ndecl = std::min(cells.size(), callee.declared.size());
  for (size_t i = 0; i < ndecl; ++i)
    if (callee.declared[i]) cells[i] = nullptr;

  auto bind = [&cells](uint32_t sym, Value v) {
    if (sym >= cells.size()) cells.resize(static_cast<size_t>(sym) + 1);
    if (cells[sym]) cells[sym]->value = std::move(v);
    else cells[sym] = make_rc<VarCell>(std::move(v));
  };
  for (size_t i = 0; i < entry.params.size(); ++i) {
    const Param& p = entry.params[i];
    if (i < args.size()) bind(p.symbol, std::move(args[i]));
    else if (p.default_) bind(p.symbol, p.default_->deep_clone());
    else bind(p.symbol, Value());
  }
  if (this_value) {
    if (const std::optional<uint32_t> sym = callee.symbols.index_of("this")) bind(*sym, std::move(*this_value));
  }
  args.clear();

  std::optional<std::string_view> name;
  if (!entry.name.empty()) name = entry.name;
  // The entry's own chunk is already a shared value, so the call needs no
  // copy of it for the closures and functions it makes.
  Result<CallOutcome, VmError> r = call_function(callee, &cells, name, entry.chunk);
  if (!r) return err(std::move(r).error());
  CallOutcome& out = *r;
  switch (out.kind) {
    case CallOutcome::Kind::Finished: return Value();
    case CallOutcome::Kind::Returned:
    case CallOutcome::Kind::Exited: return std::move(out.value);
    case CallOutcome::Kind::Thrown: return err(uncaught_exception(instruction, out.value));
  }
  return Value();
}

Result<Value, VmError> Vm::call_builtin(const Chunk* /*program*/, std::string_view name, std::span<const Value> args,
                                        uint64_t instruction) {
  if (name == "exit") {
    Value v = args.empty() ? Value() : args[0];
    if (v.is_empty()) output += "empty";
    else v.append_display(output);
    exit_value = v;
    return v;
  }
  if (builtin_function_value(name))
    return err(VmError::runtime(*this, instruction,
                                "built-in function `" + std::string(name) + "` is not available in this build"));
  return err(VmError::runtime(*this, instruction, "Unknown system function `" + std::string(name) + "`"));
}

}  // namespace qx
