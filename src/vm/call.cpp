// Calling values: script functions, built-ins, bound methods, calls by name,
// programs run in a call scope, and the instantiation of classes.
//
// Arguments travel as a view of the caller's registers (Interp::Args) as far
// as the callee allows; only built-ins and methods, which take a contiguous
// list, get the values gathered, into a buffer on the native stack for short
// lists.
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vm/dispatch.h"
#include "vm/extension_hooks.h"
#include "vm/global_names.h"
#include "vm/interp.h"
#include "vm/methods_array.h"

namespace qx {

namespace {

// The arguments as one contiguous list: short lists live on the native
// stack, and only the slots in use are constructed (a method call such as
// `a.push(x)` pays for one copy, not for six empty values made and dropped).
class ArgList {
 public:
  explicit ArgList(const Vm::Interp::Args& args) {
    if (args.values) {
      view_ = std::span<const Value>(args.values, args.count);
      return;
    }
    Value* dst = reinterpret_cast<Value*>(inline_);
    if (args.count > kInline) {
      heap_.resize(args.count);
      for (size_t i = 0; i < args.count; ++i) heap_[i] = args[i];
      view_ = std::span<const Value>(heap_.data(), args.count);
      return;
    }
    for (size_t i = 0; i < args.count; ++i) ::new (static_cast<void*>(dst + i)) Value(args[i]);
    constructed_ = args.count;
    view_ = std::span<const Value>(dst, args.count);
  }
  ArgList(const ArgList&) = delete;
  ArgList& operator=(const ArgList&) = delete;
  ~ArgList() { std::destroy_n(reinterpret_cast<Value*>(inline_), constructed_); }
  std::span<const Value> view() const { return view_; }

