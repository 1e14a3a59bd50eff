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
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "lexer/token.h"
#include "vm/interp.h"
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

bool Vm::Interp::read_from_this(const Chunk& chunk, const CallFrame& frame, uint32_t r) {
  if (r >= frame.register_count) return false;
  const uint32_t sym1 = static_cast<uint32_t>((frame.origins[r] >> 32) & 0x7fffffffu);
  return sym1 != 0 && chunk.symbols.contains(sym1 - 1) && chunk.symbols.name(sym1 - 1) == "this";
}


// ---- the call ------------------------------------------------------------------------

namespace {

// The lowest address this thread's native stack may reach when a script
// call starts; the margin below it is for the non-recursive work that follows
// (built-ins, error texts). Null when the stack bounds are unknown.
const char* stack_floor() {
  thread_local const char* floor = nullptr;
  thread_local bool known = false;
  if (!known) [[unlikely]] {
    known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        const size_t margin = std::max<size_t>(size_t{256} << 10, size / 8);
        if (margin < size) floor = static_cast<const char*>(addr) + margin;
      }
      pthread_attr_destroy(&attr);
    }
  }
  return floor;
}

[[gnu::cold, gnu::noinline]] bool depth_exceeded(Vm& vm, uint64_t pc) {
  return Vm::Interp::fail(vm, VmError::runtime(vm, pc,
                                               "call depth exceeds the limit of " +
                                                   std::to_string(Vm::kMaxCallDepth) +
                                                   " nested calls (runaway recursion?)"));
}

[[gnu::cold, gnu::noinline]] bool stack_exhausted(Vm& vm, uint64_t pc) {
  return Vm::Interp::fail(vm, VmError::runtime(vm, pc,
                                               "native stack exhausted at call depth " +
                                                   std::to_string(vm.call_depth()) + " (runaway recursion?)"));
}

}  // namespace

bool Vm::Interp::enter(Vm& vm, const Chunk& chunk, CellTable* cells, std::optional<std::string_view> function_name,
                       const Rc<Chunk>* program_ref, CallOutcome& out) {
  if (vm.call_depth_ >= kMaxCallDepth) [[unlikely]]
    return depth_exceeded(vm, vm.span_chunk_ ? vm.span_pc_ : 0);
  if (static_cast<const char*>(__builtin_frame_address(0)) < stack_floor()) [[unlikely]]
    return stack_exhausted(vm, vm.span_chunk_ ? vm.span_pc_ : 0);

  Rc<ModuleEntry> module = vm.module_entry_for(chunk);
  const bool pushed = static_cast<bool>(module);
  if (pushed) vm.module_stack.push_back(std::move(module));
  const std::optional<std::string_view> saved_function = vm.current_function_;
  vm.current_function_ = function_name;
  ++vm.call_depth_;

  CallFrame frame;
  frame.register_count = chunk.register_count == 0xffffffffu ? 0xffffffffu : chunk.register_count + 1;
  const size_t nsym = chunk.symbols.size();
  frame.registers = vm.value_stack_.push(frame.register_count);
  frame.origins = vm.origin_stack_.push(frame.register_count);
  frame.global_slots = vm.slot_stack_.push(nsym);
  frame.cells = cells;
  if (program_ref) frame.program_ref = *program_ref;

  const bool ok = run(vm, chunk, frame, out);

  vm.slot_stack_.pop(frame.global_slots, nsym);
  vm.origin_stack_.pop(frame.origins, frame.register_count);
  vm.value_stack_.pop(frame.registers, frame.register_count);
  --vm.call_depth_;
  vm.current_function_ = saved_function;
  if (pushed) vm.module_stack.pop_back();
  return ok;
}

Result<CallOutcome, VmError> Vm::call_function(const Chunk& chunk, CellTable* cells,
                                               std::optional<std::string_view> function_name,
                                               Rc<Chunk> program_ref) {
  CallOutcome out;
  if (!Interp::enter(*this, chunk, cells, function_name, program_ref ? &program_ref : nullptr, out))
    return err(take_fault());
  return out;
}

// ---- the loop ----------------------------------------------------------------------------

