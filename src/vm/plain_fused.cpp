// Translating loop bodies for the plain loop, and running the translations.
//
// A translation covers the instructions from a loop's head to its back edge.
// Every operation keeps the position of its first original instruction; a
// fused group that stops inside keeps the position of the instruction that
// stops, and does the work of the instructions before it first, so a stop
// always hands back the first instruction whose work is not done. Effects
// are those of the original instructions one by one: register values and
// origin words, locals, iterator state and the steps of a budgeted run.
#include "vm/plain_fused.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <variant>

#include "lexer/token.h"
#include "vm/dispatch_table.h"
#include "vm/interp.h"
#include "vm/members_inline.h"
#include "vm/number_code.h"
#include "vm/vm.h"

namespace qx {

namespace {

// Operation kinds, in the order of the runner's handler table.
enum FusedKind : uint8_t {
  kStop,
  kLoadConst,
  kLoadVar,
  kStoreVar,
  kMove,
  kIncDec,
  kNot,
  kJump,
  kJumpIfFalse,
  kJumpIfTrue,
  kJumpIfNullish,
  kIterNext,
  kIterNextValue,  // a value and no key: the counted loop's form
  // `obj.name` read into a register that already holds that bound method,
  // and the call of such a method that runs without a frame.
  kMethodRead,
  kMethodCall,
  kBinary,  // any operator, register operands
  kFirstIntBinary,
};
// Operators with handlers of their own, each in eight forms: with or without
// a LoadVar of the left operand and a LoadConst of the right one just before,
// and with or without a suffix: an assignment of the result just after, for
// a comparison a JumpIfFalse on it. The comparisons come last.
constexpr TokenKind kOwnOperators[] = {
    TokenKind::Plus,         TokenKind::Minus,   TokenKind::Multiply,    TokenKind::Modulo,
    TokenKind::Less,         TokenKind::LessEqual, TokenKind::Greater,   TokenKind::GreaterEqual,
    TokenKind::Equal,        TokenKind::NotEqual, TokenKind::StrictEqual, TokenKind::StrictNotEqual,
};
constexpr int kOwnOperatorCount = sizeof(kOwnOperators) / sizeof(kOwnOperators[0]);
constexpr int kFirstOwnComparison = 4;
enum : uint8_t { kFormConst = 1, kFormSuffix = 2, kFormVar = 4, kFormCount = 8 };

enum : uint8_t {
  kFusedStore = 1,
  kFusedKey = 2,
  kFusedValue = 4,
  kFusedBackward = 8,
  kFusedBranch = 16,
  // A method call whose callee register the last method read filled, with
  // no branch into the operations between: that read's field is the callee's.
  kFusedAfterRead = 32,
};

int own_operator(uint8_t tok) {
  for (int i = 0; i < kOwnOperatorCount; ++i)
    if (static_cast<uint8_t>(kOwnOperators[i]) == tok) return i;
  return -1;
}

// The byte offset of slot r of a Value array (registers or locals).
uint32_t slot_offset(uint32_t r) { return r * static_cast<uint32_t>(sizeof(Value)); }

// Registers of a method read that hold nothing (a scalar, or a bound method
// whose receiver a Discard let go); the name's may hold the name already.
bool method_registers_vacant(const Value& object, bool named, const Value& name, const Value& method) {
  return !Value::has_heap_payload(object.kind()) && (named || !Value::has_heap_payload(name.kind())) &&
         (!Value::has_heap_payload(method.kind()) ||
          (method.is(Kind::BoundNativeMethod) && method.as_bound_method().receiver.is_empty()));
}

void words_of(const Value& v, uint64_t& w0, uint64_t& w1) {
  uint64_t w[2];
  std::memcpy(w, static_cast<const void*>(&v), sizeof w);
  w0 = w[0];
  w1 = w[1];
}

struct Translator {
  const Chunk& chunk;
  uint32_t head;
  uint32_t edge;
  FusedLoop& out;
  std::vector<uint8_t> is_target;     // by pc - head
  std::vector<uint32_t> index_of;     // op index by pc - head, for targets
  std::vector<std::pair<size_t, uint32_t>> branches;  // (op index, target pc)
  // The last method read and the method calls since: (pc, callee register offset).
  uint32_t read_pc = 0;
  uint32_t read_reg = UINT32_MAX;

  bool in_region(uint64_t pc) const { return pc >= head && pc <= edge; }
  bool target(uint64_t pc) const { return in_region(pc) && is_target[pc - head]; }
  void use_reg(uint32_t r) { out.registers.push_back(slot_offset(r)); }
  void use_local(uint32_t sym) { out.locals.push_back(sym); }

  FusedOp& emit(uint8_t kind, uint32_t pc) {
    FusedOp op;
    op.kind = kind;
    op.pc = pc;
    op.bpc = pc;
    out.ops.push_back(op);
    return out.ops.back();
  }
  void branch(uint32_t target_pc) { branches.emplace_back(out.ops.size() - 1, target_pc); }

