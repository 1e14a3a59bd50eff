// Variables: reads that fall through to globals and built-ins, assignment,
// constant definition, and the checked store of catch and loop variables.
//
// Inside a function (the frame has a cell table) a symbol the chunk declares
// is a local and lives in a cell; a symbol with a cell that the function does
// not declare is a captured variable; everything else is global.
#include <string>
#include <utility>

#include "vm/global_names.h"
#include "vm/interp.h"

namespace qx {

namespace {

[[gnu::cold]] bool constant_error(Vm& vm, uint64_t pc, std::string_view name, std::string_view what) {
  return Vm::Interp::fail(vm, VmError::runtime(vm, pc, "constant `" + std::string(name) + "` " + std::string(what)));
}

}  // namespace

Rc<VarCell> Vm::Interp::new_cell(Vm& vm, Value v) {
  if (vm.free_cells_.empty()) return make_rc<VarCell>(std::move(v));
  Rc<VarCell> cell = std::move(vm.free_cells_.back());
  vm.free_cells_.pop_back();
  cell->value = std::move(v);
  return cell;
}

namespace {

void store_cell(Vm& vm, CellTable& cells, uint32_t sym, Value value) {
  if (sym >= cells.size()) cells.resize(static_cast<size_t>(sym) + 1);
  if (cells[sym])
    cells[sym]->value = std::move(value);
  else
    cells[sym] = Vm::Interp::new_cell(vm, std::move(value));
}

}  // namespace

uint32_t Vm::Interp::resolve_slot(Vm& vm, const Chunk& chunk, CallFrame& frame, uint32_t sym) {
  const uint32_t id = vm.globals.intern(chunk.symbols.name(sym));
  if (frame.global_slots) frame.global_slots[sym] = id + 1;
  return id;
}

bool Vm::Interp::read_global(Vm& vm, uint32_t slot, Value& out) {
  GlobalTable::Slot& s = vm.globals.slot(slot);
  if (s.present) {
    if (s.program && s.value.is(Kind::FunctionRef)) {
      out = Value::program_function(Rc<RcObject>(s.program), static_cast<uint32_t>(s.value.as_function_ref()));
    } else {
      out = s.value;
    }
    return true;
  }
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

const Rc<Chunk>& Vm::Interp::program_ref(const Chunk& chunk, Rc<Chunk>& slot) {
  if (!slot) slot = chunk.deep_clone();
  return slot;
}

bool Vm::Interp::assign(Vm& vm, const Chunk& chunk, CallFrame& frame, uint32_t sym, const Value& value, uint64_t pc) {
  if (frame.cells) {
    CellTable& cells = *frame.cells;
    if (chunk.is_declared(sym)) {
      store_cell(vm, cells, sym, value);
      return true;
    }
    if (sym < cells.size() && cells[sym]) {
      cells[sym]->value = value;
      return true;
    }
  }
  if (sym >= chunk.symbols.size()) return bad_symbol(vm, pc, sym);
  const uint32_t slot = slot_of(vm, chunk, frame, sym);
  GlobalTable::Slot& s = vm.globals.slot(slot);
  if (s.constant || s.reserved) return constant_error(vm, pc, s.name, "cannot be reassigned");
  if (!frame.cells) {
    if (value.is(Kind::FunctionRef))
      s.program = program_ref(chunk, frame.program_ref);
    else
      s.program = nullptr;
  }
  vm.globals.store(slot, value);
  return true;
}

bool Vm::Interp::define_constant(Vm& vm, const Chunk& chunk, CallFrame& frame, uint32_t sym, const Value& value,
                                 uint64_t pc) {
  if (sym >= chunk.symbols.size()) return bad_symbol(vm, pc, sym);
  const uint32_t slot = slot_of(vm, chunk, frame, sym);
  if (frame.cells) {
    const GlobalTable::Slot& s = vm.globals.slot(slot);
    if (s.constant || s.reserved || s.present)
      return constant_error(vm, pc, s.name, "has been defined in the global scope");
    CellTable& cells = *frame.cells;
    const bool has_cell = sym < cells.size() && cells[sym];
    if (chunk.is_declared(sym) || has_cell) {
      // A function's constant is a variable cell once defined; only a second definition is refused.
      if (has_cell && cells[sym]->value) return constant_error(vm, pc, s.name, "cannot be defined repeatedly");
      store_cell(vm, cells, sym, value);
      return true;
    }
  }
  GlobalTable::Slot& s = vm.globals.slot(slot);
  if (s.constant || s.reserved || s.present) return constant_error(vm, pc, s.name, "cannot be defined repeatedly");
  s.constant = true;
  if (value.is(Kind::FunctionRef))
    s.program = program_ref(chunk, frame.program_ref);
  else
    s.program = nullptr;
  vm.globals.store(slot, value);
  return true;
}

bool Vm::Interp::store_checked(Vm& vm, const Chunk& chunk, CallFrame* frame, CellTable* cells, uint32_t sym,
                               Value value, uint64_t pc) {
  if (cells) {
    if (chunk.is_declared(sym)) {
      store_cell(vm, *cells, sym, std::move(value));
      return true;
    }
    if (sym < cells->size() && (*cells)[sym]) {
      (*cells)[sym]->value = std::move(value);
      return true;
    }
  }
  if (sym >= chunk.symbols.size()) return bad_symbol(vm, pc, sym);
  const uint32_t slot = frame ? slot_of(vm, chunk, *frame, sym) : vm.globals.intern(chunk.symbols.name(sym));
  GlobalTable::Slot& s = vm.globals.slot(slot);
  if (s.constant || s.reserved) return constant_error(vm, pc, s.name, "cannot be reassigned");
  vm.globals.store(slot, std::move(value));
  return true;
}

// ---- public entries -------------------------------------------------------------------

Result<void, VmError> Vm::store_checked(const Chunk& chunk, CellTable* cells, uint32_t sym, Value value,
                                        uint64_t instruction) {
  if (!Interp::store_checked(*this, chunk, nullptr, cells, sym, std::move(value), instruction))
    return err(take_fault());
  return {};
}

namespace {

// A frame for the variable operations called from outside the loop: no slot
// cache, the caller's cells and program slot.
struct LooseFrame {
  CallFrame frame;
  Rc<Chunk>& slot;
  LooseFrame(CellTable* cells, Rc<Chunk>& program_ref) : slot(program_ref) {
    frame.cells = cells;
    frame.program_ref = std::move(program_ref);
  }
  ~LooseFrame() { slot = std::move(frame.program_ref); }
};

}  // namespace

Result<void, VmError> Vm::assign_global(const Chunk& chunk, Rc<Chunk>& program_ref, CellTable* cells, uint32_t sym,
                                        Value value, uint64_t instruction) {
  LooseFrame lf(cells, program_ref);
  if (!Interp::assign(*this, chunk, lf.frame, sym, value, instruction)) return err(take_fault());
  return {};
}

Result<void, VmError> Vm::define_global_constant(const Chunk& chunk, Rc<Chunk>& program_ref, CellTable* cells,
                                                 uint32_t sym, Value value, uint64_t instruction) {
  LooseFrame lf(cells, program_ref);
  if (!Interp::define_constant(*this, chunk, lf.frame, sym, value, instruction)) return err(take_fault());
  return {};
}

Result<void, VmError> Vm::declare_global(const Chunk& chunk, Rc<Chunk>& program_ref, CellTable* /*cells*/, uint32_t sym,
                                         Value value, uint64_t instruction) {
  // The global case of a definition: the same as defining at the top level.
  LooseFrame lf(nullptr, program_ref);
  if (!Interp::define_constant(*this, chunk, lf.frame, sym, value, instruction)) return err(take_fault());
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