namespace {

inline int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wrap_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
inline bool truthy(const Value& v) { return v.is_bool() ? v.as_bool() : v.is_truthy(); }
inline uint64_t computed_origin(uint64_t pc) { return pc + 1; }

// A thrown value goes to the innermost handler of the call: the handler is
// popped, its catch variable receives the value and the loop continues at its
// target. 0: no handler; 1: routed; -1: the catch store failed (error parked).
int route(Vm& vm, const Chunk& chunk, CallFrame& f, Value thrown, uint64_t& pc) {
  if (f.handlers.empty()) return 0;
  const TryHandler h = f.handlers.back();
  f.handlers.pop_back();
  if (!Vm::Interp::store_checked(vm, chunk, &f, f.cells, h.catch_symbol, std::move(thrown), pc)) return -1;
  pc = h.target;
  return 1;
}

}  // namespace

#define QX_READ(r)                                                                     \
  do {                                                                                 \
    if ((r) >= nreg) [[unlikely]] return read_oob(vm, pc, (r));                        \
  } while (0)
#define QX_WRITE(r)                                                                    \
  do {                                                                                 \
    if ((r) >= nreg) [[unlikely]] return write_oob(vm, pc, (r));                       \
  } while (0)
#define QX_SYMBOL(s)                                                                   \
  do {                                                                                 \
    if ((s) >= nsym) [[unlikely]] return bad_symbol(vm, pc, (s));                      \
  } while (0)