  bool run() {
    const std::vector<Instr>& code = chunk.code;
    if (edge >= code.size() || head > edge || code[edge].op != Opcode::Jump || code[edge].a != head) return false;
    const uint32_t n = edge - head + 1;
    is_target.assign(n, 0);
    index_of.assign(n, 0);
    is_target[0] = 1;
    for (uint32_t pc = head; pc <= edge; ++pc) {
      const Instr& in = code[pc];
      uint64_t t = ~uint64_t{0};
      switch (in.op) {
        case Opcode::Jump: t = in.a; break;
        case Opcode::JumpIfFalse:
        case Opcode::JumpIfTrue:
        case Opcode::JumpIfNullish: t = in.b; break;
        case Opcode::IterNext: t = in.d; break;
        default: break;
      }
      if (in_region(t)) is_target[t - head] = 1;
    }
    // Discards are dropped: a branch to one lands on what follows it.
    for (uint32_t pc = head; pc < edge; ++pc)
      if (is_target[pc - head] && code[pc].op == Opcode::Discard) is_target[pc + 1 - head] = 1;

    for (uint32_t pc = head; pc <= edge;) {
      index_of[pc - head] = static_cast<uint32_t>(out.ops.size());
      pc = translate(pc);
    }
    // Branches that leave the body end the run at their target.
    for (auto& [at, t] : branches) {
      if (in_region(t)) {
        out.ops[at].target = index_of[t - head];
      } else {
        out.ops[at].target = static_cast<uint32_t>(out.ops.size());
        emit(kStop, t);
      }
    }
    find_steady_origins();
    auto dedupe = [](std::vector<uint32_t>& v) {
      std::sort(v.begin(), v.end());
      v.erase(std::unique(v.begin(), v.end()), v.end());
    };
    dedupe(out.registers);
    dedupe(out.locals);
    for (size_t i = 0; i < out.ops.size(); ++i) {
      FusedOp& op = out.ops[i];
      // Branch targets are byte offsets into the operations.
      op.target *= static_cast<uint32_t>(sizeof(FusedOp));
      if (op.kind == kIterNext || op.kind == kIterNextValue) out.iterators.push_back(static_cast<uint32_t>(i));
      if (op.kind == kMethodRead || op.kind == kMethodCall) out.method_ops.push_back(static_cast<uint32_t>(i));
      // Origin words are 8 bytes a register, values 16.
      op.oa = op.ra / 2;
      op.ob = op.rb / 2;
      op.oc = op.rc / 2;
      if (op.kind != kLoadVar && op.kind != kMethodRead) op.origin = op.bpc + 1;
    }
    return true;
  }

  // The registers each operation writes, with the origin word it stores:
  // a register only one operation writes, and not a Move (which copies an
  // origin), always gets the same word.
  void find_steady_origins() {
    std::vector<std::pair<uint32_t, uint64_t>> writes;  // (origin offset, word), by operation
    std::vector<std::pair<size_t, size_t>> spans;       // each operation's entries in `writes`
    std::vector<uint32_t> writers(chunk.register_count + 1, 0);
    std::vector<uint8_t> copied(chunk.register_count + 1, 0);
    for (FusedOp& op : out.ops) {
      const size_t from = writes.size();
      const bool own = op.kind >= kFirstIntBinary;
      const int form = own ? (op.kind - kFirstIntBinary) % kFormCount : 0;
      switch (op.kind) {
        case kLoadConst:
        case kLoadVar:
        case kIncDec:
        case kNot:
        case kBinary: writes.emplace_back(op.ra / 2, op.kind == kLoadVar ? op.origin : op.bpc + 1); break;
        case kMove: copied[op.ra / sizeof(Value)] = 1; break;
        case kMethodRead:
          writes.emplace_back(op.ra / 2, op.origin);
          writes.emplace_back(op.rb / 2, op.origin_b);
          writes.emplace_back(op.rc / 2, op.origin_c);
          break;
        case kMethodCall: writes.emplace_back(op.ra / 2, op.bpc + 1); break;
        default:
          if (!own) break;
          writes.emplace_back(op.ra / 2, op.bpc + 1);
          if (form & kFormVar) writes.emplace_back(op.rb / 2, op.origin_b);
          if (form & kFormConst) writes.emplace_back(op.rc / 2, op.origin_c);
          break;
      }
      spans.emplace_back(from, writes.size());
      for (size_t i = from; i < writes.size(); ++i) ++writers[writes[i].first / sizeof(uint64_t)];
    }
    for (size_t i = 0; i < out.ops.size(); ++i) {
      const auto [from, to] = spans[i];
      bool steady = from < to;
      for (size_t w = from; w < to; ++w) {
        const uint32_t r = writes[w].first / sizeof(uint64_t);
        if (writers[r] != 1 || copied[r]) steady = false;
      }
      if (!steady) continue;
      out.ops[i].steady = true;
      for (size_t w = from; w < to; ++w) out.steady_origins.push_back(writes[w]);
    }
  }

  // Whether the instruction at `pc` assigns register `r` to a local and may
  // join the operation before it.
  bool store_follows(uint32_t pc, uint32_t r) const {
    return pc <= edge && !target(pc) && chunk.code[pc].op == Opcode::StoreVar && chunk.code[pc].b == r;
  }

