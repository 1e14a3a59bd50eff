// Translation of function bodies that compute with numbers alone into the
// frameless steps of NumberCode (number_code.h); the steps run in
// interpreter.cpp (Vm::Interp::run_number).
#include "vm/number_code.h"

#include <algorithm>
#include <cstring>

#include "bytecode/verify.h"
#include "vm/interp.h"
#include "vm/vm.h"

namespace qx {

namespace {

using Op = NumberCode::Op;
using Step = NumberCode::Step;

constexpr int32_t kNone = -1;
// Slot numbers while translating, made final at the end: variables from 0,
// constants, registers that start each call Empty, and registers that are
// always written before they are read.
constexpr int32_t kConstBase = 0x1000;
constexpr int32_t kEmptyBase = 0x2000;
constexpr int32_t kLocalBase = 0x3000;
// How deep the translations of other functions called from one body go.
constexpr int kMaxLinkDepth = 4;

// The registers an instruction reads, of the instructions translated.
template <class F>
void for_each_read(const Chunk& chunk, const Instr& in, F&& f) {
  switch (in.op) {
    case Opcode::Move:
    case Opcode::Not:
    case Opcode::StoreVar: f(in.b); break;
    case Opcode::Binary: f(in.b); f(in.c); break;
    case Opcode::JumpIfFalse:
    case Opcode::JumpIfTrue:
    case Opcode::Return: f(in.a); break;
    case Opcode::Call:
      for (uint32_t i = 0; i < in.b; ++i) f(chunk.lists[in.a + i]);
      f(in.d);
      break;
    case Opcode::GetMember: f(in.b); f(in.c); break;
    case Opcode::SetMember: f(in.a); f(in.b); f(in.c); break;
    default: break;
  }
}

class Translator {
 public:
  // The translations under way, innermost first: a call of one of them
  // links to it, so functions that call each other stay frameless.
  struct Chain {
    const FunctionEntry* entry;
    const NumberCode* code;
    const Chain* up;
  };
  Translator(Vm& vm, const FunctionEntry& entry, NumberCode& out, int depth, const Chain* up = nullptr)
      : vm_(vm), entry_(entry), chunk_(*entry.chunk), out_(out), depth_(depth), chain_{&entry, &out, up} {}

  bool run();

 private:
  // Kept in a slot; read where it lies (a constant, a variable never
  // assigned); a global named only as a callee; `this` named only as the
  // object of member reads and writes; a String constant named only as
  // their key.
  enum class Use : uint8_t { Kept, Alias, Callee, This, Key };
  struct Reg {
    int32_t writer = kNone;  // the one instruction writing it; -2 for more than one
    Use use = Use::Kept;
    int32_t slot = kNone;   // Kept: its slot; Alias: the slot it reads; Key: the key
    int32_t link = kNone;   // Callee: the link of the global it names
    bool local = false;     // every read follows the one write in a straight run
    uint32_t reads = 0;
  };

  bool plan();
  bool emit(size_t pc);
  bool fuse_update(const Step& set, const Instr& in);
  void load(uint32_t r, int32_t slot);
  int32_t kept_slot(uint32_t r);
  int32_t operand(uint32_t r);
  int32_t constant_slot(const Value& v);
  int32_t link_of(uint32_t sym);
  void stop() { out_.steps.push_back(Step{}); }