bool Vm::Interp::run(Vm& vm, const Chunk& chunk, CallFrame& f, CallOutcome& out) {
  const Instr* const code = chunk.code.data();
  const uint64_t ncode = chunk.code.size();
  const uint64_t nsym = chunk.symbols.size();
  Value* const R = f.registers;
  uint64_t* const O = f.origins;
  const uint64_t nreg = f.register_count;
  uint64_t pc = 0;

  for (;;) {
    if (pc >= ncode) [[unlikely]] {
      out = CallOutcome::finished();
      return true;
    }
    vm.span_chunk_ = &chunk;
    vm.span_pc_ = pc;
    const Instr& in = code[pc];
    switch (in.op) {
      case Opcode::LoadConst: {
        QX_WRITE(in.a);
        if (in.b >= chunk.constants.size()) [[unlikely]]
          return fail_at(vm, pc, "constant pool subscript out of bounds");
        R[in.a] = chunk.constants[in.b];
        O[in.a] = computed_origin(pc);
        ++pc;
        continue;
      }
      case Opcode::Move: {
        QX_READ(in.b);
        QX_WRITE(in.a);
        R[in.a] = R[in.b];
        O[in.a] = O[in.b];
        ++pc;
        continue;
      }
      case Opcode::LoadVar: {
        const uint32_t sym = in.b;
        QX_SYMBOL(sym);
        QX_WRITE(in.a);
        if (f.cells) {
          CellTable& cells = *f.cells;
          if (sym < cells.size() && cells[sym]) {
            const VarCell& cell = *cells[sym];
            if (cell.value) R[in.a] = *cell.value;
            else R[in.a] = Value();
            O[in.a] = CallFrame::pack_origin(pc, sym + 1, false);
            ++pc;
            continue;
          }
          if (chunk.is_declared(sym)) {
            R[in.a] = Value();
            O[in.a] = CallFrame::pack_origin(pc, sym + 1, false);
            ++pc;
            continue;
          }
        }
        const uint32_t slot = slot_of(vm, chunk, f, sym);
        const bool defined = read_global(vm, slot, R[in.a]);
        O[in.a] = CallFrame::pack_origin(pc, sym + 1, !defined);
        ++pc;
        continue;
      }
      case Opcode::StoreVar: {
        const uint32_t sym = in.a;
        QX_READ(in.b);
        if (sym < nsym) {
          if (f.cells) {
            CellTable& cells = *f.cells;
            if (sym < cells.size() && cells[sym]) {
              // A local that has its cell, or a captured variable: the same store.
              cells[sym]->value = R[in.b];
              ++pc;
              continue;
            }
          } else {
            // Top-level store of a plain global: the common case of scripts.
            const uint32_t slot = slot_of(vm, chunk, f, sym);
            GlobalTable::Slot& s = vm.globals.slot(slot);
            if (!s.constant && !s.reserved && !R[in.b].is(Kind::FunctionRef)) {
              if (s.program) s.program = nullptr;
              vm.globals.store(slot, R[in.b]);
              ++pc;
              continue;
            }
          }
        }
        if (!assign(vm, chunk, f, sym, R[in.b], pc)) return false;
        ++pc;
        continue;
      }
      case Opcode::DefineConst: {
        QX_READ(in.b);
        if (!define_constant(vm, chunk, f, in.a, R[in.b], pc)) return false;
        ++pc;
        continue;
      }
      case Opcode::Binary: {
        QX_READ(in.b);
        QX_READ(in.c);
        QX_WRITE(in.a);
        const Value& a = R[in.b];
        const Value& b = R[in.c];
        if (a.is_int() && b.is_int()) {
          const int64_t x = a.as_int();
          const int64_t y = b.as_int();
          Value& d = R[in.a];
          switch (static_cast<TokenKind>(in.x)) {
            case TokenKind::Plus: d = Value::integer(wrap_add(x, y)); break;
            case TokenKind::Minus: d = Value::integer(wrap_sub(x, y)); break;
            case TokenKind::Multiply: d = Value::integer(wrap_mul(x, y)); break;
            case TokenKind::Divide:
              if (y == 0) goto binary_general;
              d = Value::floating(static_cast<double>(x) / static_cast<double>(y));
              break;
            case TokenKind::Modulo:
              if (y == 0) goto binary_general;
              // The smallest Int by -1 has no Int quotient; its remainder is 0.
              d = Value::integer(y == -1 ? 0 : x % y);
              break;
            // Ints compare as doubles, like every numeric comparison.
            case TokenKind::Less: d = Value::boolean(static_cast<double>(x) < static_cast<double>(y)); break;
            case TokenKind::LessEqual: d = Value::boolean(static_cast<double>(x) <= static_cast<double>(y)); break;
            case TokenKind::Greater: d = Value::boolean(static_cast<double>(x) > static_cast<double>(y)); break;
            case TokenKind::GreaterEqual:
              d = Value::boolean(static_cast<double>(x) >= static_cast<double>(y));
              break;
            case TokenKind::Equal: d = Value::boolean(static_cast<double>(x) == static_cast<double>(y)); break;
            case TokenKind::NotEqual: d = Value::boolean(static_cast<double>(x) != static_cast<double>(y)); break;
            case TokenKind::StrictEqual: d = Value::boolean(x == y); break;
            case TokenKind::StrictNotEqual: d = Value::boolean(x != y); break;
            default: goto binary_general;
          }
          O[in.a] = computed_origin(pc);
          ++pc;
          continue;
        }
      binary_general:
        if (!binary(vm, chunk, f, pc, in, R[in.a])) return false;
        O[in.a] = computed_origin(pc);
        ++pc;
        continue;
      }
      case Opcode::IncDec: {
        QX_READ(in.b);
        QX_WRITE(in.a);
        const Value& v = R[in.b];
        int64_t sum;
        if (v.is_int() && !__builtin_add_overflow(v.as_int(), static_cast<int64_t>(in.delta()), &sum)) {
          R[in.a] = Value::integer(sum);
        } else if (!inc_dec(vm, pc, v, in.delta(), R[in.a])) {
          return false;
        }
        O[in.a] = computed_origin(pc);
        ++pc;
        continue;
      }
      case Opcode::Not: {
        QX_READ(in.b);
        QX_WRITE(in.a);
        R[in.a] = Value::boolean(!truthy(R[in.b]));
        O[in.a] = computed_origin(pc);
        ++pc;
        continue;
      }
      case Opcode::BitNot: {
        QX_READ(in.b);
        QX_WRITE(in.a);
        if (R[in.b].is_int()) R[in.a] = Value::integer(~R[in.b].as_int());
        else if (!bit_not(vm, pc, R[in.b], R[in.a])) return false;
        O[in.a] = computed_origin(pc);
        ++pc;
        continue;
      }
      case Opcode::NewArray: {
        if (!new_array(vm, chunk, f, pc, in)) return false;
        ++pc;
        continue;
      }
      case Opcode::NewObject: {
        QX_WRITE(in.c);
        if (!new_object(vm, chunk, f, pc, in, R[in.c])) return false;
        O[in.c] = computed_origin(pc);
        ++pc;
        continue;
      }
      case Opcode::GetMember: {
        QX_READ(in.b);
        QX_READ(in.c);
        QX_WRITE(in.a);
        if (!get_member(vm, chunk, f, pc, in, R[in.a])) return false;
        O[in.a] = computed_origin(pc);
        ++pc;
        continue;
      }
      case Opcode::SetMember: {
        QX_READ(in.a);
        QX_READ(in.b);
        QX_READ(in.c);
        if (!set_member(vm, chunk, f, pc, in)) return false;
        ++pc;
        continue;
      }
      case Opcode::LoadFunction: {
        QX_WRITE(in.a);
        if (!f.cells) {
          // Top level: the number is resolved against the program when called.
          R[in.a] = Value::function_ref(in.b);
        } else if (!load_function(vm, chunk, f, pc, in, R[in.a])) {
          return false;
        }
        O[in.a] = computed_origin(pc);
        ++pc;
        continue;
      }
      case Opcode::Call: {
        const int status = call(vm, chunk, f, in, pc);
        if (status < 0) return false;
        // The built-in `exit` ends every call level after the instruction
        // that ran it, whatever the instruction produced.
        if (status > 0) [[unlikely]] {
          out = CallOutcome::exited(*vm.exit_value);
          return true;
        }
        continue;
      }
      case Opcode::Jump: pc = in.a; continue;
      case Opcode::JumpIfFalse: {
        QX_READ(in.a);
        pc = truthy(R[in.a]) ? pc + 1 : in.b;
        continue;
      }
      case Opcode::JumpIfTrue: {
        QX_READ(in.a);
        pc = truthy(R[in.a]) ? in.b : pc + 1;
        continue;
      }
      case Opcode::JumpIfNullish: {
        QX_READ(in.a);
        const Value& v = R[in.a];
        pc = (v.is_null() || v.is_empty()) ? in.b : pc + 1;
        continue;
      }
      case Opcode::TryBegin: {
        f.handlers.push_back(TryHandler{in.a, in.b});
        ++pc;
        continue;
      }
      case Opcode::TryEnd: {
        if (!f.handlers.empty()) f.handlers.pop_back();
        ++pc;
        continue;
      }
      case Opcode::Print: {
        QX_READ(in.a);
        const Value& v = R[in.a];
        if (v.is_empty()) vm.output += "empty";
        else v.append_display(vm.output);
        if (in.x == 1) vm.output += '\n';
        ++pc;
        continue;
      }
      case Opcode::Discard: {
        QX_READ(in.a);
        ++pc;
        continue;
      }
      case Opcode::Return: {
        QX_READ(in.a);
        // The frame is released right after, so the register gives its value away.
        out = CallOutcome::returned(std::move(R[in.a]));
        return true;
      }
      case Opcode::Throw: {
        QX_READ(in.a);
        const int routed = route(vm, chunk, f, R[in.a], pc);
        if (routed < 0) return false;
        if (routed == 0) {
          out = CallOutcome::thrown(R[in.a]);
          return true;
        }
        continue;
      }
      case Opcode::ReturnEmpty:
        out = CallOutcome::finished();
        return true;

      case Opcode::RenderTemplate:
      case Opcode::Destructure:
      case Opcode::MakeClass:
      case Opcode::IterInit:
      case Opcode::CountIterInit:
      case Opcode::RangeIterInit:
      case Opcode::IterNext:
      case Opcode::IterNextDestructure:
      case Opcode::Import:
        return unsupported_instruction(vm, pc, in.op);
    }
    return unsupported_instruction(vm, pc, in.op);
  }
}