 private:
  static constexpr size_t kInline = 6;
  alignas(Value) unsigned char inline_[kInline * sizeof(Value)];
  size_t constructed_ = 0;
  std::vector<Value> heap_;
  std::span<const Value> view_;
};

[[gnu::noinline]] bool call_extension_entry(Vm& vm, const Value& callee, const Vm::Interp::Args& args,
                                            uint64_t instruction, Value& out) {
  const ExtensionHooks& hooks = extension_hooks();
  if (!vm.extensions || !hooks.call_entry) return Vm::Interp::fail_at(vm, instruction, "extension manager not initialized");
  // The callee's register may be overwritten by the call: hold the cell.
  const Rc<ExtensionFunctionCell> keep(&callee.as_extension_function());
  const ArgList list(args);
  Result<Value> r = hooks.call_entry(vm, *keep, list.view());
  if (!r) return Vm::Interp::fail(vm, VmError::runtime(vm, instruction, std::move(r).error()));
  out = std::move(r).value();
  return true;
}

[[gnu::noinline]] bool ext_object_call(Vm& vm, uint64_t instruction, const BoundMethodCell& m,
                                       const Vm::Interp::Args& args, Value& out) {
  const ExtensionObjectHandle& h = m.receiver.as_ext_object();
  if (vm.disposed_handles && vm.disposed_handles->handles.contains(h))
    return Vm::Interp::fail(vm, VmError::runtime(vm, instruction,
                                                 "extension object `" + h.type_name + "` handle " +
                                                     std::to_string(h.handle) + " has expired"));
  if (!vm.extensions) return Vm::Interp::fail_at(vm, instruction, "extension manager not initialized");
  const ExtensionHooks& hooks = extension_hooks();
  if (!hooks.call_method)
    return Vm::Interp::fail(vm, VmError::runtime(vm, instruction,
                                                 "extension object `" + h.type_name + "` has no method `" + m.name +
                                                     "`"));
  // The cell may be the last owner of its receiver once the call overwrites registers.
  const Rc<BoundMethodCell> keep(const_cast<BoundMethodCell*>(&m));
  const ArgList list(args);
  Result<Value> r = hooks.call_method(vm, m.receiver, m.name, list.view());
  if (!r) return Vm::Interp::fail(vm, VmError::runtime(vm, instruction, std::move(r).error()));
  out = std::move(r).value();
  return true;
}

// Every receiver but a class instance: the method dispatch takes a list.
[[gnu::noinline]] bool call_bound_listed(Vm& vm, const Chunk& program, const BoundMethodCell& m,
                                         const Vm::Interp::Args& args, uint64_t instruction, Value& out) {
  if (m.receiver.is(Kind::ExtObject)) return ext_object_call(vm, instruction, m, args, out);
  // The cell may be the last owner of its receiver once the call overwrites registers.
  const Rc<BoundMethodCell> keep(const_cast<BoundMethodCell*>(&m));
  const ArgList list(args);
  Result<Value, VmError> r =
      vm.call_method(&program, m.receiver, m.name, list.view(), m.flag != 0, instruction, m.name_id);
  if (!r) return Vm::Interp::fail(vm, std::move(r).error());
  out = std::move(r).value();
  return true;
}

}  // namespace

bool Vm::Interp::call_bound(Vm& vm, const Chunk& program, const BoundMethodCell& m, const Args& args,
                            uint64_t instruction, Value& out) {
  // A script method takes its arguments straight from the caller's registers.
  // It needs no hold on the cell: the receiver and the name are used only
  // until `this` is bound, before any script code could drop the cell.
  if (m.receiver.is_instance())
    return instance_method(vm, program, m.receiver, m.name, args, m.flag != 0, instruction, out, &m.field_hint);
  // `a.push(x)` in a loop: the push itself, without the dispatch's set-up.
  // Pushing runs no script code, so the cell needs no hold either.
  static const uint32_t push_id = intern_method_name("push").id;
  if (m.receiver.is_array() && args.count == 1 && m.name_id == push_id) {
    if (!array_push_one(m.receiver, args[0])) [[unlikely]]
      return fail(vm, VmError::runtime(vm, instruction, std::string(kArrayBorrowedMessage)));
    out = m.receiver;
    return true;
  }
  return call_bound_listed(vm, program, m, args, instruction, out);
}

bool Vm::Interp::call_value(Vm& vm, const Chunk& program, const Value& callee, const Args& args, uint64_t instruction,
                            Value& out) {
  switch (callee.kind()) {
    case Kind::FunctionRef:
    case Kind::ProgramFunction:
    case Kind::Closure:
    case Kind::ExtensionFunction:
      return call_callback(vm, program, callee, args, instruction, out);
    case Kind::NativeFunction: {
      const ArgList list(args);
      return builtin(vm, &program, callee.as_string(), list.view(), instruction, out);
    }
    case Kind::String:
      out = callee.as_string() == "include" && args.count > 0 ? args[0] : Value();
      return true;
    case Kind::BoundNativeMethod:
      return call_bound(vm, program, callee.as_bound_method(), args, instruction, out);
    default:
      // Calling a value that is not callable is not an error.
      out = Value();
      return true;
  }
}

// The array and object methods call this once per element: it goes to the
// function in one step rather than through call_value's general switch.
bool Vm::Interp::call_callback(Vm& vm, const Chunk& program, const Value& callee, const Args& args,
                               uint64_t instruction, Value& out) {
  switch (callee.kind()) {
    case Kind::FunctionRef:
      return invoke(vm, program, callee.as_function_ref(), args, nullptr, nullptr, instruction, out);
    case Kind::ProgramFunction:
      return invoke(vm, *static_cast<const Chunk*>(callee.program()), callee.function_index(), args, nullptr, nullptr,
                    instruction, out);
    case Kind::Closure: {
      // The closure value may die during the call (its register or holder overwritten): hold it.
      const Rc<ClosureCell> closure(&callee.as_closure());
      return invoke(vm, *static_cast<const Chunk*>(closure->program.get()), closure->function_index, args, nullptr,
                    &closure->captures, instruction, out);
    }
    case Kind::ExtensionFunction: return call_extension_entry(vm, callee, args, instruction, out);
    default:
      out = Value();
      return true;
  }
}

// `Vm::Interp::builtin` and `Vm::call_builtin` are in builtins.cpp.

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

Result<Value, VmError> Vm::call_value(const Chunk& program, const Value& callee, std::span<const Value> args,
                                      uint64_t instruction) {
  Interp::Args a;
  a.values = args.data();
  a.count = args.size();
  Value out;
  if (!Interp::call_callback(*this, program, callee, a, instruction, out)) return err(take_fault());
  return out;
}

Result<Value, VmError> Vm::call_with_defaults(const Chunk& program, uint64_t func, std::span<const Value> args,
                                              uint64_t instruction) {
  Interp::Args a;
  a.values = args.data();
  a.count = args.size();
  Value out;
  if (!Interp::invoke(*this, program, func, a, nullptr, nullptr, instruction, out)) return err(take_fault());
  return out;
}

Result<Value, VmError> Vm::call_function_number_1(const Chunk& program, uint64_t func, std::span<const Value> args,
                                                  const Value& this_value, uint64_t instruction) {
  Interp::Args a;
  a.values = args.data();
  a.count = args.size();
  Value out;
  if (!Interp::invoke(*this, program, func, a, &this_value, nullptr, instruction, out)) return err(take_fault());
  return out;
}

namespace {

// Leaves the call scope on every path.
struct CallScope {
  Vm& vm;
  std::optional<Rc<PathSet>> previous;
  explicit CallScope(Vm& v) : vm(v), previous(v.enter_call_scope()) {}
  ~CallScope() { vm.leave_call_scope(std::move(previous)); }
};

const Chunk& empty_chunk() {
  static const Rc<Chunk> chunk = Chunk::create();
  return *chunk;
}

}  // namespace

Result<Value, VmError> Vm::call_function_by_name(std::string_view name, std::span<const Value> args) {
  CallScope scope(*this);
  if (scope_depth == 1) {
    // An outermost call starts at no position: an error raised before its
    // first instruction must not name the line an earlier call ended on.
    set_current_span(std::nullopt);
    current_function_ = {};
  }
  const std::optional<Value> global = get_global(name);
  if (!global) return err(VmError::runtime(*this, 0, "Callable QX function not found `" + std::string(name) + "`"));
  const Value& fn = *global;
  Interp::Args a;
  a.values = args.data();
  a.count = args.size();
  Value out;
  switch (fn.kind()) {
    case Kind::ProgramFunction:
    case Kind::Closure:
    case Kind::ExtensionFunction:
      if (!Interp::call_value(*this, empty_chunk(), fn, a, 0, out)) return err(take_fault());
      return out;
    case Kind::NativeFunction:
      return call_builtin(&empty_chunk(), fn.as_string(), args, 0);
    case Kind::FunctionRef:
      return err(VmError::runtime(*this, 0,
                                  "QX function `" + std::string(name) + "` is missing the corresponding bytecode block"));
    default:
      // Built with append: GCC 12 warns falsely (-Wrestrict) on a literal + std::string here.
      std::string message = "`";
      message.append(name).append("` is not a callable function, the current type is ").append(fn.type_name());
      return err(VmError::runtime(*this, 0, std::move(message)));
  }
}

Result<std::pair<std::string, Value>, VmError> Vm::call_value_in_scope(const Rc<Chunk>& program) {
  CallScope scope(*this);
  Result<CallOutcome, VmError> r = call_function(*program, nullptr, std::nullopt, program);
  if (!r) return err(std::move(r).error());
  CallOutcome outcome = std::move(r).value();
  Value value;
  switch (outcome.kind) {
    case CallOutcome::Kind::Finished: break;
    case CallOutcome::Kind::Returned:
    case CallOutcome::Kind::Exited: value = std::move(outcome.value); break;
    case CallOutcome::Kind::Thrown: return err(uncaught_exception(0, outcome.value));
  }
  return std::pair<std::string, Value>(output, std::move(value));
}

std::optional<Value> Vm::normalize_callback(const Chunk& program, const Value& value) {
  switch (value.kind()) {
    case Kind::ProgramFunction:
    case Kind::Closure: return value;
    case Kind::FunctionRef:
      // The callback must outlive the program that made it.
      return Value::program_function(Rc<RcObject>(program.deep_clone()),
                                     static_cast<uint32_t>(value.as_function_ref()));
    default: return std::nullopt;
  }
}

Result<Value, VmError> Vm::call_module_member(const Chunk& program, const Chunk* class_program,
                                              std::string_view class_name, const ClassDef& def,
                                              std::string_view method, std::span<const Value> args,
                                              uint64_t instruction) {
  // Member values are shared copies: containers held by members are shared by every instance.
  FieldMap fields = def.members;
  auto cell = make_rc<InstanceCell>(std::string(class_name), std::move(fields));
  if (class_program) cell->program = Rc<RcObject>(const_cast<Chunk*>(class_program));
  Value instance = Value::instance(std::move(cell));
  const Member* ctor = def.members.find(method);
  if (!ctor || !ctor->value.is_script_function()) return instance;
  // A member made at a program's top level is bound to its program when the
  // class is made; a bare function number falls back to the class's program.
  const Value fn = ctor->value;
  const Chunk& in = fn.is(Kind::FunctionRef) ? (class_program ? *class_program : program)
                                             : *static_cast<const Chunk*>(fn.program());
  Result<Value, VmError> r = call_function_number_1(in, fn.function_index(), args, instance, instruction);
  if (!r) return r;
  Value result = std::move(r).value();
  if (result.is_null() || result.is_empty()) return instance;
  return result;
}

}  // namespace qx