  // A Binary with an operator of its own fused with what feeds it: a LoadVar
  // of its left operand and/or a LoadConst of an Int right operand just
  // before it, and an assignment of its result just after. Answers the pc
  // after the group, or 0 when the instructions at `pc` do not form one.
  uint32_t fuse_binary(uint32_t pc) {
    const std::vector<Instr>& code = chunk.code;
    uint32_t p = pc;
    const Instr* var = nullptr;
    const Instr* konst = nullptr;
    if (code[p].op == Opcode::LoadVar) var = &code[p++];
    if (p < edge && (p == pc || !target(p)) && code[p].op == Opcode::LoadConst &&
        chunk.constants[code[p].b].is_int())
      konst = &code[p++];
    if (p > edge || (p != pc && target(p)) || code[p].op != Opcode::Binary) return 0;
    const Instr& bin = code[p];
    int own = own_operator(bin.x);
    if (own < 0) return 0;
    if (var && (bin.b != var->a || (konst && konst->a == var->a))) return 0;
    if (konst) {
      if (bin.c != konst->a) return 0;
      // The fused modulo knows its divisor is neither 0 nor -1.
      const int64_t k = chunk.constants[konst->b].as_int();
      if (static_cast<TokenKind>(bin.x) == TokenKind::Modulo && (k == 0 || k == -1)) return 0;
    }
    const bool compare = own >= kFirstOwnComparison;
    const bool store = !compare && store_follows(p + 1, bin.a);
    const bool jump = compare && p + 1 <= edge && !target(p + 1) && code[p + 1].op == Opcode::JumpIfFalse &&
                      code[p + 1].a == bin.a;
    const int form = (var ? kFormVar : 0) | (store || jump ? kFormSuffix : 0) | (konst ? kFormConst : 0);
    FusedOp& op = emit(static_cast<uint8_t>(kFirstIntBinary + own * kFormCount + form), pc);
    op.bpc = p;
    op.ra = slot_offset(bin.a);
    op.rb = slot_offset(bin.b);
    op.rc = slot_offset(bin.c);
    op.tok = bin.x;
    use_reg(bin.a);
    use_reg(bin.b);
    use_reg(bin.c);
    if (var) {
      op.lv = slot_offset(var->b);
      op.origin_b = CallFrame::pack_origin(pc, var->b + 1, false);
      use_local(var->b);
    }
    if (konst) {
      words_of(chunk.constants[konst->b], op.w0, op.w1);
      op.origin_c = (p - 1) + 1;
    }
    if (jump) {
      op.flags |= kFusedBranch;
      branch(code[p + 1].b);
      return p + 2;
    }
    return store ? fuse_store(op, p + 1) : p + 1;
  }

  // `LoadVar a, obj; LoadConst k, "name"; GetMember m, a, k`: the read of a
  // method of a local instance, which every turn finds already done (see
  // k_method_read). Answers the pc after it, or 0.
  uint32_t fuse_method_read(uint32_t pc) {
    const std::vector<Instr>& code = chunk.code;
    if (pc + 2 > edge || target(pc + 1) || target(pc + 2)) return 0;
    const Instr& var = code[pc];
    const Instr& konst = code[pc + 1];
    const Instr& get = code[pc + 2];
    if (konst.op != Opcode::LoadConst || !chunk.constants[konst.b].is_string() || get.op != Opcode::GetMember ||
        get.b != var.a || get.c != konst.a || var.a == konst.a || get.a == var.a || get.a == konst.a)
      return 0;
    FusedOp& op = emit(kMethodRead, pc);
    op.ra = slot_offset(var.a);
    op.rb = slot_offset(konst.a);
    op.rc = slot_offset(get.a);
    op.ls = slot_offset(var.b);
    op.lv = var.b;
    words_of(chunk.constants[konst.b], op.w0, op.w1);
    op.origin = CallFrame::pack_origin(pc, var.b + 1, false);
    op.origin_b = (pc + 1) + 1;
    op.origin_c = (pc + 2) + 1;
    read_pc = pc;
    read_reg = op.rc;
    return pc + 3;
  }

  // The StoreVar at `at` of the operation's result, done by the operation
  // itself; answers the pc after it.
  uint32_t fuse_store(FusedOp& op, uint32_t at) {
    op.flags |= kFusedStore;
    op.ls = slot_offset(chunk.code[at].a);
    use_local(chunk.code[at].a);
    return at + 1;
  }