#undef QX_READ
#undef QX_WRITE
#undef QX_SYMBOL

// ---- out-of-line instructions --------------------------------------------------------------

bool Vm::Interp::new_array(Vm& vm, const Chunk& chunk, CallFrame& f, uint64_t pc, const Instr& in) {
  if (!list_in_bounds(chunk, in, 1)) [[unlikely]] return bad_list(vm, pc);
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

int Vm::Interp::call(Vm& vm, const Chunk& chunk, CallFrame& f, const Instr& in, uint64_t& pc) {
  if (!list_in_bounds(chunk, in, 1)) [[unlikely]] {
    bad_list(vm, pc);
    return -1;
  }
  const uint32_t* arg_regs = chunk.lists.data() + in.a;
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

  uint64_t next = pc + 1;
  {
    // The callee is a copy: the call may overwrite its register.
    const Value callee = f.registers[in.d];
    Value result;
    Args args;
    args.regs = f.registers;
    args.index = arg_regs;
    args.count = in.b;
    if (call_value(vm, chunk, callee, args, pc, result)) {
      f.registers[in.c] = std::move(result);
      f.origins[in.c] = computed_origin(pc);
    } else {
      // Only an error carrying a thrown value can be caught here.
      if (!vm.fault_->value || f.handlers.empty()) return -1;
      Value thrown = std::move(*vm.fault_->value);
      vm.fault_.reset();
      if (route(vm, chunk, f, std::move(thrown), pc) < 0) return -1;
      next = pc;
    }
  }
  if (vm.exit_value) [[unlikely]] return 1;
  pc = next;
  return 0;
}

}  // namespace qx
