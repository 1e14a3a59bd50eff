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
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "lexer/token.h"
#include "vm/interp.h"
#include "vm/vm.h"

namespace qx {

// ---- malformed-chunk errors ------------------------------------------------------

VmError Vm::Interp::read_oob(uint64_t pc, uint64_t r) {
  return VmError::bare(pc, "read register r" + std::to_string(r) + " out of bounds");
}

VmError Vm::Interp::write_oob(uint64_t pc, uint64_t r) {
  return VmError::bare(pc, "writes to register r" + std::to_string(r) + " out of bounds");
}

VmError Vm::Interp::bad_symbol(uint64_t pc, uint64_t sym) {
  return VmError::bare(pc, "symbol number " + std::to_string(sym) + " does not exist");
}

VmError Vm::Interp::bad_list(uint64_t pc) { return VmError::bare(pc, "instruction operand list out of bounds"); }

VmError Vm::Interp::depth_exceeded(const Vm& vm) {
  return VmError::runtime(vm, vm.span_chunk_ ? vm.span_pc_ : 0,
                          "call depth exceeds the limit of " + std::to_string(kMaxCallDepth) +
                              " nested calls (runaway recursion?)");
}

VmError Vm::Interp::unsupported_instruction(const Vm& vm, uint64_t pc, Opcode op) {
  return VmError::runtime(vm, pc, "The VM does not support the instruction " + std::string(opcode_name(op)));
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

Result<CallOutcome, VmError> Vm::call_function(const Chunk& chunk, CellTable* cells,
                                               std::optional<std::string_view> function_name,
                                               Rc<Chunk> program_ref) {
  if (call_depth_ >= kMaxCallDepth) [[unlikely]] return err(Interp::depth_exceeded(*this));

  Rc<ModuleEntry> module = module_entry_for(chunk);
  const bool pushed = static_cast<bool>(module);
  if (pushed) module_stack.push_back(std::move(module));
  const std::optional<std::string_view> saved_function = current_function_;
  current_function_ = function_name;
  ++call_depth_;

  CallFrame frame;
  frame.register_count = static_cast<uint64_t>(chunk.register_count) + 1 > 0xffffffffu
                             ? 0xffffffffu
                             : chunk.register_count + 1;
  const size_t nsym = chunk.symbols.size();
  frame.registers = value_stack_.push(frame.register_count);
  frame.origins = origin_stack_.push(frame.register_count);
  frame.global_slots = slot_stack_.push(nsym);
  frame.cells = cells;
  frame.program_ref = std::move(program_ref);

  Result<CallOutcome, VmError> result = run_frame(chunk, frame);

  slot_stack_.pop(frame.global_slots, nsym);
  origin_stack_.pop(frame.origins, frame.register_count);
  value_stack_.pop(frame.registers, frame.register_count);
  --call_depth_;
  current_function_ = saved_function;
  if (pushed) module_stack.pop_back();
  return result;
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

}  // namespace

#define QX_READ(r)                                                                \
  do {                                                                            \
    if ((r) >= nreg) [[unlikely]] return err(Interp::read_oob(pc, (r)));          \
  } while (0)
#define QX_WRITE(r)                                                               \
  do {                                                                            \
    if ((r) >= nreg) [[unlikely]] return err(Interp::write_oob(pc, (r)));         \
  } while (0)
#define QX_SYMBOL(s)                                                              \
  do {                                                                            \
    if ((s) >= nsym) [[unlikely]] return err(Interp::bad_symbol(pc, (s)));        \
  } while (0)

Result<CallOutcome, VmError> Vm::run_frame(const Chunk& chunk, CallFrame& f) {
  const Instr* const code = chunk.code.data();
  const uint64_t ncode = chunk.code.size();
  const uint64_t nsym = chunk.symbols.size();
  Value* const R = f.registers;
  uint64_t* const O = f.origins;
  const uint64_t nreg = f.register_count;
  uint64_t pc = 0;

  // A thrown value (from `Throw`, or an error that carries one) goes to the
  // innermost handler of this call: its catch variable receives the value
  // and the loop continues at its target. Without a handler the caller
  // decides what a Throw means; an error with a value is passed on as it is.
  auto route = [&](Value thrown) -> Result<bool, VmError> {
    if (f.handlers.empty()) return false;
    const TryHandler h = f.handlers.back();
    f.handlers.pop_back();
    Result<void, VmError> stored = Interp::store_checked(*this, chunk, &f, f.cells, h.catch_symbol,
                                                         std::move(thrown), pc);
    if (!stored) return err(std::move(stored).error());
    pc = h.target;
    return true;
  };

  for (;;) {
    if (pc >= ncode) [[unlikely]] return CallOutcome::finished();
    span_chunk_ = &chunk;
    span_pc_ = pc;
    const Instr& in = code[pc];
    switch (in.op) {
      case Opcode::LoadConst: {
        QX_WRITE(in.a);
        if (in.b >= chunk.constants.size()) [[unlikely]]
          return err(VmError::runtime(*this, pc, "constant pool subscript out of bounds"));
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
        const uint32_t slot = Interp::slot_of(*this, chunk, f, sym);
        const bool defined = Interp::read_global(*this, slot, R[in.a]);
        O[in.a] = CallFrame::pack_origin(pc, sym + 1, !defined);
        ++pc;
        continue;
      }
      case Opcode::StoreVar: {
        const uint32_t sym = in.a;
        QX_READ(in.b);
        if (f.cells && sym < nsym) {
          CellTable& cells = *f.cells;
          if (chunk.is_declared(sym)) {
            if (sym >= cells.size()) cells.resize(static_cast<size_t>(sym) + 1);
            if (cells[sym]) cells[sym]->value = R[in.b];
            else cells[sym] = make_rc<VarCell>(R[in.b]);
            ++pc;
            continue;
          }
          if (sym < cells.size() && cells[sym]) {
            cells[sym]->value = R[in.b];
            ++pc;
            continue;
          }
        }
        if (!f.cells && sym < nsym) {
          // Top-level store of a plain global: the common case of scripts.
          const uint32_t slot = Interp::slot_of(*this, chunk, f, sym);
          GlobalTable::Slot& s = globals.slot(slot);
          if (!s.constant && !s.reserved && !R[in.b].is(Kind::FunctionRef)) {
            if (s.program) s.program = nullptr;
            globals.store(slot, R[in.b]);
            ++pc;
            continue;
          }
        }
        Result<void, VmError> r = Interp::assign(*this, chunk, f, sym, R[in.b], pc);
        if (!r) return err(std::move(r).error());
        ++pc;
        continue;
      }
      case Opcode::DefineConst: {
        QX_READ(in.b);
        Result<void, VmError> r = Interp::define_constant(*this, chunk, f, in.a, R[in.b], pc);
        if (!r) return err(std::move(r).error());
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
            // Comparisons of Ints go through doubles, like every numeric comparison.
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
      binary_general: {
        Result<Value, VmError> r = Interp::binary(*this, chunk, f, pc, in);
        if (!r) return err(std::move(r).error());
        R[in.a] = std::move(*r);
        O[in.a] = computed_origin(pc);
        ++pc;
        continue;
      }
      }
      case Opcode::IncDec: {
        QX_READ(in.b);
        QX_WRITE(in.a);
        const Value& v = R[in.b];
        int64_t sum;
        if (v.is_int() && !__builtin_add_overflow(v.as_int(), static_cast<int64_t>(in.delta()), &sum)) {
          R[in.a] = Value::integer(sum);
        } else {
          Result<Value, VmError> r = Interp::inc_dec(*this, pc, v, in.delta());
          if (!r) return err(std::move(r).error());
          R[in.a] = std::move(*r);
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
        if (R[in.b].is_int()) {
          R[in.a] = Value::integer(~R[in.b].as_int());
        } else {
          Result<Value, VmError> r = Interp::bit_not(*this, pc, R[in.b]);
          if (!r) return err(std::move(r).error());
          R[in.a] = std::move(*r);
        }
        O[in.a] = computed_origin(pc);
        ++pc;
        continue;
      }
      case Opcode::NewArray: {
        if (!list_in_bounds(chunk, in, 1)) [[unlikely]] return err(Interp::bad_list(pc));
        const uint32_t* items = chunk.lists.data() + in.a;
        for (uint32_t i = 0; i < in.b; ++i) QX_READ(items[i]);
        QX_WRITE(in.c);
        std::vector<Value> values;
        values.reserve(in.b);
        for (uint32_t i = 0; i < in.b; ++i) values.push_back(R[items[i]]);
        R[in.c] = Value::array(std::move(values));
        O[in.c] = computed_origin(pc);
        ++pc;
        continue;
      }
      case Opcode::NewObject: {
        Result<Value, VmError> r = Interp::new_object(*this, chunk, f, pc, in);
        if (!r) return err(std::move(r).error());
        R[in.c] = std::move(*r);
        O[in.c] = computed_origin(pc);
        ++pc;
        continue;
      }
      case Opcode::GetMember: {
        QX_READ(in.b);
        QX_READ(in.c);
        QX_WRITE(in.a);
        Result<Value, VmError> r = Interp::get_member(*this, chunk, f, pc, in);
        if (!r) return err(std::move(r).error());
        R[in.a] = std::move(*r);
        O[in.a] = computed_origin(pc);
        ++pc;
        continue;
      }
      case Opcode::SetMember: {
        QX_READ(in.a);
        QX_READ(in.b);
        QX_READ(in.c);
        Result<void, VmError> r = Interp::set_member(*this, chunk, f, pc, in);
        if (!r) return err(std::move(r).error());
        ++pc;
        continue;
      }
      case Opcode::LoadFunction: {
        QX_WRITE(in.a);
        if (!f.cells) {
          // Top level: the number is resolved against the program when called.
          R[in.a] = Value::function_ref(in.b);
        } else {
          Result<Value, VmError> r = Interp::load_function(*this, chunk, f, pc, in);
          if (!r) return err(std::move(r).error());
          R[in.a] = std::move(*r);
        }
        O[in.a] = computed_origin(pc);
        ++pc;
        continue;
      }
      case Opcode::Call: {
        if (!list_in_bounds(chunk, in, 1)) [[unlikely]] return err(Interp::bad_list(pc));
        const uint32_t* args = chunk.lists.data() + in.a;
        for (uint32_t i = 0; i < in.b; ++i) QX_READ(args[i]);
        QX_READ(in.d);
        QX_WRITE(in.c);
        Result<Value, VmError> r = Interp::call(*this, chunk, f, pc, in);
        // The built-in `exit` ends every call level after the instruction that
        // ran it, whatever the instruction produced.
        if (exit_value) [[unlikely]] return CallOutcome::exited(*exit_value);
        if (!r) {
          if (!r.error().value) return err(std::move(r).error());
          Value thrown = *r.error().value;
          Result<bool, VmError> routed = route(std::move(thrown));
          if (!routed) return err(std::move(routed).error());
          if (!*routed) return err(std::move(r).error());
          continue;
        }
        R[in.c] = std::move(*r);
        O[in.c] = computed_origin(pc);
        ++pc;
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
        if (v.is_empty()) output += "empty";
        else v.append_display(output);
        if (in.x == 1) output += '\n';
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
        // The frame is released right after, so the register can give its value away.
        return CallOutcome::returned(std::move(R[in.a]));
      }
      case Opcode::Throw: {
        QX_READ(in.a);
        Value thrown = R[in.a];
        Result<bool, VmError> routed = route(thrown);
        if (!routed) return err(std::move(routed).error());
        if (!*routed) return CallOutcome::thrown(std::move(thrown));
        continue;
      }
      case Opcode::ReturnEmpty: return CallOutcome::finished();

      case Opcode::RenderTemplate:
      case Opcode::Destructure:
      case Opcode::MakeClass:
      case Opcode::IterInit:
      case Opcode::CountIterInit:
      case Opcode::RangeIterInit:
      case Opcode::IterNext:
      case Opcode::IterNextDestructure:
      case Opcode::Import:
        return err(Interp::unsupported_instruction(*this, pc, in.op));
    }
    return err(VmError::runtime(*this, pc, "invalid opcode " + std::to_string(static_cast<int>(in.op))));
  }
}

#undef QX_READ
#undef QX_WRITE
#undef QX_SYMBOL

// ---- Call ------------------------------------------------------------------------------

Result<Value, VmError> Vm::Interp::call(Vm& vm, const Chunk& chunk, const CallFrame& frame, uint64_t pc,
                                        const Instr& in) {
  const uint32_t* arg_regs = chunk.lists.data() + in.a;
  std::vector<Value> args;
  args.reserve(in.b);
  for (uint32_t i = 0; i < in.b; ++i) args.push_back(frame.registers[arg_regs[i]]);
  const Value callee = frame.registers[in.d];
  return vm.call_callable(chunk, callee, std::move(args), pc);
}

}  // namespace qx
