// The plain loop: the instructions of a loop body whose whole work is on
// scalars in registers and unboxed locals.
//
// The main loop keeps a dozen values alive across the calls of its slow
// paths, so the compiler leaves most of them in memory. This loop makes no
// call at all: everything it touches stays in machine registers. It runs an
// instruction only when that instruction can neither fail nor call out; for
// anything else it stops before doing any of the instruction's work and hands
// the position back, so the main loop runs it the ordinary way. Its effects
// (register values, origin words, locals, iterator state) are exactly those
// of the main loop, steps of a budgeted run included; `vm.span_pc_` is left
// to the main loop, which sets it again before the instruction it resumes with.
#include <cstdint>
#include <cstring>
#include <new>
#include <variant>

#include "lexer/token.h"
#include "vm/dispatch_table.h"
#include "vm/interp.h"
#include "vm/plain_fused.h"

namespace qx {

namespace {

[[gnu::always_inline]] inline bool scalars(const Value& a, const Value& b) {
  // Both tests at once, without a branch between them.
  return static_cast<int>(static_cast<unsigned>(a.kind()) < kFirstHeapKind) &
         static_cast<int>(static_cast<unsigned>(b.kind()) < kFirstHeapKind);
}

}  // namespace

template <bool kBudgeted>
uint64_t Vm::Interp::run_plain(Vm& vm, const Chunk& chunk, CallFrame& f, uint64_t pc, uint64_t edge) {
  // A body whose registers and locals hold scalars on entry runs from its
  // translation, checked once; otherwise instruction by instruction below.
  if (SlotCache* cache = vm.slot_cache_if_any(chunk)) {
    if (FusedLoop* loop = fused_loop_for(cache->fused_loops, chunk, pc, edge)) {
      const uint64_t stop = run_fused<kBudgeted>(vm, *loop, f);
      if (stop != kFusedGuardFailed) return stop;
    }
  }
  const Instr* const code = chunk.code.data();
  const Value* const K = chunk.constants.data();
  Value* const R = f.registers;
  uint64_t* const O = f.origins;
  // Only entered in calls with a variable table.
  const uint8_t* const state = f.var_state;
  Value* const L = f.locals;
  const Instr* in = &code[pc];

  static_assert(kOpcodeCount == 35, "the plain loop's table lists every opcode");
  // Indexed by the whole opcode byte, in the order of the opcode enum.
  static void* const kTable[256] = {
      &&op_LoadConst, &&stop,          &&op_Move,       &&op_LoadVar,    &&op_StoreVar,
      &&stop,         &&stop,          &&op_Binary,     &&op_IncDec,     &&op_Not,
      &&stop,         &&stop,          &&stop,          &&stop,          &&stop,
      &&stop,         &&stop,          &&stop,          &&stop,          &&stop,
      &&op_IterNext,  &&stop,          &&stop,          &&stop,          &&op_Jump,
      &&op_JumpIfFalse, &&op_JumpIfTrue, &&op_JumpIfNullish, &&stop,     &&stop,
      &&stop,         &&op_Discard,    &&stop,          &&stop,          &&stop,
      // 221 more
      QX_TABLE_REST(stop)
  };

  static void* const kInt[kIntOpCount] = {QX_INT_TARGETS(stop)};
  // The operands and destination of an Int Binary, for its cases below.
  int64_t ix = 0;
  int64_t iy = 0;
  Value* id = nullptr;

#define QX_GO(target)                              \
  do {                                             \
    pc = (target);                                 \
    in = &code[pc];                                \
    goto* kTable[static_cast<uint8_t>(in->op)];    \
  } while (0)
#define QX_STEP() QX_GO(pc + 1)

  goto* kTable[static_cast<uint8_t>(in->op)];

op_LoadConst: {
  Value& d = R[in->a];
  const Value& k = K[in->b];
  if (!scalars(d, k)) goto stop;
  set_copy(d, k);
  O[in->a] = pc + 1;
  QX_STEP();
}
op_Move: {
  Value& d = R[in->a];
  const Value& s = R[in->b];
  if (!scalars(d, s)) goto stop;
  set_copy(d, s);
  O[in->a] = O[in->b];
  QX_STEP();
}
op_LoadVar: {
  const uint32_t sym = in->b;
  if (state[sym] != CallFrame::kAssigned) [[unlikely]]
    goto global_load;
  Value& d = R[in->a];
  if (!scalars(d, L[sym])) goto stop;
  set_copy(d, L[sym]);
  O[in->a] = CallFrame::pack_origin(pc, sym + 1, false);
  QX_STEP();
}
op_StoreVar: {
  const uint32_t sym = in->a;
  if (state[sym] != CallFrame::kAssigned) [[unlikely]]
    goto global_store;
  const Value& s = R[in->b];
  if (!scalars(L[sym], s)) goto stop;
  set_copy(L[sym], s);
  // An assignment statement discards its value right after: one step less.
  if (in[1].op == Opcode::Discard) QX_GO(pc + 2);
  QX_STEP();
}
op_Binary: {
  const Value& a = R[in->b];
  const Value& b = R[in->c];
  if (!scalar(R[in->a])) goto stop;
  if (a.is_int() && b.is_int()) {
    ix = a.as_int();
    iy = b.as_int();
    id = &R[in->a];
    goto* kInt[kIntOpOf[in->x]];
  }
  if (!a.is_number() || !b.is_number()) goto stop;
  // At least one Float: the number operators work on doubles. Modulo (a
  // library call) and the operators without a number case are left to the
  // main loop.
  const double x = a.is_int() ? static_cast<double>(a.as_int()) : a.as_float();
  const double y = b.is_int() ? static_cast<double>(b.as_int()) : b.as_float();
  const bool both_float = a.is_float() && b.is_float();
  Value& d = R[in->a];
  if (!float_binary(in->x, x, y, both_float, d)) goto stop;
  O[in->a] = pc + 1;
  QX_STEP();
}
#define QX_INT_DONE()  \
  do {                 \
    O[in->a] = pc + 1; \
    QX_STEP();         \
  } while (0)
  // The Int cases of Binary, outside any block so the indirect jump to them
  // skips no initialisation.
#define QX_INT_SET_INT set_int
#define QX_INT_SET_FLOAT set_float
#define QX_INT_SET_BOOL set_bool
#define QX_INT_NO_RESULT stop
#include "vm/int_cases.inc"
#undef QX_INT_SET_INT
#undef QX_INT_SET_FLOAT
#undef QX_INT_SET_BOOL
#undef QX_INT_NO_RESULT
#undef QX_INT_DONE
op_IncDec: {
  const Value& v = R[in->b];
  Value& d = R[in->a];
  int64_t sum;
  if (!v.is_int() || !scalar(d) || __builtin_add_overflow(v.as_int(), static_cast<int64_t>(in->delta()), &sum))
    goto stop;
  set_int(d, sum);
  O[in->a] = pc + 1;
  QX_STEP();
}
op_Not: {
  const Value& v = R[in->b];
  Value& d = R[in->a];
  if (!v.is_bool() || !scalar(d)) goto stop;
  set_bool(d, !v.as_bool());
  O[in->a] = pc + 1;
  QX_STEP();
}
op_Jump:
  // A backward jump spends a step of a budgeted run; the main loop reports
  // the one that finds the budget spent.
  if constexpr (kBudgeted) {
    if (in->a <= pc) {
      if (vm.step_budget() == 0) goto stop;
      (void)vm.spend_step();
    }
  }
  QX_GO(in->a);
op_JumpIfFalse: {
  const Value& v = R[in->a];
  if (!v.is_bool()) goto stop;
  QX_GO(v.as_bool() ? pc + 1 : in->b);
}
op_JumpIfTrue: {
  const Value& v = R[in->a];
  if (!v.is_bool()) goto stop;
  QX_GO(v.as_bool() ? in->b : pc + 1);
}
op_JumpIfNullish: {
  const Value& v = R[in->a];
  QX_GO((v.is_null() || v.is_empty()) ? in->b : pc + 1);
}
op_Discard: {
  // Registers this loop wrote hold scalars, which own nothing; any other
  // value is the main loop's to let go.
  for (const Value *r = R + in->a, *const end = r + in->b; r != end; ++r)
    if (!scalar(*r)) goto stop;
  QX_STEP();
}
op_IterNext: {
  const Value& it = R[in->c];
  if (!it.is(Kind::Iterator)) goto stop;
  IteratorState& st = it.as_iterator().state;
  // The loop variables must be unboxed locals holding scalars.
  if (in->x && (state[in->a] != CallFrame::kAssigned || !scalar(L[in->a]))) goto stop;
  if (in->y && (state[in->b] != CallFrame::kAssigned || !scalar(L[in->b]))) goto stop;
  if (IterCount* c = std::get_if<IterCount>(&st)) {
    // `taken` runs from 0 up to the count, which is never negative: neither
    // the difference nor the increment can overflow. Read once, as the
    // stores below could alias the state as far as the compiler knows.
    const int64_t taken = c->taken;
    const int64_t left = c->count - taken;
    if (left <= 0) QX_GO(in->d);
    const int64_t current = c->current;
    int64_t next = current;
    // An overflowing step is an error: the main loop reports it.
    if (left > 1 && __builtin_add_overflow(current, c->step, &next)) goto stop;
    c->taken = taken + 1;
    c->current = next;
    if (in->x) set_int(L[in->a], current);
    if (in->y) set_int(L[in->b], current);
    QX_STEP();
  }
  if (IterValues* v = std::get_if<IterValues>(&st)) {
    if (v->next >= v->size()) {
      v->finish();
      QX_GO(in->d);
    }
    const Value& item = v->at(v->next);
    if (in->y && !scalar(item)) goto stop;
    const int64_t index = static_cast<int64_t>(v->next++);
    if (in->x) set_int(L[in->a], index);
    if (in->y) set_copy(L[in->b], item);
    QX_STEP();
  }
  goto stop;
}

// A global the chunk does not declare, once its slot is known (the main
// loop resolves it on its first read or store): read and stored here while
// it and the register hold scalars, which neither fails nor calls out.
global_load: {
  const uint32_t sym = in->b;
  const uint32_t g = f.global_slots[sym];
  if (state[sym] != CallFrame::kNoCell || !(g & kUndeclaredSlot)) goto stop;
  const GlobalTable::Slot& s = vm.globals.slot((g & ~kUndeclaredSlot) - 1);
  Value& d = R[in->a];
  if (!s.present || !scalars(d, s.value)) goto stop;
  set_copy(d, s.value);
  O[in->a] = CallFrame::pack_origin(pc, sym + 1, false);
  QX_STEP();
}
global_store: {
  const uint32_t sym = in->a;
  const uint32_t g = f.global_slots[sym];
  if (state[sym] != CallFrame::kNoCell || !(g & kUndeclaredSlot)) goto stop;
  GlobalTable::Slot& s = vm.globals.slot((g & ~kUndeclaredSlot) - 1);
  const Value& v = R[in->b];
  if (!s.present || s.constant || s.reserved || !scalars(s.value, v)) goto stop;
  set_copy(s.value, v);
  if (in[1].op == Opcode::Discard) QX_GO(pc + 2);
  QX_STEP();
}

stop:
  return pc;
#undef QX_STEP
#undef QX_GO
}

template uint64_t Vm::Interp::run_plain<false>(Vm&, const Chunk&, CallFrame&, uint64_t, uint64_t);
template uint64_t Vm::Interp::run_plain<true>(Vm&, const Chunk&, CallFrame&, uint64_t, uint64_t);

}  // namespace qx
