// Variables: reads that fall through to globals and built-ins, assignment,
// constant definition, and the checked store of catch and loop variables.
//
// Inside a function (there is a variable table) a symbol the chunk declares
// is a local; a symbol with a cell that the function does not declare is a
// captured variable; everything else is global. The rules are written once
// over a view of the table, which is either a running frame's variables or a
// cell table handed in from outside the loop.
#include <string>
#include <utility>

#include "vm/global_names.h"
#include "vm/interp.h"

namespace qx {

namespace {

[[gnu::cold]] bool constant_error(Vm& vm, uint64_t pc, std::string_view name, std::string_view what) {
  return Vm::Interp::fail(vm, VmError::runtime(vm, pc, "constant `" + std::string(name) + "` " + std::string(what)));
}

// The variables of a running frame.
struct FrameVars {
  CallFrame& f;
  bool has_cell(uint32_t sym) const { return f.has_cell(sym); }
  bool is_assigned(uint32_t sym) const { return f.is_assigned(sym); }
  // False when the symbol has no place in the frame (only a malformed chunk
  // declares symbols beyond its symbol table).
  bool write(uint32_t sym, const Value& v) {
    if (sym >= f.variable_count) return false;
    f.write_variable(sym, v);
    return true;
  }
};

// A cell table given by a caller; it grows on demand.
struct TableVars {
  CellTable& t;
  bool has_cell(uint32_t sym) const { return sym < t.size() && t[sym]; }
  bool is_assigned(uint32_t sym) const { return has_cell(sym) && t[sym]->value; }
  bool write(uint32_t sym, const Value& v) {
    if (sym >= t.size()) t.resize(static_cast<size_t>(sym) + 1);
    if (t[sym]) t[sym]->value = v;
    else t[sym] = make_rc<VarCell>(v);
    return true;
  }
};

// Assignment. `frame` supplies the global slot cache and the program slot;
// without a variable table the code is a program's top level.
template <class Vars>
bool assign_to(Vm& vm, const Chunk& chunk, Vars* vars, CallFrame& frame, uint32_t sym, const Value& value,
               uint64_t pc) {
  if (vars && (chunk.is_declared(sym) || vars->has_cell(sym))) {
    if (!vars->write(sym, value)) return Vm::Interp::bad_symbol(vm, pc, sym);
    return true;
  }
  if (sym >= chunk.symbols.size()) return Vm::Interp::bad_symbol(vm, pc, sym);
  const uint32_t slot = Vm::Interp::slot_of(vm, chunk, frame, sym);
  GlobalTable::Slot& s = vm.globals.slot(slot);
  if (s.constant || s.reserved) return constant_error(vm, pc, s.name, "cannot be reassigned");
  if (!vars) {
    if (value.is(Kind::FunctionRef)) s.program = Vm::Interp::program_ref(chunk, frame);
    else s.program = nullptr;
  }
  vm.globals.store(slot, value);
  return true;
}

// Constant definition; without a variable table it is the global definition.
template <class Vars>
bool define_in(Vm& vm, const Chunk& chunk, Vars* vars, CallFrame& frame, uint32_t sym, const Value& value,
               uint64_t pc) {
  if (sym >= chunk.symbols.size()) return Vm::Interp::bad_symbol(vm, pc, sym);
  const uint32_t slot = Vm::Interp::slot_of(vm, chunk, frame, sym);
  if (vars) {
    const GlobalTable::Slot& s = vm.globals.slot(slot);
    if (s.constant || s.reserved || s.present)
      return constant_error(vm, pc, s.name, "has been defined in the global scope");
    if (chunk.is_declared(sym) || vars->has_cell(sym)) {
      // A function's constant is a variable once defined; only a second definition is refused.
      if (vars->is_assigned(sym)) return constant_error(vm, pc, s.name, "cannot be defined repeatedly");
      if (!vars->write(sym, value)) return Vm::Interp::bad_symbol(vm, pc, sym);
      return true;
    }
  }
  GlobalTable::Slot& s = vm.globals.slot(slot);
  if (s.constant || s.reserved || s.present) return constant_error(vm, pc, s.name, "cannot be defined repeatedly");
  s.constant = true;
  if (value.is(Kind::FunctionRef)) s.program = Vm::Interp::program_ref(chunk, frame);
  else s.program = nullptr;
  vm.globals.store(slot, value);
  return true;
}

// The store of catch and loop variables: like assignment, without the
// bookkeeping of global functions.
template <class Vars>
bool store_into(Vm& vm, const Chunk& chunk, Vars* vars, CallFrame& frame, uint32_t sym, Value value, uint64_t pc) {
  if (vars && (chunk.is_declared(sym) || vars->has_cell(sym))) {
    if (!vars->write(sym, value)) return Vm::Interp::bad_symbol(vm, pc, sym);
    return true;
  }
  if (sym >= chunk.symbols.size()) return Vm::Interp::bad_symbol(vm, pc, sym);
  const uint32_t slot = Vm::Interp::slot_of(vm, chunk, frame, sym);
  GlobalTable::Slot& s = vm.globals.slot(slot);
  if (s.constant || s.reserved) return constant_error(vm, pc, s.name, "cannot be reassigned");
  vm.globals.store(slot, std::move(value));
  return true;
}

}  // namespace

uint32_t Vm::Interp::resolve_slot(Vm& vm, const Chunk& chunk, CallFrame& frame, uint32_t sym) {
  const uint32_t id = vm.globals.intern(chunk.symbols.name(sym));
  // A slot number that would reach the flag bit is not cached.
  if (frame.global_slots && id + 1 < kUndeclaredSlot)
    frame.global_slots[sym] = (id + 1) | (chunk.is_declared(sym) ? 0 : kUndeclaredSlot);
  return id;
}

bool Vm::Interp::read_builtin(GlobalTable::Slot& s, Value& out) {
  if (!s.builtin_known) {
    s.builtin = builtin_function_value(s.name);
    if (!s.builtin) s.builtin = builtin_object_value(s.name);
    s.builtin_known = true;
  }
  if (s.builtin) {
    out = *s.builtin;
    return true;
  }
  out = Value();
  return false;
}

const Rc<Chunk>& Vm::Interp::program_ref(const Chunk& chunk, CallFrame& frame) {
  if (frame.program_shared) return *frame.program_shared;
  if (!frame.program_owned) frame.program_owned = chunk.deep_clone();
  return frame.program_owned;
}

bool Vm::Interp::assign(Vm& vm, const Chunk& chunk, CallFrame& frame, uint32_t sym, const Value& value,
                        uint64_t pc) {
  FrameVars vars{frame};
  return assign_to(vm, chunk, frame.has_variables ? &vars : nullptr, frame, sym, value, pc);
}

bool Vm::Interp::define_constant(Vm& vm, const Chunk& chunk, CallFrame& frame, uint32_t sym, const Value& value,
                                 uint64_t pc) {
  FrameVars vars{frame};
  return define_in(vm, chunk, frame.has_variables ? &vars : nullptr, frame, sym, value, pc);
}

bool Vm::Interp::store_checked(Vm& vm, const Chunk& chunk, CallFrame& frame, uint32_t sym, Value value,
                               uint64_t pc) {
  FrameVars vars{frame};
  return store_into(vm, chunk, frame.has_variables ? &vars : nullptr, frame, sym, std::move(value), pc);
}

// ---- public entries -------------------------------------------------------------------

namespace {

// A frame for the variable operations called from outside the loop: no slot
// cache, and the caller's program slot, moved in and back out.
struct LooseFrame {
  CallFrame frame;
  Rc<Chunk>& slot;
  explicit LooseFrame(Rc<Chunk>& program_ref) : slot(program_ref) { frame.program_owned = std::move(program_ref); }
  ~LooseFrame() { slot = std::move(frame.program_owned); }
};

}  // namespace

Result<void, VmError> Vm::store_checked(const Chunk& chunk, CellTable* cells, uint32_t sym, Value value,
                                        uint64_t instruction) {
  Rc<Chunk> no_program;
  LooseFrame lf(no_program);
  CellTable none;
  TableVars vars{cells ? *cells : none};
  if (!store_into(*this, chunk, cells ? &vars : nullptr, lf.frame, sym, std::move(value), instruction))
    return err(take_fault());
  return {};
}

Result<void, VmError> Vm::assign_global(const Chunk& chunk, Rc<Chunk>& program_ref, CellTable* cells, uint32_t sym,
                                        Value value, uint64_t instruction) {
  LooseFrame lf(program_ref);
  CellTable none;
  TableVars vars{cells ? *cells : none};
  if (!assign_to(*this, chunk, cells ? &vars : nullptr, lf.frame, sym, value, instruction)) return err(take_fault());
  return {};
}

Result<void, VmError> Vm::define_global_constant(const Chunk& chunk, Rc<Chunk>& program_ref, CellTable* cells,
                                                 uint32_t sym, Value value, uint64_t instruction) {
  LooseFrame lf(program_ref);
  CellTable none;
  TableVars vars{cells ? *cells : none};
  if (!define_in(*this, chunk, cells ? &vars : nullptr, lf.frame, sym, value, instruction)) return err(take_fault());
  return {};
}

Result<void, VmError> Vm::declare_global(const Chunk& chunk, Rc<Chunk>& program_ref, CellTable* /*cells*/,
                                         uint32_t sym, Value value, uint64_t instruction) {
  // The global case of a definition: the same as defining at the top level.
  LooseFrame lf(program_ref);
  if (!define_in<TableVars>(*this, chunk, nullptr, lf.frame, sym, value, instruction)) return err(take_fault());
  return {};
}

std::optional<Value> Vm::get_global(std::string_view name) const {
  const std::optional<uint32_t> id = globals.find(name);
  if (!id) return std::nullopt;
  const GlobalTable::Slot& s = globals.slot(*id);
  if (!s.present) return std::nullopt;
  if (s.program && s.value.is(Kind::FunctionRef))
    return Value::program_function(Rc<RcObject>(s.program), static_cast<uint32_t>(s.value.as_function_ref()));
  return s.value;
}

}  // namespace qx