  // Emits the operation starting at `pc`; answers the pc after it.
  uint32_t translate(uint32_t pc) {
    const Instr& in = chunk.code[pc];
    switch (in.op) {
      case Opcode::LoadConst: {
        const Value& k = chunk.constants[in.b];
        if (!scalar(k)) {
          emit(kStop, pc);
          return pc + 1;
        }
        if (const uint32_t next = fuse_binary(pc); next != 0) return next;
        FusedOp& op = emit(kLoadConst, pc);
        op.ra = slot_offset(in.a);
        words_of(k, op.w0, op.w1);
        use_reg(in.a);
        return pc + 1;
      }
      case Opcode::Move: {
        FusedOp& op = emit(kMove, pc);
        op.ra = slot_offset(in.a);
        op.rb = slot_offset(in.b);
        use_reg(in.a);
        use_reg(in.b);
        return pc + 1;
      }
      case Opcode::LoadVar: {
        if (const uint32_t next = fuse_binary(pc); next != 0) return next;
        if (const uint32_t next = fuse_method_read(pc); next != 0) return next;
        FusedOp& op = emit(kLoadVar, pc);
        op.ra = slot_offset(in.a);
        op.ls = slot_offset(in.b);
        op.origin = CallFrame::pack_origin(pc, in.b + 1, false);
        use_reg(in.a);
        use_local(in.b);
        return pc + 1;
      }
      case Opcode::StoreVar: {
        FusedOp& op = emit(kStoreVar, pc);
        op.ls = slot_offset(in.a);
        op.rb = slot_offset(in.b);
        use_reg(in.b);
        use_local(in.a);
        return pc + 1;
      }
      case Opcode::Binary: {
        if (const uint32_t next = fuse_binary(pc); next != 0) return next;
        const bool store = store_follows(pc + 1, in.a);
        FusedOp& op = emit(kBinary, pc);
        op.ra = slot_offset(in.a);
        op.rb = slot_offset(in.b);
        op.rc = slot_offset(in.c);
        op.tok = in.x;
        use_reg(in.a);
        use_reg(in.b);
        use_reg(in.c);
        return store ? fuse_store(op, pc + 1) : pc + 1;
      }
      case Opcode::IncDec:
      case Opcode::Not: {
        FusedOp& op = emit(in.op == Opcode::Not ? kNot : kIncDec, pc);
        op.ra = slot_offset(in.a);
        op.rb = slot_offset(in.b);
        op.delta = in.delta();
        use_reg(in.a);
        use_reg(in.b);
        return pc + 1;
      }
      case Opcode::Jump: {
        // A jump out of the body is left to the main loop, which spends the
        // step of a backward one.
        if (!in_region(in.a)) {
          emit(kStop, pc);
          return pc + 1;
        }
        FusedOp& op = emit(kJump, pc);
        if (in.a <= pc) op.flags |= kFusedBackward;
        branch(in.a);
        return pc + 1;
      }
      case Opcode::JumpIfFalse:
      case Opcode::JumpIfTrue:
      case Opcode::JumpIfNullish: {
        const uint8_t kind = in.op == Opcode::JumpIfFalse  ? kJumpIfFalse
                             : in.op == Opcode::JumpIfTrue ? kJumpIfTrue
                                                           : kJumpIfNullish;
        FusedOp& op = emit(kind, pc);
        op.ra = slot_offset(in.a);
        use_reg(in.a);
        branch(in.b);
        return pc + 1;
      }
      case Opcode::IterNext: {
        FusedOp& op = emit(kIterNext, pc);
        op.rc = slot_offset(in.c);
        if (in.x) {
          op.flags |= kFusedKey;
          op.ra = slot_offset(in.a);
          use_local(in.a);
        }
        if (in.y) {
          op.flags |= kFusedValue;
          op.ls = slot_offset(in.b);
          use_local(in.b);
        }
        if (op.flags == kFusedValue) op.kind = kIterNextValue;
        branch(in.d);
        return pc + 1;
      }
      case Opcode::Call: {
        // Only its destination is written, always with a scalar; the callee
        // and the arguments are checked when it runs.
        FusedOp& op = emit(kMethodCall, pc);
        op.ra = slot_offset(in.c);
        // Kept here rather than passed in: one register less for the whole run.
        op.count = const_cast<Chunk*>(&chunk);
        Rc<FramelessSite> site = make_rc<FramelessSite>();
        op.origin_b = reinterpret_cast<uintptr_t>(site.get());
        out.sites.emplace_back(std::move(site));
        use_reg(in.c);
        if (read_reg == slot_offset(in.d)) {
          bool entered = false;
          for (uint32_t p = read_pc + 1; p <= pc; ++p) entered |= target(p);
          if (!entered) op.flags |= kFusedAfterRead;
        }
        // A call between a read and its call may write the read's field.
        read_reg = UINT32_MAX;
        return pc + 1;
      }
      case Opcode::Discard:
        // Does nothing here; the operation after it takes its place.
        if (pc == edge) emit(kStop, pc);
        return pc + 1;
      default:
        emit(kStop, pc);
        return pc + 1;
    }
  }
};

}  // namespace

FusedLoop* fused_loop_for(Rc<RcObject>& slot, const Chunk& chunk, uint64_t head, uint64_t edge) {
  const uint64_t word = chunk.code_check.word.load(std::memory_order_relaxed);
  auto* loops = static_cast<FusedLoops*>(slot.get());
  if (!loops || loops->code_word != word || loops->code != chunk.code.data()) [[unlikely]] {
    Rc<FusedLoops> fresh = make_rc<FusedLoops>();
    fresh->code_word = word;
    fresh->code = chunk.code.data();
    loops = fresh.get();
    slot = Rc<RcObject>(loops);
  }
  for (FusedLoop& l : loops->loops)
    if (l.head == head && l.edge == edge) return l.ops.empty() ? nullptr : &l;
  if (head > UINT32_MAX || edge > UINT32_MAX) return nullptr;
  // A body that cannot be translated is remembered with no operations.
  loops->loops.emplace_back();
  FusedLoop& l = loops->loops.back();
  l.head = static_cast<uint32_t>(head);
  l.edge = static_cast<uint32_t>(edge);
  Translator t{chunk, l.head, l.edge, l, {}, {}, {}};
  if (!t.run()) {
    l.ops.clear();
    return nullptr;
  }
  return &l;
}

template <bool kBudgeted>
uint64_t run_fused(Vm& vm, FusedLoop& loop, CallFrame& f) {
  char* const R = reinterpret_cast<char*>(f.registers);
  char* const O = reinterpret_cast<char*>(f.origins);
  char* const L = reinterpret_cast<char*>(f.locals);
  const uint8_t* const state = f.var_state;

#define QX_OWN_LABELS(name, q)                                                                   \
  &&name##_rr##q, &&name##_rk##q, &&name##_rrs##q, &&name##_rks##q, &&name##_vr##q, &&name##_vk##q, \
      &&name##_vrs##q, &&name##_vks##q,
#define QX_ALL_OWN_LABELS(q)                                                                  \
  QX_OWN_LABELS(own_plus, q) QX_OWN_LABELS(own_minus, q) QX_OWN_LABELS(own_mul, q)            \
  QX_OWN_LABELS(own_mod, q) QX_OWN_LABELS(own_lt, q) QX_OWN_LABELS(own_le, q)                 \
  QX_OWN_LABELS(own_gt, q) QX_OWN_LABELS(own_ge, q) QX_OWN_LABELS(own_eq, q)                  \
  QX_OWN_LABELS(own_ne, q) QX_OWN_LABELS(own_seq, q) QX_OWN_LABELS(own_sne, q)
  static const void* const kHandlers[] = {
      &&k_stop,         &&k_load_const,     &&k_load_var,     &&k_store_var,        &&k_move,
      &&k_inc_dec,      &&k_not,            &&k_jump,         &&k_jump_if_false,    &&k_jump_if_true,
      &&k_jump_if_nullish, &&k_iter_next,   &&k_iter_next_value, &&k_method_read, &&k_method_call,
      &&k_binary,
      QX_ALL_OWN_LABELS()
  };
  // The same without the origin stores, for a run whose origin words already
  // hold what the operations would store again.
  static const void* const kSteadyHandlers[] = {
      &&k_stop,         &&k_load_const_q,   &&k_load_var_q,   &&k_store_var,        &&k_move,
      &&k_inc_dec,      &&k_not,            &&k_jump,         &&k_jump_if_false,    &&k_jump_if_true,
      &&k_jump_if_nullish, &&k_iter_next,   &&k_iter_next_value, &&k_method_read, &&k_method_call,
      &&k_binary,
      QX_ALL_OWN_LABELS(_q)
  };
#undef QX_ALL_OWN_LABELS
#undef QX_OWN_LABELS
  static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == kFirstIntBinary + kFormCount * kOwnOperatorCount,
                "a handler for every operation kind");
  static_assert(sizeof(kSteadyHandlers) == sizeof(kHandlers), "a steady handler for every operation kind");