  Vm& vm_;
  const FunctionEntry& entry_;
  const Chunk& chunk_;
  NumberCode& out_;
  int depth_;
  std::vector<int32_t> var_of_;   // per symbol: its variable slot, or kNone for a global
  std::vector<uint8_t> stored_;   // per symbol: some StoreVar writes it
  std::vector<uint8_t> target_;   // per position: a jump lands there
  std::vector<Reg> regs_;
  std::vector<Value> constants_;
  uint32_t this_sym_ = UINT32_MAX;
  int32_t nvars_ = 0;
  int32_t nempty_ = 0;
  int32_t nlocal_ = 0;
  std::vector<std::pair<size_t, uint32_t>> jumps_;  // step, target position
  bool fused_jump_ = false;  // the last instruction emitted took the jump after it
  Chain chain_;
};

bool Translator::plan() {
  const size_t nsym = chunk_.symbols.size();
  const size_t n = chunk_.code.size();
  if (entry_.params.size() > NumberCode::kMaxParams || chunk_.register_count > 4096) return false;
  var_of_.assign(nsym, kNone);
  int32_t nvars = 0;
  for (const Param& p : entry_.params) {
    if (p.symbol >= nsym) return false;
    if (var_of_[p.symbol] == kNone) var_of_[p.symbol] = nvars++;
  }
  // The parameters' slots come first; every call writes all of them.
  out_.first_initial = static_cast<uint32_t>(nvars);
  if (const std::optional<uint32_t> t = chunk_.symbols.this_symbol()) this_sym_ = *t;
  for (uint32_t sym = 0; sym < nsym; ++sym)
    if (var_of_[sym] == kNone && sym != this_sym_ && chunk_.is_declared(sym)) var_of_[sym] = nvars++;
  if (static_cast<uint32_t>(nvars) > NumberCode::kMaxSlots) return false;
  nvars_ = nvars;
  for (const Param& p : entry_.params) out_.param_slots.push_back(static_cast<uint16_t>(var_of_[p.symbol]));

  stored_.assign(nsym, 0);
  target_.assign(n + 1, 0);
  regs_.assign(chunk_.register_count, Reg{});
  for (size_t pc = 0; pc < n; ++pc) {
    const Instr& in = chunk_.code[pc];
    switch (in.op) {
      case Opcode::StoreVar: stored_[in.a] = 1; break;
      case Opcode::Jump: target_[in.a] = 1; break;
      case Opcode::JumpIfFalse:
      case Opcode::JumpIfTrue: target_[in.b] = 1; break;
      default: break;
    }
    uint32_t written = UINT32_MAX;
    switch (in.op) {
      case Opcode::LoadConst:
      case Opcode::LoadVar:
      case Opcode::Move:
      case Opcode::Binary:
      case Opcode::Not:
      case Opcode::GetMember: written = in.a; break;
      case Opcode::Call: written = in.c; break;
      default: break;
    }
    if (written != UINT32_MAX) {
      Reg& r = regs_[written];
      r.writer = r.writer == kNone ? static_cast<int32_t>(pc) : -2;
    }
  }
  // A register that every reader finds in the same straight run of code
  // after its one writer (no jump lands between) needs no Empty at the start
  // of a call; when it holds a constant or a variable that is never
  // assigned, its readers read that where it lies, and a global named only
  // as the callee of calls is looked up by the calls.
  // The jump targets up to each position, so that "no jump lands between"
  // is one subtraction.
  std::vector<uint32_t> targets_upto(n + 1, 0);
  for (size_t pc = 0; pc <= n; ++pc) targets_upto[pc] = (pc ? targets_upto[pc - 1] : 0) + target_[pc];
  struct Reads {
    bool local = true;
    bool callee_only = true;
    bool object_only = true;
    bool key_only = true;
  };
  std::vector<Reads> reads(chunk_.register_count);
  for (size_t pc = 0; pc < n; ++pc) {
    const Instr& in = chunk_.code[pc];
    // Which operands of a member read or write name the register.
    const bool member = in.op == Opcode::GetMember || in.op == Opcode::SetMember;
    const uint32_t object = in.op == Opcode::GetMember ? in.b : in.a;
    const uint32_t key = in.op == Opcode::GetMember ? in.c : in.b;
    for_each_read(chunk_, in, [&](uint32_t r) {
      Reg& reg = regs_[r];
      if (reg.writer < 0) return;
      const auto w = static_cast<size_t>(reg.writer);
      Reads& f = reads[r];
      ++reg.reads;
      const bool as_value = in.op == Opcode::SetMember && in.c == r;
      if (!member || object != r || key == r || as_value) f.object_only = false;
      if (!member || key != r || object == r || as_value) f.key_only = false;
      if (pc <= w || targets_upto[pc] != targets_upto[w]) f.local = false;
      // Only the callee operand: an argument list can name it too.
      if (in.op != Opcode::Call || in.d != r) {
        f.callee_only = false;
      } else {
        for (uint32_t i = 0; i < in.b; ++i)
          if (chunk_.lists[in.a + i] == r) f.callee_only = false;
      }
    });
  }
  for (uint32_t r = 0; r < chunk_.register_count; ++r) {
    Reg& reg = regs_[r];
    if (reg.writer < 0) continue;
    const auto w = static_cast<size_t>(reg.writer);
    const bool local = reads[r].local;
    const bool callee_only = reads[r].callee_only;
    const bool object_only = reads[r].object_only;
    const bool key_only = reads[r].key_only;
    reg.local = local;
    if (!local) continue;
    const Instr& in = chunk_.code[w];
    if (in.op == Opcode::LoadConst && scalar(chunk_.constants[in.b])) {
      reg.use = Use::Alias;
    } else if (in.op == Opcode::LoadConst && chunk_.constants[in.b].is_string()) {
      if (key_only) reg.use = Use::Key;
    } else if (in.op == Opcode::LoadVar && in.b == this_sym_) {
      if (object_only) reg.use = Use::This;
    } else if (in.op == Opcode::LoadVar) {
      if (var_of_[in.b] == kNone) {
        if (callee_only) reg.use = Use::Callee;
      } else if (!stored_[in.b]) {
        reg.use = Use::Alias;
      }
    }
  }
  return true;
}

int32_t Translator::kept_slot(uint32_t r) {
  Reg& reg = regs_[r];
  if (reg.slot == kNone) reg.slot = reg.local ? kLocalBase + nlocal_++ : kEmptyBase + nempty_++;
  return reg.slot;
}

int32_t Translator::operand(uint32_t r) {
  if (r >= regs_.size()) return kNone;
  const Reg& reg = regs_[r];
  if (reg.use == Use::Callee || reg.use == Use::This || reg.use == Use::Key) return kNone;
  if (reg.slot == kNone && reg.use == Use::Kept) return kept_slot(r);
  return reg.slot;
}

int32_t Translator::constant_slot(const Value& v) {
  for (size_t i = 0; i < constants_.size(); ++i)
    if (std::memcmp(static_cast<const void*>(&constants_[i]), static_cast<const void*>(&v), sizeof(Value)) == 0)
      return kConstBase + static_cast<int32_t>(i);
  constants_.push_back(v);
  return kConstBase + static_cast<int32_t>(constants_.size() - 1);
}

// The link of a call of global `sym`: the function the global holds now,
// when it is a script function of a program with a number translation.
int32_t Translator::link_of(uint32_t sym) {
  const uint32_t id = vm_.globals.intern(chunk_.symbols.name(sym));
  const GlobalTable::Slot& s = vm_.globals.slot(id);
  if (!s.present || !s.program || !s.value.is(Kind::FunctionRef)) return kNone;
  const uint64_t index = s.value.as_function_ref();
  if (index >= s.program->functions.size()) return kNone;
  const FunctionEntry& callee = s.program->functions[index];
  for (size_t i = 0; i < out_.links.size(); ++i)
    if (out_.links[i].global == id) return static_cast<int32_t>(i);
  NumberCode::Link link;
  link.global = id;
  link.program = s.program;
  link.index = static_cast<uint32_t>(index);
  for (const Chain* c = &chain_; c && !link.code; c = c->up)
    if (c->entry == &callee) link.code = c->code;
  if (!link.code) {
    if (depth_ >= kMaxLinkDepth || !callee.chunk) return kNone;
    Rc<NumberCode> other = make_rc<NumberCode>();
    // A function called by name has no `this`.
    if (!Translator(vm_, callee, *other, depth_ + 1, &chain_).run() || other->uses_this) return kNone;
    link.code = other.get();
    link.held = std::move(other);
  }
  out_.links.push_back(std::move(link));
  return static_cast<int32_t>(out_.links.size() - 1);
}

// `this.k = this.k op b`: the field's read, the Binary and the write `set`
// of the same key become one step when the read's register has no other
// reader. Both registers are read only in the straight run after their
// writes, so no jump lands between the three.
bool Translator::fuse_update(const Step& set, const Instr& in) {
  const size_t n = out_.steps.size();
  if (n < 2) return false;
  const Step& get = out_.steps[n - 2];
  const Step& bin = out_.steps[n - 1];
  if (get.op != Op::GetField || bin.op != Op::Binary || get.x != set.x || bin.a != get.dst ||
      bin.b == get.dst || set.a != bin.dst)
    return false;
  const Reg& value = regs_[in.c];
  if (!value.local) return false;
  for (const Reg& r : regs_)
    if (r.slot == get.dst && r.use == Use::Kept && (!r.local || r.reads != 1)) return false;
  Step fused = bin;
  fused.op = Op::UpdateField;
  fused.x = set.x;
  out_.steps.pop_back();
  out_.steps.back() = fused;
  return true;
}

// Register `r` given the value of `slot`: read where it lies, or copied.
void Translator::load(uint32_t r, int32_t slot) {
  Reg& reg = regs_[r];
  if (reg.use == Use::Alias) {
    reg.slot = slot;
    return;
  }
  Step s;
  s.op = Op::Copy;
  s.dst = static_cast<uint16_t>(kept_slot(r));
  s.a = static_cast<uint16_t>(slot);
  out_.steps.push_back(s);
}

// The steps of instruction `pc`; false when it makes the whole body untranslatable.
bool Translator::emit(size_t pc) {
  const Instr& in = chunk_.code[pc];
  const size_t n = chunk_.code.size();
  Step s;
  switch (in.op) {
    case Opcode::LoadConst: {
      const Value& k = chunk_.constants[in.b];
      if (regs_[in.a].use == Use::Key) {
        // One key per text: a call looks each field up once.
        size_t i = 0;
        while (i < out_.keys.size() && out_.keys[i].as_string() != k.as_string()) ++i;
        if (i == out_.keys.size()) {
          if (i == NumberCode::kMaxFieldWrites) {
            stop();
            return true;
          }
          out_.keys.push_back(k);
        }
        regs_[in.a].slot = static_cast<int32_t>(i);
        return true;
      }
      if (!scalar(k)) {
        stop();
        return true;
      }
      load(in.a, constant_slot(k));
      return true;
    }
    case Opcode::LoadVar: {
      Reg& reg = regs_[in.a];
      if (in.b == this_sym_) {
        if (reg.use != Use::This) {
          stop();
          return true;
        }
        out_.uses_this = true;
        return true;
      }
      const int32_t var = var_of_[in.b];
      if (var != kNone) {
        load(in.a, var);
        return true;
      }
      if (reg.use == Use::Callee) {
        reg.link = link_of(in.b);
        return true;
      }
      s.op = Op::Global;
      s.dst = static_cast<uint16_t>(kept_slot(in.a));
      s.x = vm_.globals.intern(chunk_.symbols.name(in.b));
      break;
    }
    case Opcode::Move:
    case Opcode::Not: {
      const int32_t a = operand(in.b);
      if (a == kNone) return false;
      s.op = in.op == Opcode::Move ? Op::Copy : Op::Not;
      s.dst = static_cast<uint16_t>(kept_slot(in.a));
      s.a = static_cast<uint16_t>(a);
      break;
    }
    case Opcode::StoreVar: {
      const int32_t var = var_of_[in.a];
      const int32_t a = operand(in.b);
      if (a == kNone) return false;
      // A store to a global is seen outside the call.
      if (var == kNone) {
        stop();
        return true;
      }
      s.op = Op::Copy;
      s.dst = static_cast<uint16_t>(var);
      s.a = static_cast<uint16_t>(a);
      break;
    }
    case Opcode::Binary: {
      const int32_t a = operand(in.b);
      const int32_t b = operand(in.c);
      if (a == kNone || b == kNone) return false;
      s.op = Op::Binary;
      s.tok = in.x;
      s.int_op = kIntOpOf[in.x];
      s.dst = static_cast<uint16_t>(kept_slot(in.a));
      s.a = static_cast<uint16_t>(a);
      s.b = static_cast<uint16_t>(b);
      // A comparison that a conditional jump on its result follows, with no
      // jump landing between: one step.
      if (s.int_op >= kIntLt && s.int_op <= kIntSne && pc + 1 < n && !target_[pc + 1]) {
        const Instr& j = chunk_.code[pc + 1];
        if ((j.op == Opcode::JumpIfFalse || j.op == Opcode::JumpIfTrue) && j.a == in.a && j.b > pc + 1 && j.b <= n) {
          s.op = static_cast<Op>(static_cast<uint8_t>(Op::LessJump) + (s.int_op - kIntLt));
          s.y = j.op == Opcode::JumpIfTrue ? 1 : 0;
          jumps_.emplace_back(out_.steps.size(), j.b);
          fused_jump_ = true;
        }
      }
      break;
    }
    case Opcode::Jump:
    case Opcode::JumpIfFalse:
    case Opcode::JumpIfTrue: {
      const uint32_t to = in.op == Opcode::Jump ? in.a : in.b;
      // Forward only: a loop here could run without end outside the machine's frames.
      if (to <= pc || to > n) {
        stop();
        return true;
      }
      if (in.op != Opcode::Jump) {
        const int32_t a = operand(in.a);
        if (a == kNone) return false;
        s.a = static_cast<uint16_t>(a);
        s.op = in.op == Opcode::JumpIfFalse ? Op::JumpIfFalse : Op::JumpIfTrue;
      } else {
        s.op = Op::Jump;
      }
      jumps_.emplace_back(out_.steps.size(), to);
      break;
    }
    case Opcode::Return: {
      const int32_t a = operand(in.a);
      if (a == kNone) return false;
      s.op = Op::Return;
      s.a = static_cast<uint16_t>(a);
      s.x = static_cast<uint32_t>(pc);
      break;
    }
    case Opcode::Call: {
      const Reg& callee = regs_[in.d];
      if (callee.use != Use::Callee || callee.link == kNone || in.b > UINT16_MAX) {
        stop();
        return true;
      }
      s.op = Op::Call;
      s.x = static_cast<uint32_t>(callee.link);
      s.y = static_cast<uint32_t>(out_.args.size());
      s.count = static_cast<uint16_t>(in.b);
      for (uint32_t i = 0; i < in.b; ++i) {
        const int32_t a = operand(chunk_.lists[in.a + i]);
        if (a == kNone) return false;
        out_.args.push_back(static_cast<uint16_t>(a));
      }
      s.dst = static_cast<uint16_t>(kept_slot(in.c));
      break;
    }
    case Opcode::GetMember:
    case Opcode::SetMember: {
      const bool get = in.op == Opcode::GetMember;
      const Reg& object = regs_[get ? in.b : in.a];
      const Reg& key = regs_[get ? in.c : in.b];
      if (object.use != Use::This || key.use != Use::Key) {
        stop();
        return true;
      }
      s.x = static_cast<uint32_t>(key.slot);
      if (get) {
        s.op = Op::GetField;
        s.dst = static_cast<uint16_t>(kept_slot(in.a));
      } else {
        const int32_t a = operand(in.c);
        if (a == kNone) return false;
        s.op = Op::SetField;
        s.a = static_cast<uint16_t>(a);
        if (fuse_update(s, in)) return true;
      }
      break;
    }
    // A value dropped: nothing to do for a number.
    case Opcode::Discard:
      return true;
    default:
      stop();
      return true;
  }
  out_.steps.push_back(s);
  return true;
}

bool Translator::run() {
  if (!code_is_well_formed(chunk_) || !plan()) return false;
  const size_t n = chunk_.code.size();
  std::vector<uint32_t> step_of(n + 1, 0);
  for (size_t pc = 0; pc < n; ++pc) {
    step_of[pc] = static_cast<uint32_t>(out_.steps.size());
    if (!emit(pc)) return false;
    if (fused_jump_) {
      fused_jump_ = false;
      step_of[++pc] = static_cast<uint32_t>(out_.steps.size());
    }
    if (out_.steps.size() > 4096) return false;
  }
  // Running off the end of the code is not translated.
  step_of[n] = static_cast<uint32_t>(out_.steps.size());
  stop();
  for (const auto& [step, to] : jumps_) out_.steps[step].x = step_of[to];

  const size_t nconst = constants_.size();
  const size_t nslots = static_cast<size_t>(nvars_) + nconst + static_cast<size_t>(nempty_ + nlocal_);
  if (nslots > NumberCode::kMaxSlots) return false;
  auto final_slot = [&](uint16_t& slot) {
    const int32_t s = slot;
    if (s >= kLocalBase) slot = static_cast<uint16_t>(nvars_ + nconst + nempty_ + (s - kLocalBase));
    else if (s >= kEmptyBase) slot = static_cast<uint16_t>(nvars_ + nconst + (s - kEmptyBase));
    else if (s >= kConstBase) slot = static_cast<uint16_t>(nvars_ + (s - kConstBase));
  };
  for (Step& s : out_.steps) {
    final_slot(s.dst);
    final_slot(s.a);
    final_slot(s.b);
    // After the fusions, which look for Binary.
    if (s.op == Op::Binary) {
      if (s.int_op == kIntPlus) s.op = Op::Add;
      else if (s.int_op == kIntMinus) s.op = Op::Subtract;
      else if (s.int_op == kIntMul) s.op = Op::Multiply;
    }
  }
  for (uint16_t& a : out_.args) final_slot(a);
  // Every call starts its slots as these: variables and the registers that
  // may be read unwritten Empty, the constants.
  out_.initial.assign(static_cast<size_t>(nvars_), Value());
  out_.initial.insert(out_.initial.end(), constants_.begin(), constants_.end());
  out_.initial.resize(out_.initial.size() + static_cast<size_t>(nempty_));
  out_.nslots = static_cast<uint32_t>(nslots);
  out_.nparams = static_cast<uint32_t>(out_.param_slots.size());
  out_.initial_count = static_cast<uint32_t>(out_.initial.size()) - out_.first_initial;
  out_.initial_from = out_.initial.data() + out_.first_initial;
  out_.translated_from(chunk_);
  // Worth trying only when some path through the steps returns: jumps go
  // forward, so one pass in order finds every step a call can reach.
  std::vector<uint8_t> reached(out_.steps.size(), 0);
  reached[0] = 1;
  for (size_t i = 0; i < out_.steps.size(); ++i) {
    if (!reached[i]) continue;
    const Step& s = out_.steps[i];
    if (s.op == Op::Return) {
      out_.usable = true;
      break;
    }
    if (s.op == Op::Stop) continue;
    if (s.op == Op::Jump || s.op == Op::JumpIfFalse || s.op == Op::JumpIfTrue ||
        (s.op >= Op::LessJump && s.op <= Op::StrictNotEqualJump))
      reached[s.x] = 1;
    if (s.op != Op::Jump) reached[i + 1] = 1;
  }
  return true;
}

}  // namespace

bool number_links_current(const NumberCode& code) {
  for (const NumberCode::Link& l : code.links) {
    const NumberCode* held = l.held.get();
    if (!held) continue;  // a call of itself or of a caller, checked on the way here
    if (l.index >= l.program->functions.size()) return false;
    const Chunk* chunk = l.program->functions[l.index].chunk.get();
    if (!chunk || !held->current(*chunk) || !number_links_current(*held)) return false;
  }
  return true;
}

bool number_links_hold(const Vm& vm, const NumberCode& code) {
  for (const NumberCode::Link& l : code.links) {
    if (l.global >= vm.globals.slot_count()) return false;
    const GlobalTable::Slot& g = vm.globals.slot(l.global);
    if (!g.present || g.program.get() != l.program.get() || !g.value.is(Kind::FunctionRef) ||
        g.value.as_function_ref() != l.index)
      return false;
    // A call of itself or of a caller: its links are being checked already.
    if (l.held && !number_links_hold(vm, *l.held)) return false;
  }
  return true;
}

NumberCode& number_code_for(Vm& vm, Rc<RcObject>& slot, const FunctionEntry& entry) {
  const Chunk& chunk = *entry.chunk;
  auto* code = static_cast<NumberCode*>(slot.get());
  if (code && code->current(chunk)) return *code;
  Rc<NumberCode> fresh = make_rc<NumberCode>();
  // One that failed part way is replaced by an empty one: not usable.
  if (!Translator(vm, entry, *fresh, 0).run()) fresh = make_rc<NumberCode>();
  fresh->translated_from(chunk);
  code = fresh.get();
  slot = Rc<RcObject>(code);
  return *code;
}

}  // namespace qx
