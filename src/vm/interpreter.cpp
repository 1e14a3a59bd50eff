// The call of a chunk and the instruction loop.
//
// One case per opcode, in the order of the opcode enum. Each case checks its
// register operands, does the common case inline (Int operands, register
// moves, local variables) and hands everything else to an out-of-line helper
// of Vm::Interp. Errors built from a message end the call at once; only a
// `Throw` and an error carrying a thrown value go to the `try` handlers.
//
// Bookkeeping is kept cheap: the current position is (chunk, instruction
// index) and becomes a file/line/column only when someone asks for it, and a
// register's origin is one packed word per register.
#include <emmintrin.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <memory>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "bytecode/verify.h"
#include "lexer/token.h"
#include "value/thread_stack.h"
#include "vm/dispatch_table.h"
#include "vm/interp.h"
#include "vm/members_inline.h"
#include "vm/number_code.h"
#include "vm/vm.h"

namespace qx {

// ---- errors ------------------------------------------------------------------------

bool Vm::Interp::fail(Vm& vm, VmError e) {
  vm.fault_.emplace(std::move(e));
  return false;
}

VmError Vm::take_fault() {
  VmError e = std::move(*fault_);
  fault_.reset();
  return e;
}

bool Vm::Interp::fail_at(Vm& vm, uint64_t pc, const char* message) {
  return fail(vm, VmError::runtime(vm, pc, message));
}

bool Vm::Interp::read_oob(Vm& vm, uint64_t pc, uint64_t r) {
  return fail(vm, VmError::bare(pc, "read register r" + std::to_string(r) + " out of bounds"));
}

bool Vm::Interp::write_oob(Vm& vm, uint64_t pc, uint64_t r) {
  return fail(vm, VmError::bare(pc, "writes to register r" + std::to_string(r) + " out of bounds"));
}

bool Vm::Interp::bad_symbol(Vm& vm, uint64_t pc, uint64_t sym) {
  return fail(vm, VmError::bare(pc, "symbol number " + std::to_string(sym) + " does not exist"));
}

bool Vm::Interp::bad_list(Vm& vm, uint64_t pc) {
  return fail(vm, VmError::bare(pc, "instruction operand list out of bounds"));
}

bool Vm::Interp::unsupported_instruction(Vm& vm, uint64_t pc, Opcode op) {
  return fail(vm, VmError::runtime(vm, pc, "The VM does not support the instruction " + std::string(opcode_name(op))));
}

// ---- origins -----------------------------------------------------------------------

std::optional<RegisterOrigin> CallFrame::origin(const Chunk& chunk, uint32_t r) const {
  if (r >= register_count) return std::nullopt;
  const uint64_t word = origins[r];
  const uint64_t pc1 = word & 0xffffffffu;
  if (pc1 == 0) return std::nullopt;
  std::optional<InstrSpan> span = chunk.span(pc1 - 1);
  if (!span) return std::nullopt;
  RegisterOrigin o;
  o.span = std::move(*span);
  const uint32_t sym1 = static_cast<uint32_t>((word >> 32) & 0x7fffffffu);
  if (sym1 != 0 && chunk.symbols.contains(sym1 - 1)) o.name = chunk.symbols.name(sym1 - 1);
  o.undefined = (word & kUndefinedBit) != 0;
  return o;
}

namespace {
// Whether a register whose origin word is `origin` was read from the
// variable `this` (its origin names that symbol).
[[gnu::always_inline]] inline bool origin_is_this(const Chunk& chunk, uint64_t origin) noexcept {
  const uint32_t sym1 = static_cast<uint32_t>((origin >> 32) & 0x7fffffffu);
  return sym1 != 0 && chunk.symbols.is_this(sym1 - 1);
}
}  // namespace

bool Vm::Interp::read_from_this(const Chunk& chunk, const CallFrame& frame, uint32_t r) {
  if (r >= frame.register_count) return false;
  return origin_is_this(chunk, frame.origins[r]);
}

// ---- the call ------------------------------------------------------------------------

namespace {

// Releases what `d` holds before something is built in its place.
[[gnu::always_inline]] inline void drop(Value& d) noexcept {
  if (Value::has_heap_payload(d.kind())) [[unlikely]]
    d.~Value();
}

// Discard of a register holding a heap value. A function of the program
// and a text hold nothing a script can close or reach through (a text's
// memory goes when the register is next written or the frame ends), and
// the next read of the same name or constant finds them already there and
// leaves the counts alone. An unshared bound method
// lets its receiver go but stays for the next read of the same member to
// fill in place (a loop's `a.push(x)`, `c.add(x)`).
[[gnu::noinline]] void release_bound_method(Value& d) noexcept {
  BoundMethodCell& cell = d.as_bound_method();
  if (cell.ref_count() == 1) {
    cell.released_from = cell.receiver.kind();
    cell.receiver.~Value();
    ::new (static_cast<void*>(&cell.receiver)) Value();
    return;
  }
  d.~Value();
  ::new (static_cast<void*>(&d)) Value();
}

// The kinds a released register lets go: every heap kind but a text and a
// function of the program, which hold nothing a script can close or reach
// through (a text's memory goes when the register is next written or the
// frame ends), and which the next read of the same name or constant finds
// already there, leaving the counts alone.
constexpr uint64_t kReleased = kind_mask::kHeap & ~(kind_mask::bit(Kind::String) | kind_mask::bit(Kind::ProgramFunction));

// A released register that holds a last reference, an Arc kind or a bound method.
[[gnu::noinline]] void release_register(Value& r) noexcept {
  if (r.kind() == Kind::BoundNativeMethod) return release_bound_method(r);
  r.~Value();
  ::new (static_cast<void*>(&r)) Value();
}

// The registers a statement, a condition or a try block is done with: a
// scalar or a shared object costs a test or two inline; the rest goes out of line.
[[gnu::always_inline]] inline void release_registers(Value* r, uint32_t count) noexcept {
  for (Value* const end = r + count; r != end; ++r) {
    if (!((kReleased >> static_cast<unsigned>(r->kind())) & 1)) [[likely]]
      continue;
    if (!r->drop_shared()) release_register(*r);
  }
}

[[gnu::noinline]] void release_held(Value* r, Value* end) noexcept {
  release_registers(r, static_cast<uint32_t>(end - r));
}

// The same out of line: inline in the main loop, its temporaries would be
// live across every instruction and push the loop's own state to the stack.
// Registers that hold nothing to let go cost a test each and no saved
// register; the first that does hands the rest over.
[[gnu::noinline]] void release_range(Value* r, uint32_t count) noexcept {
  for (Value* const end = r + count; r != end; ++r)
    if ((kReleased >> static_cast<unsigned>(r->kind())) & 1) [[unlikely]]
      return release_held(r, end);
}

// A register gets a scalar in place: the old value is released and the new
// one built where it lives, with no temporary on the way. The release is a
// call of its own, so the result would have to survive a call: it goes to
// the call as an argument instead, and the common path keeps it in a register.
// Most registers hold scalars.
template <auto Make, class T>
[[gnu::noinline]] void put_released(Value& d, T x) noexcept {
  d.~Value();
  ::new (static_cast<void*>(&d)) Value(Make(x));
}
template <auto Make, class T>
[[gnu::always_inline]] inline void put_scalar(Value& d, T x) noexcept {
  if (Value::has_heap_payload(d.kind())) [[unlikely]]
    return put_released<Make>(d, x);
  ::new (static_cast<void*>(&d)) Value(Make(x));
}
[[gnu::always_inline]] inline void put_int(Value& d, int64_t x) noexcept { put_scalar<&Value::integer>(d, x); }
[[gnu::always_inline]] inline void put_float(Value& d, double x) noexcept { put_scalar<&Value::floating>(d, x); }
[[gnu::always_inline]] inline void put_bool(Value& d, bool x) noexcept { put_scalar<&Value::boolean>(d, x); }
// `d = s` for registers and locals; between scalars it is a plain copy.
[[gnu::always_inline]] inline void copy_into(Value& d, const Value& s) noexcept {
  if (Value::has_heap_payload(d.kind()) || Value::has_heap_payload(s.kind())) [[unlikely]] {
    d.assign_from(s);
    return;
  }
  // Scalars own nothing: the 16 bytes are the whole value (d may be s).
  std::memmove(static_cast<void*>(&d), static_cast<const void*>(&s), sizeof(Value));
}

// The lowest address this thread's native stack may reach when a script
// call starts; the margin below it is for the non-recursive work that follows
// (built-ins, error texts). Null when the stack bounds are unknown. Until a
// frame goes below stack_lookup_line() the floor is that line, and the exact
// one is looked up then (below_stack_floor).
thread_local const char* t_stack_floor = nullptr;
thread_local uint8_t t_stack_floor_state = 0;  // 0 not set, 1 the lookup line, 2 exact

const char* exact_stack_floor() {
  const ThreadStack& stack = thread_stack();
  if (stack.size == 0) return nullptr;
  const size_t margin = std::min<size_t>(size_t{512} << 10, stack.size / 4);
  return margin < stack.size ? reinterpret_cast<const char*>(stack.low) + margin : nullptr;
}

[[gnu::cold, gnu::noinline]] void set_stack_floor() {
  const uintptr_t line = stack_lookup_line();
  if (line == UINTPTR_MAX) {
    t_stack_floor = exact_stack_floor();
    t_stack_floor_state = 2;
  } else {
    t_stack_floor = reinterpret_cast<const char*>(line);
    t_stack_floor_state = 1;
  }
}

inline const char* stack_floor() {
  if (t_stack_floor_state == 0) [[unlikely]]
    set_stack_floor();
  return t_stack_floor;
}

// For a frame under stack_floor(): whether it is under the exact floor.
[[gnu::cold, gnu::noinline]] bool below_stack_floor(const char* frame) {
  if (t_stack_floor_state == 1) {
    t_stack_floor = exact_stack_floor();
    t_stack_floor_state = 2;
  }
  return frame < t_stack_floor;
}

[[gnu::cold, gnu::noinline]] bool depth_exceeded(Vm& vm, uint64_t pc) {
  return Vm::Interp::fail(vm, VmError::runtime(vm, pc,
                                               "call depth exceeds the limit of " + std::to_string(Vm::kMaxCallDepth) +
                                                   " nested calls (runaway recursion?)"));
}

[[gnu::cold, gnu::noinline]] bool steps_exhausted(Vm& vm, uint64_t pc) {
  return Vm::Interp::fail(vm, VmError::runtime(vm, pc, std::string(Vm::kStepBudgetMessage)));
}

[[gnu::cold, gnu::noinline]] bool stack_exhausted(Vm& vm, uint64_t pc) {
  return Vm::Interp::fail(vm, VmError::runtime(vm, pc,
                                               "native stack exhausted at call depth " +
                                                   std::to_string(vm.call_depth()) + " (runaway recursion?)"));
}

[[gnu::cold, gnu::noinline]] bool too_many_registers(Vm& vm, uint64_t count) {
  return Vm::Interp::fail(vm, VmError::bare(0, "register count " + std::to_string(count) + " exceeds the limit of " +
                                                   std::to_string(Vm::kMaxRegisters)));
}

[[gnu::cold, gnu::noinline]] bool no_function(Vm& vm, uint64_t instruction, uint64_t func) {
  return Vm::Interp::fail(
      vm, VmError::runtime(vm, instruction, "function number " + std::to_string(func) + " does not exist"));
}

[[gnu::cold, gnu::noinline]] bool uncaught(Vm& vm, uint64_t instruction, const Value& thrown) {
  return Vm::Interp::fail(vm, vm.uncaught_exception(instruction, thrown));
}

// What a finished call of a function gives its caller: Empty, the returned
// value, or the error of a throw nobody caught.
[[gnu::always_inline]] inline bool outcome_value(Vm& vm, CallOutcome& outcome, uint64_t instruction, Value& out) {
  switch (outcome.kind) {
    case CallOutcome::Kind::Finished: out = Value(); return true;
    case CallOutcome::Kind::Returned:
    case CallOutcome::Kind::Exited:
      // The outcome is the caller's own: releasing `out` cannot free it.
      drop(out);
      ::new (static_cast<void*>(&out)) Value(std::move(outcome.value));
      return true;
    case CallOutcome::Kind::Thrown: return uncaught(vm, instruction, outcome.value);
  }
  return true;
}

}  // namespace

// A chunk that names its source always gets the same entry; only one
// without a source path depends on the script running around it. Only the
// top of the module stack is ever read, so a call that stays in the module
// on top (every call between functions of one script) pushes nothing.
inline bool Vm::Interp::enter_module(Vm& vm, const Chunk& chunk, SlotCache* cache) {
  if (cache && !chunk.source_path.empty()) {
    if (!cache->module) [[unlikely]]
      cache->module = vm.module_entry_for(chunk);
    const Rc<ModuleEntry>& module = cache->module;
    if (!module || (!vm.module_stack.empty() && vm.module_stack.back().get() == module.get())) return false;
    vm.module_stack.push_back(module);
    return true;
  }
  Rc<ModuleEntry> module = vm.module_entry_for(chunk);
  if (!module || (!vm.module_stack.empty() && vm.module_stack.back().get() == module.get())) return false;
  vm.module_stack.push_back(std::move(module));
  return true;
}

inline void Vm::Interp::leave_frame(Vm& vm, const CallFrame& frame, size_t nwords, size_t nvalues,
                                    std::string_view saved_function, bool pushed) {
  // Most calls box nothing: their cell words are still zero.
  if (frame.has_boxes) std::destroy_n(frame.boxes, frame.variable_count);
  vm.word_stack_.pop(frame.origins, nwords);
  vm.value_stack_.pop(frame.registers, nvalues);
  --vm.call_depth_;
  vm.current_function_ = saved_function;
  if (pushed) vm.module_stack.pop_back();
}

inline bool Vm::Interp::enter_frame(Vm& vm, const Chunk& chunk, const CallSetup& setup,
                                    std::optional<std::string_view> function_name, const Rc<Chunk>* program_ref,
                                    CallOutcome& out) {
  if (vm.call_depth_ >= Vm::kMaxCallDepth) [[unlikely]]
    return depth_exceeded(vm, vm.span_chunk_ ? vm.span_pc_ : 0);
  if (const char* frame = static_cast<const char*>(__builtin_frame_address(0)); frame < stack_floor()) [[unlikely]]
    if (below_stack_floor(frame)) return stack_exhausted(vm, vm.span_chunk_ ? vm.span_pc_ : 0);
  if (chunk.register_count > Vm::kMaxRegisters) [[unlikely]] return too_many_registers(vm, chunk.register_count);
  if (vm.has_step_budget() && vm.spend_step()) [[unlikely]]
    return steps_exhausted(vm, vm.span_chunk_ ? vm.span_pc_ : 0);

  const size_t nsym = chunk.symbols.size();
  Rc<Vm::SlotCache> slot_cache;
  if (program_ref && program_ref->get() == &chunk) slot_cache = vm.slot_cache_for(chunk, *program_ref);

  const bool pushed = enter_module(vm, chunk, slot_cache.get());
  const std::string_view saved_function = vm.current_function_;
  // A null text is no function; a named-but-empty one keeps a non-null text.
  vm.current_function_ =
      function_name ? (function_name->data() ? *function_name : std::string_view("", 0)) : std::string_view();
  ++vm.call_depth_;

  // One block of Values (registers, then the unboxed variables) and one
  // block of words (register origins, variable cells, global slots, variable
  // states) per call.
  CallFrame frame;
  frame.register_count = chunk.register_count == 0xffffffffu ? 0xffffffffu : chunk.register_count + 1;
  const size_t nreg = frame.register_count;
  const size_t nvar = setup.variables ? nsym : 0;
  const size_t nslot_words = slot_cache ? 0 : (nsym + 1) / 2;
  // A state per symbol even without variables (all "no cell" then): the
  // loop's read of a local tests the state alone.
  const size_t nwords = nreg + nvar + nslot_words + (nsym + 7) / 8;
  Value* values = vm.value_stack_.push(nreg + nvar);
  uint64_t* words = vm.word_stack_.push(nwords);
  frame.registers = values;
  frame.origins = words;
  frame.global_slots =
      slot_cache ? slot_cache->slots.data() : reinterpret_cast<uint32_t*>(words + nreg + nvar);
  frame.var_state = reinterpret_cast<uint8_t*>(words + nreg + nvar + nslot_words);
  if (setup.variables) {
    frame.has_variables = true;
    frame.variable_count = static_cast<uint32_t>(nsym);
    frame.locals = values + nreg;
    frame.boxes = std::uninitialized_value_construct_n(reinterpret_cast<Rc<VarCell>*>(words + nreg), nvar) - nvar;
    // The cells the caller shares with the call from the start.
    if (setup.cells) {
      const CellTable& cells = *setup.cells;
      const size_t shared = std::min<size_t>(cells.size(), nvar);
      for (size_t i = 0; i < shared; ++i) {
        if (!cells[i]) continue;
        frame.boxes[i] = cells[i];
        frame.var_state[i] = CallFrame::kBoxed;
        frame.has_boxes = true;
      }
    }
  }
  frame.program_shared = program_ref;

  const bool ok = run(vm, chunk, frame, out);

  leave_frame(vm, frame, nwords, nreg + nvar, saved_function, pushed);
  return ok;
}

inline bool Vm::Interp::invoke_script(Vm& vm, const Chunk& program, uint64_t func, const Args& args,
                                      const Value* this_value, const CellTable* captures, uint64_t instruction,
                                      Value& out) {
  if (func >= program.functions.size()) return no_function(vm, instruction, func);
  CallOutcome outcome;
  // The entry's chunk is already a shared value: the call needs no copy of it
  // for the functions and closures it makes.
  const bool ok = args.values ? run_script(vm, program.functions[func], args.count,
                                           [v = args.values](size_t i) -> const Value& { return v[i]; },
                                           this_value, captures, vm.span_chunk_ ? vm.span_pc_ : 0, outcome)
                              : run_script(vm, program.functions[func], args.count,
                                           [r = args.regs, x = args.index](size_t i) -> const Value& { return r[x[i]]; },
                                           this_value, captures, vm.span_chunk_ ? vm.span_pc_ : 0, outcome);
  if (!ok) return false;
  return outcome_value(vm, outcome, instruction, out);
}

bool Vm::Interp::invoke(Vm& vm, const Chunk& program, uint64_t func, const Args& args, const Value* this_value,
                        const CellTable* captures, uint64_t instruction, Value& out) {
  return invoke_script(vm, program, func, args, this_value, captures, instruction, out);
}

namespace {
bool well_formed(const Chunk& chunk);
// The frameless form of a callback body, when it has one (see
// PreparedCallback::Expr): straight-line LoadVar, LoadConst, Move and Binary
// instructions ending in a Return. Each register is followed to the slot its
// value comes from, so the steps read their operands where they lie.
void translate_expression(const Chunk& callee, const FunctionEntry& entry, Vm::Interp::PreparedCallback& p) {
  using Expr = Vm::Interp::PreparedCallback::Expr;
  constexpr size_t kMaxSteps = 16;
  constexpr int32_t kUnknown = -1;
  p.expr.reset();
  if (!p.well_formed || !p.plain_params || entry.params.size() > kMaxSteps) return;
  const size_t nparams = entry.params.size();
  const size_t nreg = static_cast<size_t>(callee.register_count) + 1;
  std::vector<int32_t> reg_slot(nreg, kUnknown);
  // Slots as the translation finds them; renumbered once all are known.
  enum class Origin : uint8_t { Param, Cell, Constant, Temp };
  std::vector<std::pair<Origin, uint32_t>> found;
  auto slot_of = [&found](Origin o, uint32_t index) {
    for (size_t i = 0; i < found.size(); ++i)
      if (found[i].first == o && found[i].second == index) return static_cast<int32_t>(i);
    found.emplace_back(o, index);
    return static_cast<int32_t>(found.size() - 1);
  };
  struct RawStep {
    int32_t a, b;
    uint32_t temp;
    uint8_t tok;
  };
  std::vector<RawStep> raw;
  int32_t result = kUnknown;
  uint32_t return_pc = 0;
  for (size_t pc = 0; pc < callee.code.size() && result == kUnknown; ++pc) {
    const Instr& in = callee.code[pc];
    switch (in.op) {
      case Opcode::LoadVar: {
        if (in.a >= nreg) return;
        const uint32_t sym = in.b;
        // The last parameter of a name is the one whose value the frame keeps.
        int32_t slot = kUnknown;
        for (size_t i = nparams; i-- > 0;)
          if (entry.params[i].symbol == sym) {
            slot = slot_of(Origin::Param, static_cast<uint32_t>(i));
            break;
          }
        if (slot == kUnknown) {
          if (std::find(p.shared.begin(), p.shared.end(), sym) == p.shared.end()) return;
          slot = slot_of(Origin::Cell, sym);
        }
        reg_slot[in.a] = slot;
        break;
      }
      case Opcode::LoadConst:
        if (in.a >= nreg || in.b >= callee.constants.size()) return;
        reg_slot[in.a] = slot_of(Origin::Constant, in.b);
        break;
      case Opcode::Move:
        if (in.a >= nreg || in.b >= nreg || reg_slot[in.b] == kUnknown) return;
        reg_slot[in.a] = reg_slot[in.b];
        break;
      case Opcode::Binary: {
        if (in.a >= nreg || in.b >= nreg || in.c >= nreg) return;
        if (reg_slot[in.b] == kUnknown || reg_slot[in.c] == kUnknown || raw.size() == kMaxSteps) return;
        const uint32_t temp = static_cast<uint32_t>(raw.size());
        raw.push_back({reg_slot[in.b], reg_slot[in.c], temp, static_cast<uint8_t>(in.x)});
        reg_slot[in.a] = slot_of(Origin::Temp, temp);
        break;
      }
      case Opcode::Return:
        if (in.a >= nreg || reg_slot[in.a] == kUnknown) return;
        result = reg_slot[in.a];
        return_pc = static_cast<uint32_t>(pc);
        break;
      default:
        return;
    }
  }
  if (result == kUnknown) return;

  // Slot order: parameters, shared variables, constants, temps.
  std::vector<uint16_t> renumber(found.size());
  // Built in place: the slots point into `temps`.
  Expr& e = p.expr.emplace();
  e.temps.resize(raw.size());
  uint16_t next = 0;
  for (uint32_t i = 0; i < nparams; ++i) {
    e.slots.push_back(nullptr);
    for (size_t s = 0; s < found.size(); ++s)
      if (found[s].first == Origin::Param && found[s].second == i) renumber[s] = next;
    ++next;
  }
  for (size_t s = 0; s < found.size(); ++s)
    if (found[s].first == Origin::Cell) {
      e.cells.push_back((*p.captures)[found[s].second].get());
      e.slots.push_back(nullptr);
      renumber[s] = next++;
    }
  for (size_t s = 0; s < found.size(); ++s)
    if (found[s].first == Origin::Constant) {
      e.slots.push_back(&callee.constants[found[s].second]);
      renumber[s] = next++;
    }
  for (size_t s = 0; s < found.size(); ++s)
    if (found[s].first == Origin::Temp) {
      e.slots.push_back(&e.temps[found[s].second]);
      renumber[s] = next++;
    }
  for (const RawStep& r : raw)
    e.steps.push_back({renumber[static_cast<size_t>(r.a)], renumber[static_cast<size_t>(r.b)],
                       static_cast<uint16_t>(r.temp), r.tok, kIntOpOf[r.tok]});
  e.result = renumber[static_cast<size_t>(result)];
  e.return_pc = return_pc;
  e.params = static_cast<uint16_t>(nparams);
}

const Value kNoValue;
}  // namespace

bool Vm::Interp::prepare_callback(Vm& vm, const Chunk& program, const Value& fn, PreparedCallback& p) {
  const Chunk* in = nullptr;
  uint64_t func = 0;
  const CellTable* captures = nullptr;
  switch (fn.kind()) {
    case Kind::FunctionRef:
      in = &program;
      func = fn.as_function_ref();
      break;
    case Kind::ProgramFunction:
      in = static_cast<const Chunk*>(fn.program());
      func = fn.function_index();
      break;
    case Kind::Closure:
      in = static_cast<const Chunk*>(fn.as_closure().program.get());
      func = fn.as_closure().function_index;
      captures = &fn.as_closure().captures;
      break;
    default:
      return false;
  }
  // What would fail is left to the general call, which reports it.
  if (func >= in->functions.size()) return false;
  const FunctionEntry& entry = in->functions[func];
  const Chunk& callee = *entry.chunk;
  if (callee.register_count > Vm::kMaxRegisters) return false;
  p.fn = fn;
  p.entry = &entry;
  p.cache = vm.slot_cache_for(callee, entry.chunk);
  p.captures = captures;
  p.shared.clear();
  if (captures) {
    const size_t shared = std::min<size_t>(captures->size(), callee.symbols.size());
    for (size_t i = 0; i < shared; ++i)
      if ((*captures)[i] && !callee.is_declared(static_cast<uint32_t>(i))) p.shared.push_back(static_cast<uint32_t>(i));
  }
  p.function_name = entry.name.empty() ? std::string_view() : std::string_view(entry.name);
  p.param_symbols.clear();
  p.plain_params = true;
  for (const Param& param : entry.params) {
    const uint32_t sym = param.symbol;
    if (sym >= callee.symbols.size() || std::find(p.shared.begin(), p.shared.end(), sym) != p.shared.end())
      p.plain_params = false;
    p.param_symbols.push_back(sym);
  }
  // Function bodies are compiled once and never change afterwards.
  p.well_formed = well_formed(callee);
  p.nreg = callee.register_count + 1;
  p.nvar = callee.symbols.size();
  p.nwords = p.nreg + p.nvar + (p.nvar + 7) / 8;
  p.frame.has_variables = true;
  // The function's chunk is a shared value: the frame never makes its own copy.
  p.frame.program_shared = &entry.chunk;
  p.frame.global_slots = p.cache->slots.data();
  translate_expression(callee, entry, p);
  return true;
}

// run_script with the lookups of prepare_callback done: the same checks in
// the same order, the same frame, the same release.
bool Vm::Interp::call_prepared(Vm& vm, PreparedCallback& p, std::span<const Value> args, uint64_t instruction,
                               Value& out) {
  // The position of the limit errors, read only when one is raised.
  auto error_pc = [&vm] { return vm.span_chunk_ ? vm.span_pc_ : 0; };
  const FunctionEntry& entry = *p.entry;
  const Chunk& callee = *entry.chunk;
  if (vm.call_depth_ >= Vm::kMaxCallDepth) [[unlikely]]
    return depth_exceeded(vm, error_pc());
  if (const char* frame = static_cast<const char*>(__builtin_frame_address(0)); frame < stack_floor()) [[unlikely]]
    if (below_stack_floor(frame)) return stack_exhausted(vm, error_pc());
  if (callee.register_count > Vm::kMaxRegisters) [[unlikely]]
    return too_many_registers(vm, callee.register_count);
  if (vm.has_step_budget() && vm.spend_step()) [[unlikely]]
    return steps_exhausted(vm, error_pc());
  if (p.expr && args.size() >= p.expr->params) [[likely]] {
    // The frameless form: as soon as an operand is not a number or an
    // operator has no number case, the frame runs the call from the start,
    // which nothing done here can have changed. Every number case is the
    // main loop's own (int_cases.inc, float_binary).
    PreparedCallback::Expr& e = *p.expr;
    const Value** const slots = e.slots.data();
    const size_t nparams = e.params;
    if (!e.cells.empty()) [[unlikely]] {
      size_t s = nparams;
      for (const VarCell* cell : e.cells) slots[s++] = cell->value ? &*cell->value : &kNoValue;
    }
    // Slots below the parameter count are the arguments.
    auto operand = [&](uint16_t slot) -> const Value& { return slot < nparams ? args[slot] : *slots[slot]; };
    static void* const kInt[kIntOpCount] = {QX_INT_TARGETS(no_number_case)};
    int64_t ix = 0;
    int64_t iy = 0;
    Value* id = nullptr;
    const PreparedCallback::Expr::Step* step = e.steps.data();
    const PreparedCallback::Expr::Step* const end = step + e.steps.size();
    Value* const temps = e.temps.data();
    for (; step != end; ++step) {
      const Value& a = operand(step->a);
      const Value& b = operand(step->b);
      if (a.is_int() && b.is_int()) {
        ix = a.as_int();
        iy = b.as_int();
        id = &temps[step->dst];
        goto* kInt[step->int_op];
      }
      if (!a.is_number() || !b.is_number()) goto no_number_case;
      {
        const double x = a.is_int() ? static_cast<double>(a.as_int()) : a.as_float();
        const double y = b.is_int() ? static_cast<double>(b.as_int()) : b.as_float();
        if (!float_binary(step->tok, x, y, a.is_float() && b.is_float(), temps[step->dst])) goto no_number_case;
      }
      continue;
#define QX_INT_DONE() continue
#define QX_INT_SET_INT set_int
#define QX_INT_SET_FLOAT set_float
#define QX_INT_SET_BOOL set_bool
#define QX_INT_NO_RESULT no_number_case
#include "vm/int_cases.inc"
#undef QX_INT_SET_INT
#undef QX_INT_SET_FLOAT
#undef QX_INT_SET_BOOL
#undef QX_INT_NO_RESULT
#undef QX_INT_DONE
    }
    copy_into(out, operand(e.result));
    // Where the frame's run would have left the current position: at the Return.
    vm.span_chunk_ = &callee;
    vm.span_pc_ = e.return_pc;
    return true;
  }
no_number_case:
  return call_prepared_frame(vm, p, args, instruction, out);
}

namespace {
// Parameters by the general rule: the argument (into the parameter's cell when
// a closure shares it), else a copy of the default, else Empty; extra
// arguments are dropped. `arg(i)` is argument i of `nargs`.
template <class ArgAt>
void bind_parameters(CallFrame& frame, const FunctionEntry& entry, size_t nargs, ArgAt arg) {
  const Param* const params = entry.params.data();
  const size_t nparams = entry.params.size();
  for (size_t i = 0; i < nparams; ++i) {
    const uint32_t sym = params[i].symbol;
    if (sym >= frame.variable_count) [[unlikely]]
      continue;
    if (i < nargs) [[likely]] {
      if (frame.var_state[sym] == CallFrame::kBoxed) {
        frame.boxes[sym]->value = arg(i);
      } else {
        copy_into(frame.locals[sym], arg(i));
        frame.var_state[sym] = CallFrame::kAssigned;
      }
    } else if (params[i].default_) {
      frame.write_variable(sym, params[i].default_->deep_clone());
    } else {
      frame.write_variable(sym, Value());
    }
  }
}
}  // namespace

bool Vm::Interp::call_prepared_frame(Vm& vm, PreparedCallback& p, std::span<const Value> args, uint64_t instruction,
                                     Value& out) {
  const FunctionEntry& entry = *p.entry;
  const Chunk& callee = *entry.chunk;
  const bool pushed = enter_module(vm, callee, p.cache.get());
  const std::string_view saved_function = vm.current_function_;
  vm.current_function_ = p.function_name;
  ++vm.call_depth_;

  const uint32_t nreg = p.nreg;
  const size_t nvar = p.nvar;
  CallFrame& frame = p.frame;
  if (!p.values) [[unlikely]] {
    p.values = vm.value_stack_.push(nreg + nvar);
    p.words = vm.word_stack_.push(p.nwords);
    frame.registers = p.values;
    frame.origins = p.words;
    frame.register_count = nreg;
    frame.variable_count = static_cast<uint32_t>(nvar);
    frame.var_state = reinterpret_cast<uint8_t*>(p.words + nreg + nvar);
    frame.locals = p.values + nreg;
    frame.boxes = std::uninitialized_value_construct_n(reinterpret_cast<Rc<VarCell>*>(p.words + nreg), nvar) - nvar;
  }
  Value* const values = p.values;
  uint64_t* const words = p.words;
  Value* const locals = frame.locals;
  uint8_t* const state = frame.var_state;
  Rc<VarCell>* const boxes = frame.boxes;
  frame.pc = 0;
  frame.has_boxes = !p.shared.empty();
  for (const uint32_t sym : p.shared) {
    boxes[sym] = (*p.captures)[sym];
    state[sym] = CallFrame::kBoxed;
  }
  const size_t nparams = p.param_symbols.size();
  if (p.plain_params && args.size() >= nparams) [[likely]] {
    const uint32_t* const syms = p.param_symbols.data();
    const Value* const arg = args.data();
    for (size_t i = 0; i < nparams; ++i) {
      const uint32_t sym = syms[i];
      copy_into(locals[sym], arg[i]);
      state[sym] = CallFrame::kAssigned;
    }
  } else {
    bind_parameters(frame, entry, args.size(), [args](size_t i) -> const Value& { return args[i]; });
  }

  CallOutcome outcome;
  const bool ok = p.well_formed ? run_code<false>(vm, callee, frame, outcome) : run_code<true>(vm, callee, frame, outcome);

  // A return from inside a `try` leaves its handler behind.
  frame.handlers.clear();
  // Released in the order of a pop of the blocks: cells, then values.
  if (frame.has_boxes)
    for (size_t i = 0; i < nvar; ++i)
      if (boxes[i]) boxes[i] = Rc<VarCell>();
  // The cells are null now, so the whole word block is zeroed in one go.
  std::memset(static_cast<void*>(words), 0, p.nwords * sizeof(uint64_t));
  FrameStack<Value>::release_values(values, nreg + nvar);
  --vm.call_depth_;
  vm.current_function_ = saved_function;
  if (pushed) vm.module_stack.pop_back();
  if (!ok) return false;
  return outcome_value(vm, outcome, instruction, out);
}

void Vm::Interp::release_prepared(Vm& vm, PreparedCallback& p) noexcept {
  if (!p.values) return;
  std::destroy_n(p.frame.boxes, p.nvar);
  vm.word_stack_.pop(p.words, p.nwords);
  vm.value_stack_.pop(p.values, p.nreg + p.nvar);
  p.values = nullptr;
  p.words = nullptr;
}

namespace {
// The field writes of a method's call, made when it returns.
struct FieldWrites {
  // Per key, its field once looked up: fields are neither added nor removed
  // while the call runs. Only the body's keys are cleared.
  Member* field[NumberCode::kMaxFieldWrites];
  Member* member[NumberCode::kMaxFieldWrites];
  alignas(Value) unsigned char raw[NumberCode::kMaxFieldWrites * sizeof(Value)];
  uint32_t count = 0;
  // The receiver (null for a function), and where its Return was.
  InstanceCell* self;
  uint32_t return_pc = 0;
  Value* values() { return reinterpret_cast<Value*>(raw); }
  // Kept a plain loop: a call of memset costs more for a few keys.
  FieldWrites(size_t keys, InstanceCell* receiver) : self(receiver) {
    for (size_t i = 0; i < keys; ++i) {
      field[i] = nullptr;
      __asm__("" : : "r"(i));
    }
  }
  // A field of `self` by key, looked up once per call.
  [[gnu::always_inline]] Member* field_of(InstanceCell& self, const NumberCode& c, uint32_t key) {
    Member* m = field[key];
    if (!m) [[unlikely]] {
      m = self.field_hinted(c.keys[key].text_cell());
      field[key] = m;
    }
    return m;
  }
  // A field's value as the writes kept aside leave it.
  [[gnu::always_inline]] const Value* written_or(const Member* m) {
    for (uint32_t i = count; i-- > 0;)
      if (member[i] == m) return &values()[i];
    return &m->value;
  }
  // The caller checked that there is room.
  void add(Member* m, const Value& v) {
    member[count] = m;
    set_copy(values()[count], v);
    ++count;
  }
};

// One call of a NumberCode function: false, at once and with nothing to
// undo, at the first step without a number case. Every slot holds a scalar
// and is written as its 16 bytes; nothing in a frame is ever released.
// `depth` is the call depth the frame's run would have. `kOuter`: the
// outermost call, with `writes`: the receiver of a method's call, whose
// field writes go there, and the position of the Return. The calls it makes
// have neither, and a form of their own without them.
template <bool kOuter>
[[gnu::noinline]] bool run_number_frame(Vm& vm, const NumberCode& c, const Value* const* argv, uint32_t depth,
                                        Value& out, FieldWrites* writes) {
  InstanceCell* const self = kOuter ? writes->self : nullptr;
  if (const char* frame = static_cast<const char*>(__builtin_frame_address(0)); frame < stack_floor()) [[unlikely]]
    if (below_stack_floor(frame)) return false;
  alignas(Value) unsigned char raw[NumberCode::kMaxSlots * sizeof(Value)];
  Value* const S = reinterpret_cast<Value*>(raw);
  // A few slots each: copied inline, a call of memcpy costs more. The
  // steps read them in words, which a store of the whole slot forwards.
  {
    const __m128i* const from = reinterpret_cast<const __m128i*>(c.initial_from);
    __m128i* const to = reinterpret_cast<__m128i*>(S + c.first_initial);
    for (uint32_t i = 0, n = c.initial_count; i < n; ++i) {
      __m128i v = _mm_loadu_si128(from + i);
      __asm__("" : "+x"(v));
      _mm_storeu_si128(to + i, v);
    }
  }
  const uint16_t* const params = c.param_slots.data();
  for (uint32_t i = 0, n = c.nparams; i < n; ++i) set_copy(S[params[i]], *argv[i]);

  using Op = NumberCode::Op;
  static void* const kInt[kIntOpCount] = {QX_INT_TARGETS(no_case)};
  const NumberCode::Step* const steps = c.steps.data();
  const NumberCode::Step* s = steps;
  int64_t ix = 0;
  int64_t iy = 0;
  Value* id = nullptr;
  const Value* lhs = nullptr;
#define field_of(key) writes->field_of(*self, c, key)
#define written_or(m) writes->written_or(m)
  // Threaded dispatch: each step jumps to the next one's code itself.
  static void* const kOps[] = {&&n_Copy, &&n_Binary, &&n_Not, &&n_Jump, &&n_JumpIfFalse, &&n_JumpIfTrue,
                               &&n_Global, &&n_Call, &&n_GetField, &&n_SetField, &&n_UpdateField,
                               &&n_Return, &&n_Lt, &&n_Le, &&n_Gt, &&n_Ge, &&n_Eq, &&n_Ne, &&n_Seq, &&n_Sne,
                               &&n_Add, &&n_Sub, &&n_Mul, &&n_Stop};
  static_assert(std::size(kOps) == static_cast<size_t>(Op::Stop) + 1);
#define QX_N_NEXT() goto* kOps[static_cast<uint8_t>(s->op)]
  QX_N_NEXT();
  {
    {
      n_Copy:
        set_copy(S[s->dst], S[s->a]);
        ++s;
        QX_N_NEXT();
      n_Binary:
        lhs = &S[s->a];
        goto binary;
      n_UpdateField: {
        if (!self || self->borrow.is_borrowed() || writes->count == NumberCode::kMaxFieldWrites) return false;
        Member* const m = field_of(s->x);
        if (!m) return false;
        lhs = written_or(m);
        if (!scalar(*lhs)) return false;
        // A count or a sum: an Int added without the operator's dispatch.
        if (s->int_op == kIntPlus && lhs->is_int() && S[s->b].is_int()) {
          set_int(S[s->dst], wrap_add(lhs->as_int(), S[s->b].as_int()));
          if constexpr (kOuter) writes->add(m, S[s->dst]);
          ++s;
          QX_N_NEXT();
        }
        goto binary;
      }
      n_Not:
        set_bool(S[s->dst], !S[s->a].is_truthy());
        ++s;
        QX_N_NEXT();
      n_Jump:
        s = steps + s->x;
        QX_N_NEXT();
      n_JumpIfFalse:
        s = S[s->a].is_truthy() ? s + 1 : steps + s->x;
        QX_N_NEXT();
      n_JumpIfTrue:
        s = S[s->a].is_truthy() ? steps + s->x : s + 1;
        QX_N_NEXT();
      n_Global: {
        // A global with a scalar value; a function's name is read as a
        // function value, which only a frame makes.
        if (s->x >= vm.globals.slot_count()) return false;
        const GlobalTable::Slot& g = vm.globals.slot(s->x);
        if (!g.present || !scalar(g.value)) return false;
        set_copy(S[s->dst], g.value);
        ++s;
        QX_N_NEXT();
      }
      n_Call: {
        // The global still holds the function: `number_call` checked every
        // link before the run.
        const NumberCode& callee = *c.links[s->x].code;
        const uint32_t nargs = callee.nparams;
        if (s->count < nargs || depth >= Vm::kMaxCallDepth) return false;
        const Value* av[NumberCode::kMaxParams];
        const uint16_t* const list = c.args.data() + s->y;
        // Kept a plain loop: a vectorised one costs more than it saves on a few arguments.
        for (uint32_t i = 0; i < nargs; ++i) {
          av[i] = &S[list[i]];
          __asm__("" : : "r"(av[i]));
        }
        if (!run_number_frame<false>(vm, callee, av, depth + 1, S[s->dst], nullptr)) return false;
        ++s;
        QX_N_NEXT();
      }
      n_GetField: {
        // As the loop's read of a field through `this`, the writes kept
        // aside seen first.
        if (!self) return false;
        Member* const m = field_of(s->x);
        if (!m) return false;
        const Value* const v = written_or(m);
        if (!scalar(*v)) return false;
        set_copy(S[s->dst], *v);
        ++s;
        QX_N_NEXT();
      }
      n_SetField: {
        // As the loop's write of an existing field of an instance that is
        // not borrowed; nothing can borrow it before the call returns.
        if (!self || self->borrow.is_borrowed() || writes->count == NumberCode::kMaxFieldWrites) return false;
        Member* const m = field_of(s->x);
        if (!m) return false;
        writes->add(m, S[s->a]);
        ++s;
        QX_N_NEXT();
      }
      n_Return:
        set_copy(out, S[s->a]);
        if constexpr (kOuter) writes->return_pc = s->x;
        return true;
      n_Stop:
        return false;
    // Steps of one operator on Int operands `x` and `y`; any other operands
    // go through Binary. A comparison takes the jump on its result.
#define QX_N_INT_STEP(label, FINISH)                 \
  label : {                                            \
    const Value& a = S[s->a];                          \
    const Value& b = S[s->b];                          \
    if (!a.is_int() || !b.is_int()) [[unlikely]] {     \
      lhs = &a;                                        \
      goto binary;                                     \
    }                                                  \
    const int64_t x = a.as_int();                      \
    const int64_t y = b.as_int();                      \
    FINISH;                                            \
    QX_N_NEXT();                                       \
  }
#define QX_N_COMPARE(EXPR)                   \
  const bool r = EXPR;                       \
  set_bool(S[s->dst], r);                    \
  s = r == (s->y != 0) ? steps + s->x : s + 1
#define QX_N_AS_DOUBLES(op) \
  QX_N_COMPARE(ints_exact_as_doubles(x, y) ? x op y : static_cast<double>(x) op static_cast<double>(y))
#define QX_N_ARITHMETIC(f) \
  set_int(S[s->dst], f(x, y)); \
  ++s
      QX_N_INT_STEP(n_Lt, QX_N_AS_DOUBLES(<))
      QX_N_INT_STEP(n_Le, QX_N_AS_DOUBLES(<=))
      QX_N_INT_STEP(n_Gt, QX_N_AS_DOUBLES(>))
      QX_N_INT_STEP(n_Ge, QX_N_AS_DOUBLES(>=))
      QX_N_INT_STEP(n_Eq, QX_N_AS_DOUBLES(==))
      QX_N_INT_STEP(n_Ne, QX_N_AS_DOUBLES(!=))
      QX_N_INT_STEP(n_Seq, QX_N_COMPARE(x == y))
      QX_N_INT_STEP(n_Sne, QX_N_COMPARE(x != y))
      QX_N_INT_STEP(n_Add, QX_N_ARITHMETIC(wrap_add))
      QX_N_INT_STEP(n_Sub, QX_N_ARITHMETIC(wrap_sub))
      QX_N_INT_STEP(n_Mul, QX_N_ARITHMETIC(wrap_mul))
#undef QX_N_ARITHMETIC
#undef QX_N_AS_DOUBLES
#undef QX_N_COMPARE
#undef QX_N_INT_STEP
    }
  binary: {
    const Value& a = *lhs;
    const Value& b = S[s->b];
    if (a.is_int() && b.is_int()) {
      ix = a.as_int();
      iy = b.as_int();
      id = &S[s->dst];
      goto* kInt[s->int_op];
    }
    if (!a.is_number() || !b.is_number()) return false;
    const double x = a.is_int() ? static_cast<double>(a.as_int()) : a.as_float();
    const double y = b.is_int() ? static_cast<double>(b.as_int()) : b.as_float();
    if (!float_binary(s->tok, x, y, a.is_float() && b.is_float(), S[s->dst])) return false;
    goto binary_done;
  }
  binary_done:
    if (s->op == Op::UpdateField) {
      // The field was found before the operation.
      if constexpr (kOuter) writes->add(writes->field[s->x], S[s->dst]);
    } else if (s->op >= Op::LessJump && s->op <= Op::StrictNotEqualJump) {
      // A comparison's jump, on operands that were not both Ints.
      s = S[s->dst].as_bool() == (s->y != 0) ? steps + s->x : s + 1;
      QX_N_NEXT();
    }
    ++s;
    QX_N_NEXT();
#undef field_of
#undef written_or
#define QX_INT_DONE() goto binary_done
#define QX_INT_SET_INT set_int
#define QX_INT_SET_FLOAT set_float
#define QX_INT_SET_BOOL set_bool
#define QX_INT_NO_RESULT no_case
#include "vm/int_cases.inc"
#undef QX_INT_SET_INT
#undef QX_INT_SET_FLOAT
#undef QX_INT_SET_BOOL
#undef QX_INT_NO_RESULT
#undef QX_INT_DONE
  no_case:
    return false;
  }
#undef QX_N_NEXT
}
}  // namespace

inline bool Vm::Interp::number_call(Vm& vm, NumberCode& code, const Value* const* argv, InstanceCell* self,
                                   const Chunk& callee, Value& result, bool tentative) {
  // A step budget counts every call, which only frames do; a call at the
  // depth limit is the frame's to refuse.
  if (vm.has_step_budget() || vm.call_depth_ >= Vm::kMaxCallDepth) return false;
  for (uint32_t i = 0, n = code.nparams; i < n; ++i)
    if (!scalar(*argv[i])) return false;
  if (!code.links.empty() && !number_links_current(code)) [[unlikely]] {
    // Translated again at the next call.
    code.code = nullptr;
    return false;
  }
  ++code.entries;
  FieldWrites writes(code.keys.size(), self);
  // The globals it calls are checked here, once: nothing in the run can store one.
  if ((!code.links.empty() && !number_links_hold(vm, code)) ||
      !run_number_frame<true>(vm, code, argv, vm.call_depth_ + 1, result, &writes)) [[unlikely]] {
    if (tentative) {
      --code.entries;
      return false;
    }
    // Each call that gives up runs twice; a function that keeps doing so
    // goes straight to its frame.
    if (++code.gave_up >= 16 && code.gave_up * 4 >= code.entries) code.usable = false;
    return false;
  }
  // In order: a field written twice keeps the second value. The values are
  // scalars, copied word by word as they were stored: a copy in one wider
  // load would have to wait for those stores to reach the cache.
  for (uint32_t i = 0; i < writes.count; ++i) {
    Value& field = writes.member[i]->value;
    if (Value::has_heap_payload(field.kind())) [[unlikely]]
      field.assign_from(writes.values()[i]);
    else
      set_copy(field, writes.values()[i]);
  }
  vm.span_chunk_ = &callee;
  vm.span_pc_ = writes.return_pc;
  return true;
}

bool Vm::Interp::run_number(Vm& vm, NumberCode& code, const Value* const* argv, InstanceCell* self,
                            const Chunk& callee, CallOutcome& outcome, bool tentative) {
  alignas(Value) unsigned char raw[sizeof(Value)];
  Value& result = *reinterpret_cast<Value*>(raw);
  if (!number_call(vm, code, argv, self, callee, result, tentative)) return false;
  outcome.kind = CallOutcome::Kind::Returned;
  set_copy(outcome.value, result);
  return true;
}

Result<CallOutcome, VmError> Vm::call_function(const Chunk& chunk, CellTable* cells,
                                               std::optional<std::string_view> function_name, Rc<Chunk> program_ref) {
  Interp::CallSetup setup;
  setup.variables = cells != nullptr;
  setup.cells = cells;
  CallOutcome out;
  if (!Interp::enter_frame(*this, chunk, setup, function_name, program_ref ? &program_ref : nullptr, out))
    return err(take_fault());
  return out;
}

// ---- the loop ----------------------------------------------------------------------------

namespace {


inline uint64_t computed_origin(uint64_t pc) { return pc + 1; }

// Out of line: inlined, it costs the rest of the instruction loop registers.
[[gnu::noinline]] const Value& values_item(IterValues& v) noexcept { return v.at(v.next++); }


// A thrown value goes to the innermost handler of the call: the handler is
// popped, its catch variable receives the value and the loop continues at its
// target. 0: no handler; 1: routed; -1: the catch store failed (error parked).
// The store of a loop variable: an assigned local in place, anything else
// through the checked store.
[[gnu::always_inline]] inline bool store_loop_var(Vm& vm, const Chunk& chunk, CallFrame& f, uint32_t sym,
                                                  const Value& v, uint64_t pc) {
  if (sym < f.variable_count && f.var_state[sym] == CallFrame::kAssigned) {
    copy_into(f.locals[sym], v);
    return true;
  }
  return Vm::Interp::store_checked(vm, chunk, f, sym, v, pc);
}

int route(Vm& vm, const Chunk& chunk, CallFrame& f, Value thrown, uint64_t& pc) {
  if (f.handlers.empty()) return 0;
  const TryHandler h = f.handlers.back();
  f.handlers.pop_back();
  // The throw skipped the releases of the statements it left.
  release_registers(f.registers + h.first_register, h.register_count);
  if (!Vm::Interp::store_checked(vm, chunk, f, h.catch_symbol, std::move(thrown), pc)) return -1;
  pc = h.target;
  return 1;
}

}  // namespace

bool Vm::Interp::frameless_method_call(Vm& vm, const Chunk& chunk, CallFrame& f, const Instr& in, uint64_t pc,
                                       const Member* field, FramelessSite& site) {
  // The tests of the loop's Call, `call_held_method` and `run_script` in
  // their order, each answering "not here" where they would do more than
  // run the frameless form; nothing is made or refreshed here.
  if (vm.has_step_budget()) return false;
  const Value& callee_value = f.registers[in.d];
  if (!callee_value.is(Kind::BoundNativeMethod)) return false;
  const BoundMethodCell& m = callee_value.as_bound_method();
  if (!m.receiver.is_instance()) return false;
  const InstanceCell& inst = m.receiver.as_instance();
  if (!field) field = inst.field_hinted(m.name, m.field_hint);
  if (!field || !field->value.is_script_function() || (!field->is_public && m.flag == 0)) return false;
  uint64_t fn[2];
  std::memcpy(fn, static_cast<const void*>(&field->value), sizeof fn);
  NumberCode* code;
  const Chunk* callee;
  if (fn[0] == site.function[0] && fn[1] == site.function[1] && inst.program.get() == site.program.get() &&
      site.code) [[likely]] {
    // The same function of the same program: the same callee as last time.
    code = site.code.get();
    callee = site.callee.get();
    if (!code->code || !code->usable || !code->current(*callee)) return false;
  } else {
    members_inline::HeldMethodTarget t;
    if (!members_inline::held_method_target_of(m, field, t)) return false;
    const Chunk& program = t.program ? *static_cast<const Chunk*>(t.program) : chunk;
    if (t.function >= program.functions.size()) return false;
    const FunctionEntry& entry = program.functions[t.function];
    callee = entry.chunk.get();
    if (callee == &chunk) return false;
    Vm::SlotCache* const c = vm.slot_cache_if_any(*callee);
    if (!c || !c->checked_ok || c->checked_begin != callee->code.data() ||
        c->checked_end != callee->code.data() + callee->code.size() || c->checked_registers != callee->register_count)
      return false;
    code = static_cast<NumberCode*>(c->number_code.get());
    if (!code || !code->code || !code->usable) return false;
    site.function[0] = fn[0];
    site.function[1] = fn[1];
    site.program = inst.program;
    site.callee = entry.chunk;
    site.code = Rc<NumberCode>(code);
  }
  if (in.b < code->nparams) return false;
  const uint32_t* const arg_regs = chunk.lists.data() + in.a;
  const Value* argv[NumberCode::kMaxParams];
  for (uint32_t i = 0, n = code->nparams; i < n; ++i) {
    argv[i] = &f.registers[arg_regs[i]];
    __asm__("" : : "r"(argv[i]));
  }
  alignas(Value) unsigned char raw[sizeof(Value)];
  Value& result = *reinterpret_cast<Value*>(raw);
  if (!number_call(vm, *code, argv, const_cast<InstanceCell*>(&inst), *callee, result, true)) return false;
  // As `finish_call`, and the loop after it; the result is a scalar.
  Value& d = f.registers[in.c];
  drop(d);
  set_copy(d, result);
  f.origins[in.c] = computed_origin(pc);
  vm.span_chunk_ = &chunk;
  return true;
}

#define QX_READ(r)                  \
  do {                              \
    if (kChecked && (r) >= nreg) [[unlikely]] \
      return read_oob(vm, pc, (r)); \
  } while (0)
#define QX_WRITE(r)                  \
  do {                               \
    if (kChecked && (r) >= nreg) [[unlikely]] \
      return write_oob(vm, pc, (r)); \
  } while (0)
// The release a statement's last instruction does (count 0: none).
#define QX_RELEASE_CHECK(first, count)                                    \
  do {                                                                    \
    if (kChecked && uint64_t{first} + (count) > nreg) [[unlikely]]        \
      return read_oob(vm, pc, uint64_t{first} + (count) - 1);             \
  } while (0)
#define QX_RELEASE(first, count)                        \
  do {                                                  \
    QX_RELEASE_CHECK(first, count);                     \
    if (count) release_range(R + (first), (count));     \
  } while (0)
#define QX_SYMBOL(s)                  \
  do {                                \
    if (kChecked && (s) >= nsym) [[unlikely]] \
      return bad_symbol(vm, pc, (s)); \
  } while (0)

namespace {

// Code checked once (see `code_is_well_formed`) runs without its per-operand
// checks; the key also holds the size and register count it was checked at.
bool well_formed(const Chunk& chunk) {
  const uint64_t key = (static_cast<uint64_t>(chunk.code.size()) << 26) |
                       (static_cast<uint64_t>(chunk.register_count & 0xffffffu) << 2);
  uint64_t word = chunk.code_check.word.load(std::memory_order_relaxed);
  if ((word & ~uint64_t{3}) != key || (word & 3) == 0) [[unlikely]] {
    word = key | (code_is_well_formed(chunk) ? 1 : 2);
    chunk.code_check.word.store(word, std::memory_order_relaxed);
  }
  return (word & 3) == 1;
}

// ---- the slow halves of the loop's cases --------------------------------------------------
//
// Each takes only what the loop keeps for the whole call and finds its
// operands from pc again, and gives back the position to go on at (kStop
// after an error): nothing of the instruction, the next position included,
// has to survive the call in the loop's frame.
constexpr uint64_t kStop = UINT64_MAX;

// The value a read of global `s` finds while it has one: a script function
// defined at the top level is read as a function of its program.
[[gnu::always_inline]] inline void read_present_global(const GlobalTable::Slot& s, Value& d) {
  if (s.program && s.value.is(Kind::FunctionRef)) {
    RcObject* const program = s.program.get();
    const uint32_t index = static_cast<uint32_t>(s.value.as_function_ref());
    // The register often holds this function already (the name read again
    // for the next call): then no count changes.
    if (d.is(Kind::ProgramFunction) && d.program() == program && d.function_index() == index) return;
    if (Value::has_heap_payload(d.kind())) d = Value::program_function(Rc<RcObject>(program), index);
    else ::new (static_cast<void*>(&d)) Value(Value::program_function(Rc<RcObject>(program), index));
    return;
  }
  d.assign_from(s.value);
}

// LoadVar of a variable that is not an assigned local: a cell, an
// unassigned or undeclared name, or a global.
[[gnu::noinline]] uint64_t load_var_slow(Vm& vm, const Chunk& chunk, CallFrame& f, uint64_t pc) {
  const Instr& in = chunk.code[pc];
  const uint32_t sym = in.b;
  Value& d = f.registers[in.a];
  if (f.has_variables) {
    const uint8_t state = f.var_state[sym];
    if (state == CallFrame::kBoxed) {
      const VarCell& cell = *f.boxes[sym];
      if (cell.value) d = *cell.value;
      else d = Value();
      f.origins[in.a] = CallFrame::pack_origin(pc, sym + 1, false);
      return pc + 1;
    }
    // No cell: a local that was never assigned reads as Empty; anything
    // else is a global.
    if (state == CallFrame::kUnassigned || chunk.is_declared(sym)) {
      d = Value();
      f.origins[in.a] = CallFrame::pack_origin(pc, sym + 1, false);
      return pc + 1;
    }
  }
  GlobalTable::Slot& s = vm.globals.slot(Vm::Interp::slot_of(vm, chunk, f, sym));
  bool defined = true;
  if (s.present) [[likely]]
    read_present_global(s, d);
  else
    defined = Vm::Interp::read_builtin(s, d);
  f.origins[in.a] = CallFrame::pack_origin(pc, sym + 1, !defined);
  return pc + 1;
}

// StoreVar to anything but an assigned local.
uint64_t store_var_to(Vm& vm, const Chunk& chunk, CallFrame& f, uint64_t pc);

// StoreVar to anything but an assigned local, and the release after it.
[[gnu::noinline]] uint64_t store_var_slow(Vm& vm, const Chunk& chunk, CallFrame& f, uint64_t pc) {
  const uint64_t next = store_var_to(vm, chunk, f, pc);
  if (next != kStop) {
    const Instr& in = chunk.code[pc];
    release_registers(f.registers + in.c, in.d);
  }
  return next;
}

uint64_t store_var_to(Vm& vm, const Chunk& chunk, CallFrame& f, uint64_t pc) {
  const Instr& in = chunk.code[pc];
  const uint32_t sym = in.a;
  const Value& v = f.registers[in.b];
  if (sym < chunk.symbols.size()) {
    if (f.has_variables) {
      // A local or a captured variable (declared or with a cell) is stored in
      // the frame; everything else is a global.
      const uint8_t state = f.var_state[sym];
      const uint32_t g = f.global_slots[sym];
      if (state == CallFrame::kNoCell && (g & Vm::Interp::kUndeclaredSlot)) {
        // A global whose slot is known: stored unless it is a constant.
        const uint32_t slot = (g & ~Vm::Interp::kUndeclaredSlot) - 1;
        const GlobalTable::Slot& s = vm.globals.slot(slot);
        if (!s.constant && !s.reserved) [[likely]] {
          vm.globals.store(slot, v);
          return pc + 1;
        }
      }
      if (state != CallFrame::kNoCell || chunk.is_declared(sym)) {
        f.write_variable(sym, v);
        return pc + 1;
      }
    } else {
      // Top-level store of a plain global: the common case of scripts.
      const uint32_t slot = Vm::Interp::slot_of(vm, chunk, f, sym);
      GlobalTable::Slot& s = vm.globals.slot(slot);
      if (!s.constant && !s.reserved && !v.is(Kind::FunctionRef)) {
        if (s.program) s.program = nullptr;
        vm.globals.store(slot, v);
        return pc + 1;
      }
    }
  }
  return Vm::Interp::assign(vm, chunk, f, sym, v, pc) ? pc + 1 : kStop;
}

// Binary outside the inline number cases.
[[gnu::noinline]] uint64_t binary_slow(Vm& vm, const Chunk& chunk, CallFrame& f, uint64_t pc) {
  const Instr& in = chunk.code[pc];
  if (!Vm::Interp::binary(vm, chunk, f, pc, in, f.registers[in.a])) return kStop;
  f.origins[in.a] = computed_origin(pc);
  return pc + 1;
}

// IncDec of anything but an Int that stays in range.
[[gnu::noinline]] uint64_t inc_dec_slow(Vm& vm, const Chunk& chunk, CallFrame& f, uint64_t pc) {
  const Instr& in = chunk.code[pc];
  if (!Vm::Interp::inc_dec(vm, pc, f.registers[in.b], in.delta(), f.registers[in.a])) return kStop;
  f.origins[in.a] = computed_origin(pc);
  return pc + 1;
}

}  // namespace

inline bool Vm::Interp::run(Vm& vm, const Chunk& chunk, CallFrame& f, CallOutcome& out) {
  return well_formed(chunk) ? run_code<false>(vm, chunk, f, out) : run_code<true>(vm, chunk, f, out);
}

template <bool kChecked>
bool Vm::Interp::run_code(Vm& vm, const Chunk& chunk, CallFrame& f, CallOutcome& out) {
  const Instr* const code = chunk.code.data();
  const uint64_t ncode = chunk.code.size();
  const uint64_t nsym = chunk.symbols.size();
  Value* const R = f.registers;
  uint64_t* const O = f.origins;
  const uint64_t nreg = f.register_count;
  uint64_t pc = 0;
  // The current instruction is recomputed from pc wherever it is read: a
  // variable kept beside pc would be one more value live across every call
  // of the loop, and so one more spilled to the stack.
#define in (code + pc)
  vm.span_chunk_ = &chunk;

  // Threaded dispatch: every instruction ends with its own indirect jump.
  // One entry per opcode, in the order of the opcode enum.
  static_assert(kOpcodeCount == 35, "the dispatch table lists every opcode");
  // Indexed by the whole opcode byte: the entries past the last opcode catch
  // a malformed one without a separate range check.
  static void* const kDispatch[256] = {
      &&op_LoadConst,     &&op_RenderTemplate, &&op_Move,          &&op_LoadVar,     &&op_StoreVar,
      &&op_DefineConst,   &&op_Destructure,    &&op_Binary,        &&op_IncDec,      &&op_Not,
      &&op_BitNot,        &&op_NewArray,       &&op_NewObject,     &&op_GetMember,   &&op_SetMember,
      &&op_LoadFunction,  &&op_MakeClass,      &&op_IterInit,      &&op_CountIterInit, &&op_RangeIterInit,
      &&op_IterNext,      &&op_IterNextDestructure, &&op_Import,   &&op_Call,        &&op_Jump,
      &&op_JumpIfFalse,   &&op_JumpIfTrue,     &&op_JumpIfNullish, &&op_TryBegin,    &&op_TryEnd,
      &&op_Print,         &&op_Discard,        &&op_Return,        &&op_Throw,       &&op_ReturnEmpty,
      // 221 more
      QX_TABLE_REST(bad_opcode)
  };
  // Whether loops of this call go to the plain loop (well-formed code of a
  // call with variables only), and the head of the last loop that did not
  // stay there.
  const bool plain_loop = !kChecked && f.has_variables;
  uint64_t bounced_head = UINT64_MAX;

// The current position (vm.span_pc_) is stored by the instructions that can
// call out or fail, before they do: by every case but those whose work is
// scalar moves and arithmetic, and by those before their slow paths. Every
// exit of the loop stores it too, so whoever reads it after the call sees the
// last instruction that ran. Checked code stores it at every instruction.
#define QX_SPAN()                  \
  do {                             \
    if (!kChecked) vm.span_pc_ = pc; \
  } while (0)
// The empty asm asks for the hot state in registers at every dispatch, which
// makes spilling it dearer to GCC's allocator than spilling cold values; pc
// "changed" by it keeps values derived from the old pc (the instruction's
// address) from being carried across the slow paths' calls instead of pc.
#define QX_NEXT()                                              \
  do {                                                         \
    if (kChecked && pc >= ncode) [[unlikely]] goto finished;   \
    if (kChecked) vm.span_pc_ = pc;                            \
    asm("" : "+r"(pc) : "r"(R), "r"(O), "r"(code), "r"(&f));   \
    goto* kDispatch[static_cast<uint8_t>(in->op)];             \
  } while (0)

  vm.span_pc_ = pc;
  QX_NEXT();

op_LoadConst: {
  QX_WRITE(in->a);
  if (kChecked && in->b >= chunk.constants.size()) [[unlikely]]
    return fail_at(vm, pc, "constant pool subscript out of bounds");
  O[in->a] = computed_origin(pc);
  {
    Value& d = R[in->a];
    const Value& k = chunk.constants[in->b];
    if (Value::has_heap_payload(d.kind()) || Value::has_heap_payload(k.kind())) [[unlikely]] {
      // A String constant (a member name, mostly) into a register holding no
      // heap value: its text cell is always there, so one count increment.
      if (k.is_string() && !Value::has_heap_payload(d.kind())) {
        k.text_cell().rc_inc();
        std::memcpy(static_cast<void*>(&d), static_cast<const void*>(&k), sizeof(Value));
      } else {
        d.assign_from(k);
      }
    } else {
      std::memcpy(static_cast<void*>(&d), static_cast<const void*>(&k), sizeof(Value));
    }
  }
  ++pc;
  QX_NEXT();
}
op_Move: {
  QX_READ(in->b);
  QX_WRITE(in->a);
  O[in->a] = O[in->b];
  copy_into(R[in->a], R[in->b]);
  ++pc;
  QX_NEXT();
}
op_LoadVar: {
  const uint32_t sym = in->b;
  QX_SYMBOL(sym);
  QX_WRITE(in->a);
  // Every frame has a state per symbol (a frame without variables: none has a cell).
  if (f.var_state[sym] == CallFrame::kAssigned) [[likely]] {
    // pack_origin without its mask: a symbol number is far below 2^31 - 1.
    O[in->a] = (pc + 1) | (static_cast<uint64_t>(sym + 1) << 32);
    copy_into(R[in->a], f.locals[sym]);
    ++pc;
    QX_NEXT();
  }
  // A global the chunk does not declare, once its slot is known and while
  // it has a value (the read of a global function's name before its call).
  // A frame without variables has no cells, so this is its read of a global too.
  if (f.var_state[sym] == CallFrame::kNoCell) {
    const uint32_t g = f.global_slots[sym];
    if (g & kUndeclaredSlot) {
      const GlobalTable::Slot& s = vm.globals.slot((g & ~kUndeclaredSlot) - 1);
      if (s.present) [[likely]] {
        O[in->a] = (pc + 1) | (static_cast<uint64_t>(sym + 1) << 32);
        read_present_global(s, R[in->a]);
        ++pc;
        QX_NEXT();
      }
    }
  }
  QX_SPAN();
  pc = load_var_slow(vm, chunk, f, pc);
  QX_NEXT();
}
op_StoreVar: {
  const uint32_t sym = in->a;
  QX_READ(in->b);
  // A frame's variable table covers every symbol of its chunk.
  if (sym < f.variable_count && f.var_state[sym] == CallFrame::kAssigned) [[likely]] {
    copy_into(f.locals[sym], R[in->b]);
    // A `let` or `fn` statement ends here.
    QX_RELEASE(in->c, in->d);
    ++pc;
    QX_NEXT();
  }
  QX_SPAN();
  QX_RELEASE_CHECK(in->c, in->d);
  pc = store_var_slow(vm, chunk, f, pc);
  if (pc == kStop) [[unlikely]] return false;
  QX_NEXT();
}
op_DefineConst: {
  QX_SPAN();
  QX_READ(in->b);
  if (!define_constant(vm, chunk, f, in->a, R[in->b], pc)) return false;
  QX_RELEASE(in->c, in->d);
  ++pc;
  QX_NEXT();
}
op_Binary: {
  QX_READ(in->b);
  QX_READ(in->c);
  QX_WRITE(in->a);
  const Value& a = R[in->b];
  const Value& b = R[in->c];
  if (a.is_int() && b.is_int()) {
    // A switch, not a label table: the operands stay in this block instead
    // of living (in memory) across the whole loop.
    const int64_t ix = a.as_int();
    const int64_t iy = b.as_int();
    Value* const id = &R[in->a];
    // The origin is written before the value: a release of the old value is
    // a call, after which nothing of this instruction is needed but pc.
#define QX_INT_DONE() \
  do {                \
    ++pc;             \
    QX_NEXT();        \
  } while (0)
#define QX_INT_CASE(label, op) case op:
#define QX_INT_SET_INT(d, x) (O[in->a] = computed_origin(pc), put_int(d, x))
#define QX_INT_SET_FLOAT(d, x) (O[in->a] = computed_origin(pc), put_float(d, x))
#define QX_INT_SET_BOOL(d, x) (O[in->a] = computed_origin(pc), put_bool(d, x))
#define QX_INT_NO_RESULT binary_general
    // Plus, the commonest, is tested before the jump table.
    switch (__builtin_expect(kIntOpOf[in->x], kIntPlus)) {
#include "vm/int_cases.inc"
      case kIntOther: goto binary_general;
      // Every entry of kIntOpOf is an IntOp below kIntOpCount.
      default: __builtin_unreachable();
    }
#undef QX_INT_SET_INT
#undef QX_INT_SET_FLOAT
#undef QX_INT_SET_BOOL
#undef QX_INT_NO_RESULT
#undef QX_INT_DONE
  }
  if (a.is_number() && b.is_number()) {
    // At least one Float: the number operators work on doubles.
    const double x = a.is_int() ? static_cast<double>(a.as_int()) : a.as_float();
    const double y = b.is_int() ? static_cast<double>(b.as_int()) : b.as_float();
    const bool both_float = a.is_float() && b.is_float();
    Value& d = R[in->a];
#define QX_SET(put, value)            \
  do {                                \
    O[in->a] = computed_origin(pc);   \
    put(d, value);                    \
  } while (0)
    switch (static_cast<TokenKind>(in->x)) {
      case TokenKind::Plus:
        QX_SET(put_float, x + y);
        break;
      case TokenKind::Minus:
        QX_SET(put_float, x - y);
        break;
      case TokenKind::Multiply:
        QX_SET(put_float, x * y);
        break;
      case TokenKind::Divide:
        if (y == 0.0) goto binary_general;
        QX_SET(put_float, x / y);
        break;
      case TokenKind::Modulo:
        if (y == 0.0) goto binary_general;
        QX_SET(put_float, std::fmod(x, y));
        break;
      case TokenKind::Less:
        QX_SET(put_bool, x < y);
        break;
      case TokenKind::LessEqual:
        QX_SET(put_bool, x <= y);
        break;
      case TokenKind::Greater:
        QX_SET(put_bool, x > y);
        break;
      case TokenKind::GreaterEqual:
        QX_SET(put_bool, x >= y);
        break;
      case TokenKind::Equal:
        QX_SET(put_bool, x == y);
        break;
      case TokenKind::NotEqual:
        QX_SET(put_bool, !(x == y));
        break;
      // An Int never strictly equals a Float.
      case TokenKind::StrictEqual:
        QX_SET(put_bool, both_float && x == y);
        break;
      case TokenKind::StrictNotEqual:
        QX_SET(put_bool, !(both_float && x == y));
        break;
      default:
        goto binary_general;
    }
#undef QX_SET
    ++pc;
    QX_NEXT();
  }
  goto binary_general;
}
binary_general:
  QX_SPAN();
  pc = binary_slow(vm, chunk, f, pc);
  if (pc == kStop) [[unlikely]] return false;
  QX_NEXT();
op_IncDec: {
  QX_READ(in->b);
  QX_WRITE(in->a);
  const Value& v = R[in->b];
  int64_t sum;
  if (v.is_int() && !__builtin_add_overflow(v.as_int(), static_cast<int64_t>(in->delta()), &sum)) [[likely]] {
    O[in->a] = computed_origin(pc);
    put_int(R[in->a], sum);
    ++pc;
    QX_NEXT();
  }
  QX_SPAN();
  pc = inc_dec_slow(vm, chunk, f, pc);
  if (pc == kStop) [[unlikely]] return false;
  QX_NEXT();
}
op_Not: {
  QX_READ(in->b);
  QX_WRITE(in->a);
  const bool x = !R[in->b].is_truthy();
  O[in->a] = computed_origin(pc);
  put_bool(R[in->a], x);
  ++pc;
  QX_NEXT();
}
op_BitNot: {
  QX_SPAN();
  QX_READ(in->b);
  QX_WRITE(in->a);
  if (R[in->b].is_int())
    R[in->a] = Value::integer(~R[in->b].as_int());
  else if (!bit_not(vm, pc, R[in->b], R[in->a]))
    return false;
  O[in->a] = computed_origin(pc);
  ++pc;
  QX_NEXT();
}
op_NewArray: {
  QX_SPAN();
  if (!new_array(vm, chunk, f, pc, *in)) return false;
  ++pc;
  QX_NEXT();
}
op_NewObject: {
  QX_SPAN();
  QX_WRITE(in->c);
  if (!new_object(vm, chunk, f, pc, *in, R[in->c])) return false;
  O[in->c] = computed_origin(pc);
  ++pc;
  QX_NEXT();
}
op_GetMember: {
  QX_READ(in->b);
  QX_READ(in->c);
  QX_WRITE(in->a);
  // A readable field of an instance by a String key: a plain value is
  // copied, a method already bound in the destination is left there.
  if (R[in->b].is_instance() && R[in->c].is_string()) {
    const Value& obj = R[in->b];
    const Member* m = obj.as_instance().field_hinted(R[in->c].text_cell());
    // The operands are registers of the frame: read_from_this's bound check
    // is not needed.
    if (m && (m->is_public || origin_is_this(chunk, O[in->b]))) {
      if (!m->value.is_script_function()) {
        copy_into(R[in->a], m->value);
        goto get_member_done;
      }
      // The key is read again here rather than kept from above: kept, it
      // would live across the calls of the paths above.
      if (members_inline::is_same_instance_method(R[in->a], obj, R[in->c].as_string())) goto get_member_done;
    }
  }
  // The inline paths above cannot fail or call out; only the general one
  // needs the position.
  QX_SPAN();
  if (!get_member(vm, chunk, f, pc, *in, R[in->a])) return false;
get_member_done:
  O[in->a] = computed_origin(pc);
  ++pc;
  QX_NEXT();
}
op_SetMember: {
  QX_READ(in->a);
  QX_READ(in->b);
  QX_READ(in->c);
  // An existing, writable field of an instance by a String key, written
  // with a value that cannot close a cycle.
  if (R[in->a].is_instance() && R[in->b].is_string() && !members_inline::may_reach_container(R[in->c])) {
    InstanceCell& inst = R[in->a].as_instance();
    Member* m = inst.field_hinted(R[in->b].text_cell());
    if (m && !inst.borrow.is_borrowed() && (m->is_public || origin_is_this(chunk, O[in->a]))) {
      copy_into(m->value, R[in->c]);
      ++pc;
      QX_NEXT();
    }
  }
  QX_SPAN();
  if (!set_member(vm, chunk, f, pc, *in)) return false;
  ++pc;
  QX_NEXT();
}
op_LoadFunction: {
  QX_SPAN();
  QX_WRITE(in->a);
  if (!f.has_variables) {
    // Top level: the number is resolved against the program when called.
    R[in->a] = Value::function_ref(in->b);
  } else if (!load_function(vm, chunk, f, pc, *in, R[in->a])) {
    return false;
  }
  O[in->a] = computed_origin(pc);
  ++pc;
  QX_NEXT();
}
op_Call: {
  QX_SPAN();
  int status;
  // The calls move the position through a copy: a pc whose address is taken
  // would live in memory for the whole loop.
  uint64_t at = pc;
  if constexpr (!kChecked) {
    const Value& callee = R[in->d];
    if (callee.is(Kind::FunctionRef)) {
      status = call_plain(vm, chunk, f, *in, at, chunk, callee.as_function_ref());
    } else if (callee.is(Kind::ProgramFunction)) {
      // The register keeps the callee's program alive for the whole call:
      // only this frame writes it, and not before the call has returned.
      status = call_plain(vm, chunk, f, *in, at, *static_cast<const Chunk*>(callee.program()), callee.function_index());
    } else if (callee.is(Kind::BoundNativeMethod)) {
      status = callee.as_bound_method().receiver.is_instance() ? call_held_method(vm, chunk, f, *in, at)
                                                               : call_other_bound(vm, chunk, f, *in, at);
    } else {
      status = call<false>(vm, chunk, f, *in, at);
    }
  } else {
    status = call<true>(vm, chunk, f, *in, at);
  }
  pc = at;
  if (status < 0) return false;
  // The callee moved the current position into its own chunk.
  vm.span_chunk_ = &chunk;
  // The built-in `exit` ends every call level after the instruction
  // that ran it, whatever the instruction produced.
  if (status > 0) [[unlikely]] {
    out = CallOutcome::exited(*vm.exit_value);
    return true;
  }
  QX_NEXT();
}
op_Jump:
  if (in->a <= pc) {
    // The back edge of a loop.
    if (vm.has_step_budget() && vm.spend_step()) [[unlikely]] {
      QX_SPAN();
      return steps_exhausted(vm, pc);
    }
    if (!kChecked && plain_loop && in->a != bounced_head) {
      const uint64_t head = in->a;
      const uint64_t edge = pc;
      pc = vm.has_step_budget() ? run_plain<true>(vm, chunk, f, head, edge) : run_plain<false>(vm, chunk, f, head, edge);
      // Stopped inside the loop's body: it would come back here on every
      // turn, so the loop stays here from now on.
      if (pc >= head && pc <= edge) bounced_head = head;
      QX_NEXT();
    }
  }
  pc = in->a;
  QX_NEXT();
op_JumpIfFalse: {
  QX_READ(in->a);
  const bool truthy = R[in->a].is_truthy();
  // A condition's registers are done with once it has decided.
  QX_RELEASE(in->c, in->d);
  pc = truthy ? pc + 1 : in->b;
  QX_NEXT();
}
op_JumpIfTrue: {
  QX_READ(in->a);
  pc = R[in->a].is_truthy() ? in->b : pc + 1;
  QX_NEXT();
}
op_JumpIfNullish: {
  QX_READ(in->a);
  const Value& v = R[in->a];
  pc = (v.is_null() || v.is_empty()) ? in->b : pc + 1;
  QX_NEXT();
}
op_TryBegin: {
  if (kChecked && uint64_t{in->c} + in->d > nreg) [[unlikely]]
    return read_oob(vm, pc, in->c + in->d - 1);
  f.handlers.push_back(TryHandler{in->a, in->b, in->c, in->d});
  ++pc;
  QX_NEXT();
}
op_TryEnd: {
  if (!f.handlers.empty()) f.handlers.pop_back();
  ++pc;
  QX_NEXT();
}
op_Print: {
  QX_SPAN();
  QX_READ(in->a);
  const Value& v = R[in->a];
  if (v.is_empty())
    vm.output += "empty";
  else
    v.append_display(vm.output);
  if (in->x == 1) vm.output += '\n';
  QX_RELEASE(in->b, in->c);
  ++pc;
  QX_NEXT();
}
op_Discard: {
  // The statement is over: its registers let go of what they hold. One
  // register, the common case, is tested here.
  QX_RELEASE_CHECK(in->a, in->b);
  if (const uint32_t count = in->b) {
    if (count != 1 || ((kReleased >> static_cast<unsigned>(R[in->a].kind())) & 1)) release_range(R + in->a, count);
  }
  ++pc;
  QX_NEXT();
}
op_Return: {
  QX_SPAN();
  QX_READ(in->a);
  // The frame is released right after, so the register gives its value away.
  // The outcome arrives Empty from every caller; drop() only guards that.
  out.kind = CallOutcome::Kind::Returned;
  drop(out.value);
  ::new (static_cast<void*>(&out.value)) Value(std::move(R[in->a]));
  return true;
}
op_Throw: {
  QX_SPAN();
  QX_READ(in->a);
  uint64_t at = pc;
  const int routed = route(vm, chunk, f, R[in->a], at);
  pc = at;
  if (routed < 0) return false;
  if (routed == 0) {
    out = CallOutcome::thrown(R[in->a]);
    return true;
  }
  QX_NEXT();
}
op_ReturnEmpty:
  QX_SPAN();
  out = CallOutcome::finished();
  return true;

op_RenderTemplate: {
  QX_SPAN();
  QX_READ(in->b);
  QX_WRITE(in->a);
  bool rendered_ok;
  {  // scoped: clang refuses an indirect goto out of a scope with a destructor
    Value rendered;
    rendered_ok = render_template(vm, chunk, f, pc, R[in->b], rendered);
    if (rendered_ok) R[in->a] = std::move(rendered);
  }
  vm.span_chunk_ = &chunk;  // a template script ran in its own chunk
  if (!rendered_ok) [[unlikely]] {
    // A throw inside the template goes to this call's `try`, like a callee's.
    if (!catch_fault(vm, chunk, f, pc)) return false;
    QX_NEXT();
  }
  O[in->a] = computed_origin(pc);
  if (vm.exit_value) [[unlikely]] goto exited;
  ++pc;
  QX_NEXT();
}
op_Destructure: {
  QX_SPAN();
  if (!destructure(vm, chunk, f, pc, *in)) return false;
  ++pc;
  QX_NEXT();
}
op_MakeClass: {
  QX_SPAN();
  QX_WRITE(in->c);
  if (!make_class(vm, chunk, f, pc, *in, R[in->c])) return false;
  O[in->c] = computed_origin(pc);
  ++pc;
  QX_NEXT();
}
op_IterInit: {
  QX_SPAN();
  QX_READ(in->b);
  QX_WRITE(in->a);
  {
    Value it;
    if (!iter_init(vm, pc, R[in->b], it)) return false;
    R[in->a] = std::move(it);
  }
  O[in->a] = computed_origin(pc);
  ++pc;
  QX_NEXT();
}
op_CountIterInit: {
  QX_SPAN();
  QX_READ(in->c);
  QX_WRITE(in->b);
  if (in->x) QX_READ(in->a);
  {
    Value it;
    if (!count_iter_init(vm, pc, R[in->c], in->x ? &R[in->a] : nullptr, it)) return false;
    R[in->b] = std::move(it);
  }
  O[in->b] = computed_origin(pc);
  ++pc;
  QX_NEXT();
}
op_RangeIterInit: {
  QX_SPAN();
  QX_READ(in->c);
  QX_READ(in->d);
  QX_WRITE(in->b);
  if (in->x) QX_READ(in->a);
  {
    Value it;
    if (!range_iter_init(vm, pc, R[in->c], in->x ? &R[in->a] : nullptr, R[in->d], it)) return false;
    R[in->b] = std::move(it);
  }
  O[in->b] = computed_origin(pc);
  ++pc;
  QX_NEXT();
}
op_IterNext: {
  QX_SPAN();
  QX_READ(in->c);
  // A counted loop over locals: the step and the stores without leaving the loop.
  if (R[in->c].is(Kind::Iterator)) {
    if (IterCount* c = std::get_if<IterCount>(&R[in->c].as_iterator().state)) {
      if (c->taken >= c->count) {
        pc = in->d;
        QX_NEXT();
      }
      const int64_t current = c->current;
      ++c->taken;
      if (c->taken < c->count && __builtin_add_overflow(c->current, c->step, &c->current)) [[unlikely]]
        return fail_at(vm, pc, "for count step overflow");
      if (in->x && !store_loop_var(vm, chunk, f, in->a, Value::integer(current), pc)) return false;
      if (in->y && !store_loop_var(vm, chunk, f, in->b, Value::integer(current), pc)) return false;
      ++pc;
      QX_NEXT();
    }
    if (IterValues* v = std::get_if<IterValues>(&R[in->c].as_iterator().state)) {
      if (v->next >= v->size()) {
        v->finish();
        pc = in->d;
        QX_NEXT();
      }
      const int64_t index = static_cast<int64_t>(v->next);
      const Value& item = values_item(*v);
      if (in->x && !store_loop_var(vm, chunk, f, in->a, Value::integer(index), pc)) return false;
      if (in->y && !store_loop_var(vm, chunk, f, in->b, item, pc)) return false;
      ++pc;
      QX_NEXT();
    }
    if (IterPairs* p = std::get_if<IterPairs>(&R[in->c].as_iterator().state)) {
      if (p->next >= p->items.size()) {
        pc = in->d;
        QX_NEXT();
      }
      const std::pair<Value, Value>& item = p->items[p->next++];
      if (in->x && !store_loop_var(vm, chunk, f, in->a, item.first, pc)) return false;
      if (in->y && !store_loop_var(vm, chunk, f, in->b, item.second, pc)) return false;
      ++pc;
      QX_NEXT();
    }
  }
  int step;
  {
    Value key, value;
    step = iter_step(vm, pc, R[in->c], key, value);
    if (step < 0) return false;
    if (step > 0) {
      if (in->x && !store_checked(vm, chunk, f, in->a, std::move(key), pc)) return false;
      if (in->y && !store_checked(vm, chunk, f, in->b, std::move(value), pc)) return false;
    }
  }
  pc = step == 0 ? in->d : pc + 1;
  QX_NEXT();
}
op_IterNextDestructure: {
  QX_SPAN();
  QX_READ(in->c);
  if (kChecked && !list_in_bounds(chunk, *in, 1)) [[unlikely]]
    return bad_list(vm, pc);
  int step;
  {
    Value key, value;
    step = iter_step(vm, pc, R[in->c], key, value);
    if (step < 0) return false;
    if (step > 0 && !destructure_assign(vm, chunk, f, pc, value, chunk.lists.data() + in->a, nullptr, in->b))
      return false;
  }
  pc = step == 0 ? in->d : pc + 1;
  QX_NEXT();
}
op_Import: {
  QX_SPAN();
  if (!import(vm, chunk, f, pc, *in)) return false;
  // A `use` statement ends here: its release ends at the module register.
  QX_RELEASE(in->c + 1 - in->d, in->d);
  ++pc;
  QX_NEXT();
}

exited:
  out = CallOutcome::exited(*vm.exit_value);
  return true;

finished:
  out = CallOutcome::finished();
  return true;
bad_opcode:
  QX_SPAN();
  return unsupported_instruction(vm, pc, in->op);
#undef QX_NEXT
#undef QX_SPAN
#undef in
}

#undef QX_READ
#undef QX_WRITE
#undef QX_SYMBOL

// ---- out-of-line instructions --------------------------------------------------------------

bool Vm::Interp::new_array(Vm& vm, const Chunk& chunk, CallFrame& f, uint64_t pc, const Instr& in) {
  if (!list_in_bounds(chunk, in, 1)) [[unlikely]]
    return bad_list(vm, pc);
  const uint32_t* items = chunk.lists.data() + in.a;
  for (uint32_t i = 0; i < in.b; ++i)
    if (items[i] >= f.register_count) return read_oob(vm, pc, items[i]);
  if (in.c >= f.register_count) return write_oob(vm, pc, in.c);
  std::vector<Value> values;
  values.reserve(in.b);
  for (uint32_t i = 0; i < in.b; ++i) values.push_back(f.registers[items[i]]);
  f.registers[in.c] = Value::array(std::move(values));
  f.origins[in.c] = computed_origin(pc);
  return true;
}

template <bool kChecked>
int Vm::Interp::call(Vm& vm, const Chunk& chunk, CallFrame& f, const Instr& in, uint64_t& pc) {
  const uint32_t* arg_regs = chunk.lists.data() + in.a;
  // Code that passed the one-time check has its operands in range.
  if constexpr (kChecked) {
    if (!list_in_bounds(chunk, in, 1)) [[unlikely]] {
      bad_list(vm, pc);
      return -1;
    }
    const uint64_t nreg = f.register_count;
    for (uint32_t i = 0; i < in.b; ++i)
      if (arg_regs[i] >= nreg) {
        read_oob(vm, pc, arg_regs[i]);
        return -1;
      }
    if (in.d >= nreg) {
      read_oob(vm, pc, in.d);
      return -1;
    }
    if (in.c >= nreg) {
      write_oob(vm, pc, in.c);
      return -1;
    }
  }

  {
    const Value& reg = f.registers[in.d];
    Value result;
    Args args;
    args.regs = f.registers;
    args.index = arg_regs;
    args.count = in.b;
    bool ok;
    // Script functions go straight to their call; everything else through the
    // general one. A script callee is used in place: only this frame writes
    // its register, and not before the call has returned, so the register
    // keeps the callee's program alive for the whole call.
    // Unchecked code calls these through call_plain: only the checked form
    // has their call inline, the other leaves them to the general call.
    Kind kind = reg.kind();
    if (!kChecked && (kind == Kind::FunctionRef || kind == Kind::ProgramFunction)) kind = Kind::Empty;
    switch (kind) {
      case Kind::FunctionRef:
        ok = invoke_script(vm, chunk, reg.as_function_ref(), args, nullptr, nullptr, pc, result);
        break;
      case Kind::ProgramFunction:
        ok = invoke_script(vm, *static_cast<const Chunk*>(reg.program()), reg.function_index(), args, nullptr,
                           nullptr, pc, result);
        break;
      case Kind::BoundNativeMethod: {
        // A method read and called at once (`a.push(x)`, `c.add(v)`). The
        // register holds the cell, and so an instance receiver, for the whole
        // call, as for a script callee. Other receivers go through the
        // method dispatch, which holds the cell itself.
        const BoundMethodCell& m = reg.as_bound_method();
        ok = m.receiver.is_instance() ? held_instance_method(vm, chunk, m, args, pc, result)
                                      : call_bound(vm, chunk, m, args, pc, result);
        break;
      }
      default: {
        // Other callees are copied: a bound method's cell may be the last owner of its receiver.
        const Value callee = reg;
        ok = call_value(vm, chunk, callee, args, pc, result);
        break;
      }
    }
    return finish_call(vm, chunk, f, in, pc, ok, result);
  }
}

bool Vm::Interp::catch_fault(Vm& vm, const Chunk& chunk, CallFrame& f, uint64_t& pc) {
  // Only an error carrying a thrown value can be caught.
  if (!vm.fault_->value || f.handlers.empty()) return false;
  Value thrown = std::move(*vm.fault_->value);
  vm.fault_.reset();
  return route(vm, chunk, f, std::move(thrown), pc) > 0;
}

inline int Vm::Interp::finish_call(Vm& vm, const Chunk& chunk, CallFrame& f, const Instr& in, uint64_t& pc, bool ok,
                            Value& result) {
  uint64_t next = pc + 1;
  if (ok && in.x == Instr::kCallDropsResult) {
    // The statement reads nothing of it: it goes with `result`. The origin
    // word is what the loops' translations expect to find (see plain_fused).
    f.origins[in.c] = computed_origin(pc);
  } else if (ok) [[likely]] {
    // `result` is the caller's own: releasing the old register cannot free it.
    Value& d = f.registers[in.c];
    drop(d);
    ::new (static_cast<void*>(&d)) Value(std::move(result));
    f.origins[in.c] = computed_origin(pc);
  } else {
    if (!catch_fault(vm, chunk, f, pc)) return -1;
    next = pc;
  }
  if (vm.exit_value) [[unlikely]]
    return 1;
  pc = next;
  return 0;
}

int Vm::Interp::call_other_bound(Vm& vm, const Chunk& chunk, CallFrame& f, const Instr& in, uint64_t& pc) {
  // The method dispatch holds the cell itself.
  Args args;
  args.regs = f.registers;
  args.index = chunk.lists.data() + in.a;
  args.count = in.b;
  Value result;
  const bool ok = call_bound(vm, chunk, f.registers[in.d].as_bound_method(), args, pc, result);
  return finish_call(vm, chunk, f, in, pc, ok, result);
}

int Vm::Interp::call_held_method(Vm& vm, const Chunk& chunk, CallFrame& f, const Instr& in, uint64_t& pc) {
  // As in `call`: the register holds the cell, and so an instance receiver,
  // for the whole call.
  const BoundMethodCell& m = f.registers[in.d].as_bound_method();
  CallOutcome outcome;
  bool ok;
  if (members_inline::HeldMethodTarget t; members_inline::held_method_target(m, t)) {
    const Chunk& program = t.program ? *static_cast<const Chunk*>(t.program) : chunk;
    ok = enter_plain(vm, chunk, f, in, pc, program, t.function, &m.receiver, outcome);
    // A throw nobody caught is an error here.
    if (ok && outcome.kind == CallOutcome::Kind::Thrown) [[unlikely]]
      ok = uncaught(vm, pc, outcome.value);
  } else {
    Args args;
    args.regs = f.registers;
    args.index = chunk.lists.data() + in.a;
    args.count = in.b;
    ok = held_instance_method(vm, chunk, m, args, pc, outcome.value);
  }
  return finish_call(vm, chunk, f, in, pc, ok, outcome.value);
}

int Vm::Interp::call_plain(Vm& vm, const Chunk& chunk, CallFrame& f, const Instr& in, uint64_t& pc,
                           const Chunk& program, uint64_t func) {
  CallOutcome outcome;
  bool ok = enter_plain(vm, chunk, f, in, pc, program, func, nullptr, outcome);
  // A finished call's value is Empty; a throw nobody caught is an error here.
  if (ok && outcome.kind == CallOutcome::Kind::Thrown) [[unlikely]]
    ok = uncaught(vm, pc, outcome.value);
  // The callee's frame is gone: its result goes straight into the register.
  return finish_call(vm, chunk, f, in, pc, ok, outcome.value);
}

inline bool Vm::Interp::enter_plain(Vm& vm, const Chunk& chunk, const CallFrame& f, const Instr& in, uint64_t pc,
                                  const Chunk& program, uint64_t func, const Value* this_value,
                                  CallOutcome& outcome) {
  if (func >= program.functions.size()) [[unlikely]]
    return no_function(vm, pc, func);
  const uint32_t* const arg_regs = chunk.lists.data() + in.a;
  const Value* const caller = f.registers;
  // The caller's instruction is the current position (the loop keeps it).
  return run_script(vm, program.functions[func], in.b,
                    [caller, arg_regs](size_t i) -> const Value& { return caller[arg_regs[i]]; }, this_value,
                    nullptr, pc, outcome, {&chunk, &f});
}

template <class ArgAt>
inline bool Vm::Interp::run_script(Vm& vm, const FunctionEntry& entry, size_t nargs, ArgAt arg,
                                   const Value* this_value, const CellTable* captures, uint64_t error_pc,
                                   CallOutcome& outcome, PassedCaller passed) {
  const Chunk& callee = *entry.chunk;
  // A function calling itself from unchecked code needs no second look at
  // its code; other callees have the check's answer in their cache entry.
  // Nothing below evicts the entry before `cache` holds it.
  bool plain = true;
  Vm::SlotCache* const c = &callee == passed.chunk ? nullptr : vm.slot_cache_for(callee, entry.chunk).get();
  if (c) {
    const Instr* const begin = callee.code.data();
    const Instr* const end = begin + callee.code.size();
    if (c->checked_begin != begin || c->checked_end != end || c->checked_registers != callee.register_count)
        [[unlikely]] {
      c->checked_ok = well_formed(callee);
      c->checked_begin = begin;
      c->checked_end = end;
      c->checked_registers = callee.register_count;
      // The frameless form was made from the code as it was.
      c->number_code = Rc<RcObject>();
    }
    plain = c->checked_ok;
    // A function that computes with numbers alone runs without a frame
    // while it can (a call of itself from there stays there). It checks the
    // limits below itself and leaves every call that would reach one to the
    // frame, which reports it.
    if (plain && !captures) [[likely]] {
      NumberCode& code = number_code_of(vm, c->number_code, entry);
      if (code.usable && nargs >= code.nparams) {
        InstanceCell* const self =
            this_value && this_value->is_instance() ? &this_value->as_instance() : nullptr;
        if (!code.uses_this || self) {
          const Value* argv[NumberCode::kMaxParams];
          for (uint32_t i = 0; i < code.nparams; ++i) argv[i] = &arg(i);
          if (run_number(vm, code, argv, self, callee, outcome)) return true;
        }
      }
    }
  }
  if (vm.call_depth_ >= Vm::kMaxCallDepth) [[unlikely]]
    return depth_exceeded(vm, error_pc);
  if (const char* frame = static_cast<const char*>(__builtin_frame_address(0)); frame < stack_floor()) [[unlikely]]
    if (below_stack_floor(frame)) return stack_exhausted(vm, error_pc);
  if (callee.register_count > Vm::kMaxRegisters) [[unlikely]]
    return too_many_registers(vm, callee.register_count);
  if (vm.has_step_budget() && vm.spend_step()) [[unlikely]]
    return steps_exhausted(vm, error_pc);

  // A function calling itself shares its caller's global slots, which outlive
  // the call, and is in its module already: the caller's entry put it on top
  // of the module stack, and every call since has taken off what it pushed.
  Rc<Vm::SlotCache> cache;
  uint32_t* slots;
  bool pushed = false;
  if (!c) {
    slots = passed.frame->global_slots;
  } else {
    cache = Rc<Vm::SlotCache>(c);
    pushed = enter_module(vm, callee, c);
    slots = c->slots.data();
  }
  const std::string_view saved_function = vm.current_function_;
  vm.current_function_ = entry.name.empty() ? std::string_view() : std::string_view(entry.name);
  ++vm.call_depth_;

  // Registers and locals in one block of Values; register origins, cells
  // and variable states in one block of words (the global slots live in
  // the cache entry).
  const uint32_t nreg = callee.register_count + 1;
  const size_t nvar = callee.symbols.size();
  const size_t nwords = nreg + nvar + (nvar + 7) / 8;
  Value* const values = vm.value_stack_.push(nreg + nvar);
  uint64_t* const words = vm.word_stack_.push(nwords);
  Value* const locals = values + nreg;
  uint8_t* const state = reinterpret_cast<uint8_t*>(words + nreg + nvar);
  // push() zeroed the words, and a null Rc is a zero pointer: the cells
  // start out empty without a second pass over them.
  static_assert(sizeof(Rc<VarCell>) == sizeof(uint64_t) && std::is_standard_layout_v<Rc<VarCell>>);
  Rc<VarCell>* const boxes = std::launder(reinterpret_cast<Rc<VarCell>*>(words + nreg));
  CallFrame frame(values, words, nreg, static_cast<uint32_t>(nvar), state, locals, boxes, &entry.chunk, slots);

  // A closure shares its cells, except those of the callee's own locals.
  if (captures) {
    const size_t shared = std::min<size_t>(captures->size(), nvar);
    for (size_t i = 0; i < shared; ++i) {
      const Rc<VarCell>& cell = (*captures)[i];
      if (!cell || callee.is_declared(static_cast<uint32_t>(i))) continue;
      boxes[i] = cell;
      state[i] = CallFrame::kBoxed;
      frame.has_boxes = true;
    }
  }
  // Parameters: the argument, else a copy of the default, else Empty; extra
  // arguments are dropped.
  const Param* const params = entry.params.data();
  const size_t nparams = entry.params.size();
  if (!captures && nargs >= nparams) [[likely]] {
    // Every parameter has its argument and nothing is boxed yet.
    for (size_t i = 0; i < nparams; ++i) {
      const uint32_t sym = params[i].symbol;
      if (sym >= nvar) [[unlikely]]
        continue;
      copy_into(locals[sym], arg(i));
      state[sym] = CallFrame::kAssigned;
    }
  } else {
    bind_parameters(frame, entry, nargs, arg);
  }
  // `this` is stored like an argument: in place, without a temporary copy.
  if (this_value) {
    if (const std::optional<uint32_t> sym = callee.symbols.this_symbol(); sym && *sym < nvar) {
      // `this` is seldom a parameter or a shared cell: its slot is then still Empty.
      if (state[*sym] == CallFrame::kNoCell) [[likely]] {
        ::new (static_cast<void*>(&locals[*sym])) Value(*this_value);
        state[*sym] = CallFrame::kAssigned;
      } else {
        frame.write_variable(*sym, *this_value);
      }
    }
  }

  const bool ok = plain ? run_code<false>(vm, callee, frame, outcome) : run_code<true>(vm, callee, frame, outcome);

  leave_frame(vm, frame, nwords, nreg + nvar, saved_function, pushed);
  return ok;
}

}  // namespace qx