  // The entry check: afterwards only the body's own operations run, and they
  // write nothing but scalars.
  for (uint32_t sym : loop.locals)
    if (state[sym] != CallFrame::kAssigned || !scalar(f.locals[sym])) return kFusedGuardFailed;
  for (uint32_t off : loop.registers)
    if (!scalar(*reinterpret_cast<const Value*>(R + off))) return kFusedGuardFailed;
  // Handlers are labels of one instantiation of this function: a machine
  // that starts budgeting steps gets them again from the other.
  if (loop.threaded != kHandlers) [[unlikely]] {
    for (FusedOp& op : loop.ops) {
      op.handler = kHandlers[op.kind];
      op.steady_handler = op.steady ? kSteadyHandlers[op.kind] : op.handler;
    }
    loop.threaded = kHandlers;
  }
  // Origin words that only one operation of the body writes, always with the
  // same word: when they hold it already, storing it again changes nothing.
  size_t handler_at = offsetof(FusedOp, steady_handler);
  for (const auto& [off, word] : loop.steady_origins) {
    if (*reinterpret_cast<const uint64_t*>(O + off) != word) {
      handler_at = offsetof(FusedOp, handler);
      break;
    }
  }
  // A counting iterator no operation of the body writes over stays one for
  // the whole run.
  for (uint32_t i : loop.iterators) {
    FusedOp& op = loop.ops[i];
    op.count = nullptr;
    const Value& it = *reinterpret_cast<const Value*>(R + op.rc);
    if (it.is(Kind::Iterator) && !std::binary_search(loop.registers.begin(), loop.registers.end(), op.rc))
      op.count = std::get_if<IterCount>(&it.as_iterator().state);
  }

  // A method call finds the machine and the frame in its operation, so that
  // neither is kept in a register for the whole run; a method read has
  // found nothing yet in this run.
  for (uint32_t i : loop.method_ops) {
    FusedOp& op = loop.ops[i];
    if (op.kind == kMethodRead) {
      op.count = nullptr;
    } else {
      op.w0 = reinterpret_cast<uintptr_t>(&vm);
      op.w1 = reinterpret_cast<uintptr_t>(&f);
    }
  }

  const FusedOp* const ops = loop.ops.data();
  const FusedOp* op = ops;
  static void* const kInt[kIntOpCount] = {QX_INT_TARGETS(k_binary_stop)};
  // The operands and destination of an Int Binary, for its cases below.
  int64_t ix = 0;
  int64_t iy = 0;
  Value* id = nullptr;
  // The field the last method read found (see kFusedAfterRead).
  const Member* method_field = nullptr;

#define QX_REG(off) (*reinterpret_cast<Value*>(R + (off)))
#define QX_ORIGIN(off) (*reinterpret_cast<uint64_t*>(O + (off)))
#define QX_LOCAL(off) (*reinterpret_cast<Value*>(L + (off)))
#define QX_HANDLER() (*reinterpret_cast<void* const*>(reinterpret_cast<const char*>(op) + handler_at))
#define QX_NEXT()        \
  do {                   \
    ++op;                \
    goto* QX_HANDLER();  \
  } while (0)
#define QX_BRANCH(offset)                                                              \
  do {                                                                                 \
    op = reinterpret_cast<const FusedOp*>(reinterpret_cast<const char*>(ops) + (offset)); \
    goto* QX_HANDLER();                                                                \
  } while (0)

  goto* QX_HANDLER();

k_stop:
  return op->pc;
k_load_const:
  set_words(QX_REG(op->ra), op->w0, op->w1);
  QX_ORIGIN(op->oa) = op->origin;
  QX_NEXT();
k_load_var:
  set_copy(QX_REG(op->ra), QX_LOCAL(op->ls));
  QX_ORIGIN(op->oa) = op->origin;
  QX_NEXT();
k_load_var_q:
  set_copy(QX_REG(op->ra), QX_LOCAL(op->ls));
  QX_NEXT();
k_load_const_q:
  set_words(QX_REG(op->ra), op->w0, op->w1);
  QX_NEXT();
k_store_var:
  set_copy(QX_LOCAL(op->ls), QX_REG(op->rb));
  QX_NEXT();
k_move:
  set_copy(QX_REG(op->ra), QX_REG(op->rb));
  QX_ORIGIN(op->oa) = QX_ORIGIN(op->ob);
  QX_NEXT();
k_inc_dec: {
  const Value& v = QX_REG(op->rb);
  int64_t sum;
  if (!v.is_int() || __builtin_add_overflow(v.as_int(), static_cast<int64_t>(op->delta), &sum)) return op->pc;
  set_int(QX_REG(op->ra), sum);
  QX_ORIGIN(op->oa) = op->origin;
  QX_NEXT();
}
k_not: {
  const Value& v = QX_REG(op->rb);
  if (!v.is_bool()) return op->pc;
  set_bool(QX_REG(op->ra), !v.as_bool());
  QX_ORIGIN(op->oa) = op->origin;
  QX_NEXT();
}
k_jump:
  // A backward jump spends a step of a budgeted run; the main loop reports
  // the one that finds the budget spent.
  if constexpr (kBudgeted) {
    if (op->flags & kFusedBackward) {
      if (vm.step_budget() == 0) return op->pc;
      (void)vm.spend_step();
    }
  }
  QX_BRANCH(op->target);
k_jump_if_false: {
  const Value& v = QX_REG(op->ra);
  if (!v.is_bool()) return op->pc;
  if (v.as_bool()) QX_NEXT();
  QX_BRANCH(op->target);
}
k_jump_if_true: {
  const Value& v = QX_REG(op->ra);
  if (!v.is_bool()) return op->pc;
  if (!v.as_bool()) QX_NEXT();
  QX_BRANCH(op->target);
}
k_jump_if_nullish: {
  const Value& v = QX_REG(op->ra);
  if (v.is_null() || v.is_empty()) QX_BRANCH(op->target);
  QX_NEXT();
}
k_iter_next_value: {
  if (IterCount* c = static_cast<IterCount*>(op->count)) {
    const int64_t taken = c->taken;
    const int64_t left = c->count - taken;
    if (left <= 0) QX_BRANCH(op->target);
    const int64_t current = c->current;
    int64_t next = current;
    if (left > 1 && __builtin_add_overflow(current, c->step, &next)) return op->pc;
    c->taken = taken + 1;
    c->current = next;
    set_int(QX_LOCAL(op->ls), current);
    QX_NEXT();
  }
  goto k_iter_values;
}
k_iter_next: {
  if (IterCount* c = static_cast<IterCount*>(op->count)) {
    const int64_t taken = c->taken;
    const int64_t left = c->count - taken;
    if (left <= 0) QX_BRANCH(op->target);
    const int64_t current = c->current;
    int64_t next = current;
    // An overflowing step is an error: the main loop reports it.
    if (left > 1 && __builtin_add_overflow(current, c->step, &next)) return op->pc;
    c->taken = taken + 1;
    c->current = next;
    if (op->flags & kFusedKey) set_int(QX_LOCAL(op->ra), current);
    if (op->flags & kFusedValue) set_int(QX_LOCAL(op->ls), current);
    QX_NEXT();
  }
  goto k_iter_values;
}
k_iter_values: {
  const Value& it = QX_REG(op->rc);
  if (!it.is(Kind::Iterator)) return op->pc;
  if (IterValues* v = std::get_if<IterValues>(&it.as_iterator().state)) {
    if (v->next >= v->size()) {
      v->finish();
      QX_BRANCH(op->target);
    }
    const Value& item = v->at(v->next);
    if ((op->flags & kFusedValue) && !scalar(item)) return op->pc;
    const int64_t index = static_cast<int64_t>(v->next++);
    if (op->flags & kFusedKey) set_int(QX_LOCAL(op->ra), index);
    if (op->flags & kFusedValue) set_copy(QX_LOCAL(op->ls), item);
    QX_NEXT();
  }
  return op->pc;
}
k_method_read: {
  // The loop's three instructions would change no register: the local's
  // instance is in the register already, so is the name, and the method
  // bound to both is in the destination. Only the origin words are stored.
  //
  // Once that held in a run, it holds for the rest of it: a register or a
  // local that these operations write holds a scalar when the run starts,
  // so none of the three registers and not the local (nor the bound method
  // or the receiver's layout: the method calls write only existing fields)
  // change; only the field's value may, by such a call.
  if (const Member* const m = static_cast<const Member*>(op->count)) {
    if (!m->value.is_script_function()) return op->pc;
    method_field = m;
    QX_ORIGIN(op->oa) = op->origin;
    QX_ORIGIN(op->ob) = op->origin_b;
    QX_ORIGIN(op->oc) = op->origin_c;
    QX_NEXT();
  }
  const Value& obj = QX_LOCAL(op->ls);
  if (state[op->lv] != CallFrame::kAssigned || !obj.is_instance()) return op->pc;
  uint64_t a0, a1, o0, o1, k0, k1;
  words_of(QX_REG(op->ra), a0, a1);
  words_of(obj, o0, o1);
  words_of(QX_REG(op->rb), k0, k1);
  if (a0 != o0 || a1 != o1 || k0 != op->w0 || k1 != op->w1) {
    // The main loop's Discard let the three registers go after its turn:
    // they are filled as its three instructions would fill them, once a run.
    const bool named = k0 == op->w0 && k1 == op->w1;  // a constant's register keeps its text
    if (!method_registers_vacant(QX_REG(op->ra), named, QX_REG(op->rb), QX_REG(op->rc))) return op->pc;
    alignas(Value) unsigned char raw[sizeof(Value)];
    std::memcpy(raw, &op->w0, sizeof op->w0);
    std::memcpy(raw + sizeof op->w0, &op->w1, sizeof op->w1);
    const Value& name = *std::launder(reinterpret_cast<const Value*>(raw));
    const Member* found = obj.as_instance().field_hinted(name.text_cell());
    if (!found || !found->is_public || !found->value.is_script_function()) return op->pc;
    QX_REG(op->ra).assign_from(obj);
    if (!named) QX_REG(op->rb).assign_from(name);
    QX_REG(op->rc) = Value::bound_method(std::string(name.as_string()), obj, 1, 0);
  }
  const Value& key = QX_REG(op->rb);
  const Member* m = obj.as_instance().field_hinted(key.text_cell());
  if (!m || !m->is_public || !m->value.is_script_function() ||
      !members_inline::is_same_instance_method(QX_REG(op->rc), obj, key.as_string()))
    return op->pc;
  QX_ORIGIN(op->oa) = op->origin;
  QX_ORIGIN(op->ob) = op->origin_b;
  QX_ORIGIN(op->oc) = op->origin_c;
  method_field = m;
  const_cast<FusedOp*>(op)->count = const_cast<Member*>(m);
  QX_NEXT();
}
k_method_call:
  // A budgeted run counts every call, which only frames do.
  if constexpr (kBudgeted) return op->pc;
  {
    const Chunk& chunk = *static_cast<const Chunk*>(op->count);
    if (!Vm::Interp::frameless_method_call(*reinterpret_cast<Vm*>(op->w0), chunk,
                                           *reinterpret_cast<CallFrame*>(op->w1), chunk.code[op->pc], op->pc,
                                           (op->flags & kFusedAfterRead) ? method_field : nullptr,
                                           *reinterpret_cast<FramelessSite*>(op->origin_b)))
      return op->pc;
  }
  QX_NEXT();
k_binary: {
  const Value& a = QX_REG(op->rb);
  const Value& b = QX_REG(op->rc);
  if (a.is_int() && b.is_int()) {
    ix = a.as_int();
    iy = b.as_int();
    id = &QX_REG(op->ra);
    goto* kInt[kIntOpOf[op->tok]];
  }
  if (!a.is_number() || !b.is_number()) return op->bpc;
  // At least one Float: the number operators work on doubles. Modulo (a
  // library call) and the operators without a number case are left to the
  // main loop.
  const double x = a.is_int() ? static_cast<double>(a.as_int()) : a.as_float();
  const double y = b.is_int() ? static_cast<double>(b.as_int()) : b.as_float();
  const bool both_float = a.is_float() && b.is_float();
  Value& d = QX_REG(op->ra);
  if (!float_binary(op->tok, x, y, both_float, d)) return op->bpc;
  goto k_binary_done;
}
k_binary_stop:
  return op->bpc;
k_binary_done:
  QX_ORIGIN(op->oa) = op->origin;
  if (op->flags & kFusedStore) set_copy(QX_LOCAL(op->ls), QX_REG(op->ra));
  if ((op->flags & kFusedBranch) && !QX_REG(op->ra).as_bool()) QX_BRANCH(op->target);
  QX_NEXT();
#define QX_INT_DONE() goto k_binary_done
#define QX_INT_SET_INT set_int
#define QX_INT_SET_FLOAT set_float
#define QX_INT_SET_BOOL set_bool
#define QX_INT_NO_RESULT k_binary_stop
#include "vm/int_cases.inc"
#undef QX_INT_SET_INT
#undef QX_INT_SET_FLOAT
#undef QX_INT_SET_BOOL
#undef QX_INT_NO_RESULT
#undef QX_INT_DONE

  // The operators with handlers of their own, on Int operands; anything else
  // goes to the general Binary above, which finds the same operands. EXPR_K
  // is the result for a constant right operand.
// W: whether the form stores origin words.
#define QX_FORM(label, W, LOAD, OPERANDS, CHECK, EXPR, SET, STORE) \
  label : {                                                        \
    LOAD;                                                          \
    const Value& a = QX_REG(op->rb);                               \
    OPERANDS;                                                      \
    CHECK;                                                         \
    const auto r = EXPR;                                           \
    SET(QX_REG(op->ra), r);                                        \
    if (W) QX_ORIGIN(op->oa) = op->origin;                         \
    STORE;                                                         \
    QX_NEXT();                                                     \
  }
  // The work of a fused LoadVar and LoadConst, in their order.
#define QX_LOAD_NONE(W) (void)0
#define QX_LOAD_VAR(W)                              \
  set_copy(QX_REG(op->rb), QX_LOCAL(op->lv));       \
  if (W) QX_ORIGIN(op->ob) = op->origin_b
#define QX_LOAD_CONST(W)                            \
  set_words(QX_REG(op->rc), op->w0, op->w1);        \
  if (W) QX_ORIGIN(op->oc) = op->origin_c
#define QX_OPERANDS_REG                             \
  const Value& b = QX_REG(op->rc);                  \
  if (!a.is_int() || !b.is_int()) goto k_binary;    \
  const int64_t x = a.as_int();                     \
  const int64_t y = b.as_int()
#define QX_OPERANDS_CONST                           \
  if (!a.is_int()) goto k_binary;                   \
  const int64_t x = a.as_int();                     \
  const int64_t y = static_cast<int64_t>(op->w1)
#define QX_OWN_FORMS(name, q, W, SET, EXPR, CHECK, EXPR_K, SUFFIX)                                           \
  QX_FORM(name##_rr##q, W, QX_LOAD_NONE(W), QX_OPERANDS_REG, CHECK, EXPR, SET, (void)0)                      \
  QX_FORM(name##_rk##q, W, QX_LOAD_CONST(W), QX_OPERANDS_CONST, (void)0, EXPR_K, SET, (void)0)               \
  QX_FORM(name##_rrs##q, W, QX_LOAD_NONE(W), QX_OPERANDS_REG, CHECK, EXPR, SET, SUFFIX)                      \
  QX_FORM(name##_rks##q, W, QX_LOAD_CONST(W), QX_OPERANDS_CONST, (void)0, EXPR_K, SET, SUFFIX)               \
  QX_FORM(name##_vr##q, W, QX_LOAD_VAR(W), QX_OPERANDS_REG, CHECK, EXPR, SET, (void)0)                       \
  QX_FORM(name##_vk##q, W, QX_LOAD_VAR(W); QX_LOAD_CONST(W), QX_OPERANDS_CONST, (void)0, EXPR_K, SET, (void)0) \
  QX_FORM(name##_vrs##q, W, QX_LOAD_VAR(W), QX_OPERANDS_REG, CHECK, EXPR, SET, SUFFIX)                       \
  QX_FORM(name##_vks##q, W, QX_LOAD_VAR(W); QX_LOAD_CONST(W), QX_OPERANDS_CONST, (void)0, EXPR_K, SET, SUFFIX)
#define QX_OWN_SUFFIX(name, SET, EXPR, CHECK, EXPR_K, SUFFIX)  \
  QX_OWN_FORMS(name, , 1, SET, EXPR, CHECK, EXPR_K, SUFFIX)    \
  QX_OWN_FORMS(name, _q, 0, SET, EXPR, CHECK, EXPR_K, SUFFIX)
  // An operator's suffix is the assignment of its result; a comparison's the
  // JumpIfFalse on it.
#define QX_OWN(name, SET, EXPR, CHECK, EXPR_K) \
  QX_OWN_SUFFIX(name, SET, EXPR, CHECK, EXPR_K, SET(QX_LOCAL(op->ls), r))
#define QX_OWN_COMPARISON(name, EXPR) \
  QX_OWN_SUFFIX(name, set_bool, EXPR, (void)0, EXPR, if (!r) QX_BRANCH(op->target))

#define QX_NO_CHECK (void)0
#define QX_CMP(op) static_cast<double>(x) op static_cast<double>(y)
  QX_OWN(own_plus, set_int, wrap_add(x, y), QX_NO_CHECK, wrap_add(x, y))
  QX_OWN(own_minus, set_int, wrap_sub(x, y), QX_NO_CHECK, wrap_sub(x, y))
  QX_OWN(own_mul, set_int, wrap_mul(x, y), QX_NO_CHECK, wrap_mul(x, y))
  // A zero divisor stops at the Binary; the smallest Int by -1 has no Int
  // quotient, and its remainder is 0. A constant divisor is neither.
  QX_OWN(own_mod, set_int, (y == -1 ? int64_t{0} : x % y), if (y == 0) return op->bpc, x % y)
  // Ints compare as doubles, like every numeric comparison.
  QX_OWN_COMPARISON(own_lt, QX_CMP(<))
  QX_OWN_COMPARISON(own_le, QX_CMP(<=))
  QX_OWN_COMPARISON(own_gt, QX_CMP(>))
  QX_OWN_COMPARISON(own_ge, QX_CMP(>=))
  QX_OWN_COMPARISON(own_eq, QX_CMP(==))
  QX_OWN_COMPARISON(own_ne, QX_CMP(!=))
  QX_OWN_COMPARISON(own_seq, x == y)
  QX_OWN_COMPARISON(own_sne, x != y)
#undef QX_CMP
#undef QX_NO_CHECK
#undef QX_OWN
#undef QX_OWN_COMPARISON
#undef QX_OWN_SUFFIX
#undef QX_OWN_FORMS
#undef QX_OPERANDS_CONST
#undef QX_OPERANDS_REG
#undef QX_LOAD_CONST
#undef QX_LOAD_VAR
#undef QX_LOAD_NONE
#undef QX_FORM
#undef QX_BRANCH
#undef QX_HANDLER
#undef QX_NEXT
#undef QX_LOCAL
#undef QX_ORIGIN
#undef QX_REG
}

template uint64_t run_fused<false>(Vm&, FusedLoop&, CallFrame&);
template uint64_t run_fused<true>(Vm&, FusedLoop&, CallFrame&);

}  // namespace qx
