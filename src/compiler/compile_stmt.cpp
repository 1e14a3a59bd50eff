// Compiling statements, blocks, loops, `try`, `break` and `continue`.
#include <string>
#include <vector>

#include "compiler/compiler_internal.h"

namespace qx {

namespace {

const Expr* ptr(const ExprPtr& p) { return p.get(); }

// Whether running the code may run script code or a library call: a call,
// `new`, a template string (its tags run as scripts), a class (its field
// values). Deeper trees than the bound are taken to.
constexpr int kScanDepth = 64;
bool may_run_script(const StmtList& stmts, int depth);

bool may_run_script(const Expr* e, int depth) {
  if (!e) return false;
  if (depth > kScanDepth) return true;
  ++depth;
  auto any = [&](const ExprList& list) {
    for (const Expr& x : list)
      if (may_run_script(&x, depth)) return true;
    return false;
  };
  switch (e->kind()) {
    case ExprKind::Call:
    case ExprKind::New:
    case ExprKind::TemplateString:
      return true;
    case ExprKind::ExpressionList: return any(e->as<ExpressionListExpr>().items);
    case ExprKind::Array: return any(e->as<ArrayExpr>().items);
    case ExprKind::Property: return any(e->as<PropertyExpr>().path);
    case ExprKind::Binary: {
      const auto& b = e->as<BinaryExpr>();
      return may_run_script(ptr(b.left), depth) || may_run_script(ptr(b.right), depth);
    }
    case ExprKind::Not: return may_run_script(ptr(e->as<NotExpr>().operand), depth);
    case ExprKind::BitNot: return may_run_script(ptr(e->as<BitNotExpr>().operand), depth);
    case ExprKind::Assign: {
      const auto& a = e->as<AssignExpr>();
      return may_run_script(ptr(a.target), depth) || may_run_script(ptr(a.value), depth);
    }
    case ExprKind::Object:
      for (const ObjectEntry& entry : e->as<ObjectExpr>().entries)
        if (may_run_script(ptr(entry.value), depth)) return true;
      return false;
    case ExprKind::Statement: return may_run_script(e->as<StatementExpr>().stmts, depth);
    case ExprKind::PostfixIncrement: return may_run_script(ptr(e->as<PostfixIncrementExpr>().target), depth);
    case ExprKind::PostfixDecrement: return may_run_script(ptr(e->as<PostfixDecrementExpr>().target), depth);
    case ExprKind::PrefixIncrement: return may_run_script(ptr(e->as<PrefixIncrementExpr>().target), depth);
    case ExprKind::PrefixDecrement: return may_run_script(ptr(e->as<PrefixDecrementExpr>().target), depth);
    case ExprKind::Match: {
      const auto& m = e->as<MatchExpr>();
      if (may_run_script(ptr(m.subject), depth)) return true;
      for (const MatchArm& arm : m.arms)
        if (may_run_script(ptr(arm.pattern), depth) || may_run_script(ptr(arm.result), depth)) return true;
      return false;
    }
    default:
      if (is_compound_assign(e->kind())) {
        const CompoundAssignView c = e->compound_assign();
        return may_run_script(&c.target, depth) || may_run_script(&c.value, depth);
      }
      // Literals, names, destructuring patterns, regular expressions, and
      // function values, whose bodies do not run here.
      return false;
  }
}

bool may_run_script(const Stmt& s, int depth) {
  if (depth > kScanDepth) return true;
  ++depth;
  switch (s.kind()) {
    case StmtKind::Expr: return may_run_script(ptr(s.as<ExprStmt>().value), depth);
    case StmtKind::Let: return may_run_script(ptr(s.as<LetStmt>().value), depth);
    case StmtKind::Use: return may_run_script(ptr(s.as<UseStmt>().module), depth);
    case StmtKind::Assign: {
      const auto& a = s.as<AssignStmt>();
      return may_run_script(ptr(a.target), depth) || may_run_script(ptr(a.value), depth);
    }
    case StmtKind::Print: return may_run_script(ptr(s.as<PrintStmt>().value), depth);
    case StmtKind::Println: return may_run_script(ptr(s.as<PrintlnStmt>().value), depth);
    case StmtKind::Throw: return may_run_script(ptr(s.as<ThrowStmt>().value), depth);
    case StmtKind::Return: return may_run_script(ptr(s.as<ReturnStmt>().value), depth);
    case StmtKind::If: {
      const auto& i = s.as<IfStmt>();
      return may_run_script(ptr(i.condition), depth) || may_run_script(i.then_body, depth) ||
             (i.else_body && may_run_script(*i.else_body, depth));
    }
    case StmtKind::Try: {
      const auto& t = s.as<TryStmt>();
      return may_run_script(t.body, depth) || may_run_script(t.catch_body, depth);
    }
    case StmtKind::For: {
      const auto& f = s.as<ForStmt>();
      return may_run_script(ptr(f.iterable), depth) || may_run_script(ptr(f.step), depth) ||
             may_run_script(f.body, depth);
    }
    case StmtKind::ForCount: {
      const auto& f = s.as<ForCountStmt>();
      return may_run_script(ptr(f.count), depth) || may_run_script(ptr(f.step), depth) ||
             may_run_script(f.body, depth);
    }
    case StmtKind::ForRange: {
      const auto& f = s.as<ForRangeStmt>();
      return may_run_script(ptr(f.start), depth) || may_run_script(ptr(f.end), depth) ||
             may_run_script(ptr(f.step), depth) || may_run_script(f.body, depth);
    }
    case StmtKind::ForDestructure: {
      const auto& f = s.as<ForDestructureStmt>();
      return may_run_script(ptr(f.iterable), depth) || may_run_script(f.body, depth);
    }
    case StmtKind::While: {
      const auto& w = s.as<WhileStmt>();
      return may_run_script(ptr(w.condition), depth) || may_run_script(w.body, depth);
    }
    case StmtKind::Loop: return may_run_script(s.as<LoopStmt>().body, depth);
    case StmtKind::Class: return true;
    default:
      // `empty`, `declare`, `fn`, `break`, `continue`.
      return false;
  }
}

bool may_run_script(const StmtList& stmts, int depth) {
  for (const Stmt& s : stmts)
    if (may_run_script(s, depth)) return true;
  return false;
}

bool is_loop(const Stmt& s) {
  switch (s.kind()) {
    case StmtKind::For:
    case StmtKind::ForCount:
    case StmtKind::ForRange:
    case StmtKind::ForDestructure:
    case StmtKind::While:
    case StmtKind::Loop: return true;
    default: return false;
  }
}

}  // namespace

// A loop whose turns run no script code and no library call: nothing a
// script can see runs before the loop is left, so its statements keep their
// registers and the loop's own release (its end, a break, a catch) empties
// them once. Inside such a loop every nested one holds too.
bool Compiler::turns_run_no_script(const StmtList& body, const Expr* condition) const {
  return hold_releases_ || (!may_run_script(body, 0) && !may_run_script(condition, 0));
}

const Expr* stmt_position(const Stmt& s) {
  switch (s.kind()) {
    case StmtKind::Expr: return ptr(s.as<ExprStmt>().value);
    case StmtKind::Print: return ptr(s.as<PrintStmt>().value);
    case StmtKind::Println: return ptr(s.as<PrintlnStmt>().value);
    case StmtKind::Throw: return ptr(s.as<ThrowStmt>().value);
    case StmtKind::Return: return ptr(s.as<ReturnStmt>().value);
    case StmtKind::Assign: return ptr(s.as<AssignStmt>().target);
    case StmtKind::If: return ptr(s.as<IfStmt>().condition);
    case StmtKind::Try: return ptr(s.as<TryStmt>().at);
    case StmtKind::Let: return ptr(s.as<LetStmt>().value);
    case StmtKind::ForCount: return ptr(s.as<ForCountStmt>().count);
    case StmtKind::While: return ptr(s.as<WhileStmt>().condition);
    case StmtKind::For: return ptr(s.as<ForStmt>().iterable);
    case StmtKind::ForDestructure: return ptr(s.as<ForDestructureStmt>().iterable);
    case StmtKind::ForRange: {
      const auto& f = s.as<ForRangeStmt>();
      return f.start ? f.start.get() : f.end ? f.end.get() : f.step.get();
    }
    default: return nullptr;
  }
}

QX_NOINLINE Status Compiler::compile_stmt(const Stmt& stmt) {
  QXC_CHECK(compile_stmt_value(stmt, false));
  return {};
}

QX_NOINLINE Status Compiler::compile_block(const StmtList& stmts) {
  for (const Stmt& s : stmts) QXC_CHECK(compile_stmt_value(s, false));
  return {};
}

QX_NOINLINE MaybeReg Compiler::compile_block_value(const StmtList& stmts) {
  if (stmts.empty()) return emit_load_const(Value::empty());
  for (size_t i = 0; i + 1 < stmts.size(); ++i) QXC_CHECK(compile_stmt_value(stmts[i], false));
  return compile_stmt_value(stmts.back(), true);
}

// Compiles one statement. With `as_value` it is the last statement of a block
// whose value is wanted, and the result is the register holding that value;
// otherwise the result is meaningless. Dispatches only (small frame).
MaybeReg Compiler::compile_stmt_value(const Stmt& s, bool as_value) {
  NestingScope scope(*this);
  if (scope.too_deep()) return fail_stmt_nesting(s);
  const uint32_t first = next_register_;
  const uint32_t code_start = here();
  MaybeReg r = compile_stmt_kind(s, as_value);
  // A value that is wanted is the enclosing statement's to let go. A loop's
  // value is a fresh Empty: where more of an expression runs after it, its
  // registers (some of which only its own release covers, see
  // keep_refilled_registers) still go when it is left.
  if (r && (!as_value || (in_expression_value_ && is_loop(s)))) end_statement(s, first, code_start, *r);
  return r;
}

QX_NOINLINE void Compiler::end_statement(const Stmt& s, uint32_t first, uint32_t code_start, uint32_t value) {
  const Expr* at = stmt_position(s);
  auto emit_discard = [&](Release rel, uint32_t empty_at) {
    const Instr d = Instr::discard(rel.count ? rel.first : empty_at, rel.count);
    if (at) emit_at(d, *at);
    else emit(d);
  };
  // The enclosing loop's own release covers them; an expression statement
  // keeps its Discard, releasing nothing.
  if (hold_releases_) {
    if (s.kind() == StmtKind::Expr) emit_discard(Release{}, value);
    return;
  }
  switch (s.kind()) {
    case StmtKind::Return:
    case StmtKind::Throw:
    case StmtKind::Break:
    case StmtKind::Continue:
      // Nothing runs after them here: the frame ends, or the jump's target
      // lets go (the loop's end, the Discard before `continue`, the catch).
      for (uint32_t r = first; r < next_register_; ++r)
        if (reg_state_[r] == RegState::Live) reg_state_[r] = RegState::Released;
      return;
    case StmtKind::For:
    case StmtKind::ForCount:
    case StmtKind::ForRange:
    case StmtKind::ForDestructure:
    case StmtKind::While:
    case StmtKind::Loop: {
      // Whatever left the body lands here (a break, the fast loops, which
      // skip the releases of registers they keep scalars in or fill
      // themselves): every register of the loop at once.
      const Release rel = any_registers(first, next_register_);
      live_registers(first, next_register_, true);
      if (rel.count) emit_discard(rel, 0);
      return;
    }
    case StmtKind::Expr: {
      // A call whose value nobody reads drops it at once: its register
      // never holds it.
      if (here() > code_start) {
        Instr& last = chunk_->code.back();
        if (last.op == Opcode::Call && last.c == value && value >= first) {
          last.x = Instr::kCallDropsResult;
          reg_state_[value] = RegState::Scalar;
        }
      }
      if (&s == sole_for_body_stmt_) keep_refilled_registers(first, code_start);
      // Its Discard, as ever, now letting its registers go.
      emit_discard(live_registers(first, next_register_, true), value);
      return;
    }
    default:
      break;
  }
  if (&s == sole_for_body_stmt_) keep_refilled_registers(first, code_start);
  const Release rel = live_registers(first, next_register_, true);
  if (rel.count == 0) return;
  // The statement's own last instruction does it when it has the operands free.
  if (here() > code_start) {
    Instr& last = chunk_->code.back();
    if ((last.op == Opcode::StoreVar || last.op == Opcode::DefineConst) && last.c == 0 && last.d == 0) {
      last.c = rel.first;
      last.d = rel.count;
      return;
    }
    if (last.op == Opcode::Print && last.b == 0 && last.c == 0) {
      last.b = rel.first;
      last.c = rel.count;
      return;
    }
    // `use`: only a count fits, of the registers up to the module's.
    if (last.op == Opcode::Import && last.d == 0 && rel.first + rel.count == last.c + 1) {
      last.d = rel.count;
      return;
    }
  }
  emit_discard(rel, 0);
}

QX_NOINLINE MaybeReg Compiler::compile_stmt_kind(const Stmt& s, bool as_value) {
  switch (s.kind()) {
    case StmtKind::Let:
      return compile_let(s.as<LetStmt>());
    case StmtKind::Declare:
      return compile_declare(s.as<DeclareStmt>());
    case StmtKind::Assign: {
      const auto& a = s.as<AssignStmt>();
      return compile_assign(or_missing(a.target), or_missing(a.value));
    }
    case StmtKind::If:
      return compile_if(s.as<IfStmt>(), as_value);
    case StmtKind::Try:
      return compile_try(s.as<TryStmt>(), as_value);
    case StmtKind::Fn:
    case StmtKind::Class:
      return compile_definition(s);
    case StmtKind::For:
    case StmtKind::ForCount:
    case StmtKind::ForRange:
    case StmtKind::ForDestructure:
    case StmtKind::While:
    case StmtKind::Loop:
      return compile_loop_stmt(s, as_value);
    default:
      return compile_simple_stmt(s, as_value);
  }
}

QX_NOINLINE Failed Compiler::fail_stmt_nesting(const Stmt& s) {
  const Expr* at = stmt_position(s);
  return fail_nesting(at ? pos_of(*at) : chunk_start());
}

// `empty`, expression statements, print, throw, return, use, break, continue.
QX_NOINLINE MaybeReg Compiler::compile_simple_stmt(const Stmt& s, bool as_value) {
  auto empty_if_value = [&]() -> uint32_t { return as_value ? emit_load_const(Value::empty()) : 0; };
  switch (s.kind()) {
    case StmtKind::Expr: {
      const Expr& v = or_missing(s.as<ExprStmt>().value);
      QXC_TRY(r, compile_expr(v));
      return r;
    }
    case StmtKind::Print:
    case StmtKind::Println: {
      bool newline = s.kind() == StmtKind::Println;
      const Expr& v = or_missing(newline ? s.as<PrintlnStmt>().value : s.as<PrintStmt>().value);
      QXC_TRY(r, compile_expr(v));
      emit_at(Instr::print(r, newline), v);
      return r;
    }
    case StmtKind::Throw: {
      const Expr& v = or_missing(s.as<ThrowStmt>().value);
      QXC_TRY(r, compile_expr(v));
      emit_at(Instr::throw_(r), v);
      return empty_if_value();
    }
    case StmtKind::Return: {
      const Expr& v = or_missing(s.as<ReturnStmt>().value);
      QXC_TRY(r, compile_expr(v));
      emit_at(Instr::return_(r), v);
      return r;
    }
    case StmtKind::Use:
      QXC_CHECK(compile_use(s.as<UseStmt>()));
      return empty_if_value();
    case StmtKind::Break:
      QXC_CHECK(compile_loop_jump(s.as<BreakStmt>().label, true));
      return empty_if_value();
    case StmtKind::Continue:
      QXC_CHECK(compile_loop_jump(s.as<ContinueStmt>().label, false));
      return empty_if_value();
    default:
      return empty_if_value();
  }
}

// `fn` and `class` statements: the value, then its definition. They have no
// position of their own.
QX_NOINLINE MaybeReg Compiler::compile_definition(const Stmt& s) {
  const bool is_fn = s.kind() == StmtKind::Fn;
  const std::string& name = is_fn ? s.as<FnStmt>().name : s.as<ClassStmt>().name;
  MaybeReg value;
  if (is_fn) {
    const auto& f = s.as<FnStmt>();
    value = compile_function(f.name, f.params, f.body);
  } else {
    value = compile_class(name, s.as<ClassStmt>().members);
  }
  if (!value) return Failed{};
  QXC_TRY(instr, define_variable(name, *value, chunk_start(), true));
  emit(instr);
  return value;
}

QX_NOINLINE MaybeReg Compiler::compile_loop_stmt(const Stmt& s, bool as_value) {
  Status st;
  switch (s.kind()) {
    case StmtKind::For:
      st = compile_for(s.as<ForStmt>());
      break;
    case StmtKind::ForCount:
      st = compile_for_count(s.as<ForCountStmt>());
      break;
    case StmtKind::ForRange:
      st = compile_for_range(s.as<ForRangeStmt>());
      break;
    case StmtKind::ForDestructure:
      st = compile_for_destructure(s.as<ForDestructureStmt>());
      break;
    case StmtKind::While:
      st = compile_while(s.as<WhileStmt>());
      break;
    default:
      st = compile_loop(s.as<LoopStmt>());
      break;
  }
  if (!st) return Failed{};
  return as_value ? emit_load_const(Value::empty()) : 0;
}

// ---- simple statements ------------------------------------------------------------------

QX_NOINLINE MaybeReg Compiler::compile_let(const LetStmt& s) {
  // The initialiser first, so it still sees the earlier meaning of the name.
  const Expr& init = or_missing(s.value);
  QXC_TRY(r, compile_expr(init));
  QXC_TRY(instr, declare_variable(s.name, r, pos_of(init), "let variable"));
  emit_at(instr, init);
  return r;
}

QX_NOINLINE MaybeReg Compiler::compile_declare(const DeclareStmt& s) {
  const Expr& at = or_missing(s.value);
  uint32_t e = emit_load_const(Value::empty());
  for (const std::string& name : s.names) {
    QXC_TRY(instr, declare_variable(name, e, pos_of(at), "variable declaration"));
    emit_at(instr, at);
  }
  return e;
}

QX_NOINLINE MaybeReg Compiler::compile_use(const UseStmt& s) {
  const Expr& module = or_missing(s.module);
  QXC_TRY(m, compile_expr(module));
  std::vector<uint32_t> syms;
  if (s.names) {
    syms.reserve(s.names->size());
    for (const std::string& name : *s.names) {
      QXC_CHECK(check_not_constant_name_at(name, "use imported variable", pos_of(module)));
      syms.push_back(chunk_->symbols.intern(name));
    }
  }
  emit_at(Instr::import(chunk_->add_list(syms), m), module);
  return m;
}

// The JumpIfFalse of a condition whose registers start at `from`: it empties
// them once it has read the condition, on either path.
uint32_t Compiler::emit_deciding_jump(uint32_t cond, const Expr& node, uint32_t from) {
  if (hold_releases_) return emit_jump_if_false(cond, node);
  const Release rel = live_registers(from, next_register_, true);
  const uint32_t j = emit_jump_if_false(cond, node);
  chunk_->code[j].c = rel.first;
  chunk_->code[j].d = rel.count;
  return j;
}

QX_NOINLINE MaybeReg Compiler::compile_if(const IfStmt& s, bool as_value) {
  const Expr& cond = or_missing(s.condition);
  // The condition's registers let go as soon as it has decided.
  if (!as_value) {
    const uint32_t cond_from = next_register_;
    QXC_TRY(c, compile_expr(cond));
    uint32_t j1 = emit_deciding_jump(c, cond, cond_from);
    QXC_CHECK(compile_block(s.then_body));
    uint32_t j2 = emit_jump();
    patch_jump(j1, here());
    if (s.else_body) QXC_CHECK(compile_block(*s.else_body));
    patch_jump(j2, here());
    return 0;
  }
  uint32_t res = alloc_register();
  const uint32_t cond_from = next_register_;
  QXC_TRY(c, compile_expr(cond));
  uint32_t j1 = emit_deciding_jump(c, cond, cond_from);
  QXC_TRY(first, compile_block_value(s.then_body));
  emit_at(Instr::move(res, first), cond);
  uint32_t j2 = emit_jump();
  patch_jump(j1, here());
  uint32_t second;
  if (s.else_body) {
    QXC_TRY(v, compile_block_value(*s.else_body));
    second = v;
  } else {
    second = emit_load_const(Value::empty());
  }
  emit_at(Instr::move(res, second), cond);
  patch_jump(j2, here());
  return res;
}

QX_NOINLINE MaybeReg Compiler::compile_try(const TryStmt& s, bool as_value) {
  const Expr& at = or_missing(s.at);
  uint32_t res = as_value ? alloc_register() : 0;
  QXC_TRY(sym, declare_catch_variable(s.catch_name, pos_of(at)));
  uint32_t t = emit_at(Instr::try_begin(0, sym), at);
  ++open_tries_;
  const uint32_t body_from = next_register_;
  uint32_t first = 0;
  if (as_value) {
    QXC_TRY(v, compile_block_value(s.body));
    first = v;
  } else {
    QXC_CHECK(compile_block(s.body));
  }
  if (open_tries_ > 0) --open_tries_;
  if (as_value) emit_at(Instr::move(res, first), at);
  emit_at(Instr::try_end(), at);
  uint32_t j = emit_jump();
  chunk_->code[t].set_target(here());
  // A throw skipped the releases of the statements it left: the catch
  // empties every register of the try block.
  const Release thrown_past = any_registers(body_from, next_register_);
  chunk_->code[t].c = thrown_past.first;
  chunk_->code[t].d = thrown_past.count;
  if (as_value) {
    QXC_TRY(second, compile_block_value(s.catch_body));
    emit_at(Instr::move(res, second), at);
  } else {
    QXC_CHECK(compile_block(s.catch_body));
  }
  patch_jump(j, here());
  return res;
}

// ---- loops -----------------------------------------------------------------------------------

QX_NOINLINE Status Compiler::compile_while(const WhileStmt& s) {
  const Expr& cond = or_missing(s.condition);
  const bool outer_hold = hold_releases_;
  hold_releases_ = turns_run_no_script(s.body, &cond);
  uint32_t top = here();
  const uint32_t cond_from = next_register_;
  QXC_TRY(c, compile_expr(cond));
  uint32_t j = emit_deciding_jump(c, cond, cond_from);
  push_loop(s.label, top);
  QXC_CHECK(compile_block(s.body));
  emit_at(Instr::jump(top), cond);
  patch_jump(j, here());
  pop_loop(here());
  hold_releases_ = outer_hold;
  return {};
}

QX_NOINLINE Status Compiler::compile_loop(const LoopStmt& s) {
  const bool outer_hold = hold_releases_;
  hold_releases_ = turns_run_no_script(s.body, nullptr);
  uint32_t top = here();
  push_loop(s.label, top);
  QXC_CHECK(compile_block(s.body));
  emit(Instr::jump(top));
  pop_loop(here());
  hold_releases_ = outer_hold;
  return {};
}

QX_NOINLINE Status Compiler::compile_loop_body(const StmtList& body, std::string_view label, uint32_t top) {
  const bool outer_hold = hold_releases_;
  hold_releases_ = turns_run_no_script(body, nullptr);
  push_loop(label, top);
  const Stmt* outer = sole_for_body_stmt_;
  sole_for_body_stmt_ = body.size() == 1 ? &body[0] : nullptr;
  Status st = compile_block(body);
  sole_for_body_stmt_ = outer;
  hold_releases_ = outer_hold;
  return st;
}

// The one statement of a `for` loop's body: the registers its first
// instructions write (reads of names and constants, and one member read
// when that is the method a call of the statement calls) are written again
// by the next turn before anything a script can see runs: the loop's step,
// those reads and the method read run no script code. The loop's own
// release covers them once it is left. Not emptied at the statement's end,
// they cost no release and no refill each turn (`a.push(x)` finds its
// array, its bound method and its argument's register still there).
void Compiler::keep_refilled_registers(uint32_t first, uint32_t code_start) {
  auto called = [&](uint32_t r, uint32_t from) {
    for (uint32_t pc = from; pc < here(); ++pc)
      if (chunk_->code[pc].op == Opcode::Call && chunk_->code[pc].d == r) return true;
    return false;
  };
  bool member_read = false;
  for (uint32_t pc = code_start; pc < here(); ++pc) {
    const Instr& in = chunk_->code[pc];
    const bool member = in.op == Opcode::GetMember;
    if (in.op != Opcode::LoadVar && in.op != Opcode::LoadConst && !member) return;
    if (in.a < first || in.a >= next_register_) return;
    if (member && (member_read || !called(in.a, pc + 1))) return;
    member_read |= member;
    if (reg_state_[in.a] == RegState::Live) reg_state_[in.a] = RegState::Released;
  }
}

QX_NOINLINE Status Compiler::compile_for(const ForStmt& s) {
  const Expr& iterable = or_missing(s.iterable);
  QXC_TRY(src, compile_expr(iterable));
  uint32_t it = alloc_register();
  if (s.step) {
    // With a step the iterable is a count.
    QXC_TRY(t, compile_expr(*s.step));
    emit_at(Instr::count_iter_init(true, t, it, src), iterable);
  } else {
    emit_at(Instr::iter_init(it, src), iterable);
  }
  uint32_t top = here();
  std::optional<uint32_t> key;
  QXC_CHECK(declare_loop_variable(s.key_name, pos_of(iterable), "for key variable", key));
  std::optional<uint32_t> val;
  QXC_CHECK(declare_loop_variable(s.value_name, pos_of(iterable), "for value variable", val));
  uint32_t n = emit_at(Instr::iter_next(key.has_value(), key.value_or(0), val.has_value(), val.value_or(0), it, 0),
                       iterable);
  QXC_CHECK(compile_loop_body(s.body, s.label, top));
  emit_at(Instr::jump(top), iterable);
  chunk_->code[n].set_target(here());
  pop_loop(here());
  return {};
}

QX_NOINLINE Status Compiler::compile_for_count(const ForCountStmt& s) {
  const Expr& count = or_missing(s.count);
  QXC_TRY(c, compile_expr(count));
  uint32_t step = 0;
  if (s.step) {
    QXC_TRY(t, compile_expr(*s.step));
    step = t;
  }
  uint32_t it = alloc_register();
  emit_at(Instr::count_iter_init(s.step != nullptr, step, it, c), count);
  uint32_t top = here();
  uint32_t n = emit_at(Instr::iter_next(false, 0, false, 0, it, 0), count);
  QXC_CHECK(compile_loop_body(s.body, s.label, top));
  emit_at(Instr::jump(top), count);
  chunk_->code[n].set_target(here());
  pop_loop(here());
  return {};
}

QX_NOINLINE Status Compiler::compile_for_range(const ForRangeStmt& s) {
  // The parser always gives a start or an end; a tree without both takes the
  // step's position, or none.
  const Expr* at = s.start ? s.start.get() : s.end ? s.end.get() : s.step.get();
  auto emit_here = [&](const Instr& instr) { return at ? emit_at(instr, *at) : emit(instr); };
  SourcePos pos = at ? pos_of(*at) : chunk_start();

  uint32_t start;
  if (s.start) {
    QXC_TRY(a, compile_expr(*s.start));
    start = a;
  } else {
    start = emit_load_const(Value::integer(0));
  }
  uint32_t end = 0;
  if (s.end) {
    QXC_TRY(e, compile_expr(*s.end));
    end = e;
  }
  uint32_t step;
  if (s.step) {
    QXC_TRY(t, compile_expr(*s.step));
    step = t;
  } else {
    step = emit_load_const(Value::integer(1));
  }
  uint32_t it = alloc_register();
  emit_here(Instr::range_iter_init(s.end != nullptr, end, it, start, step));
  uint32_t top = here();
  std::optional<uint32_t> key;
  QXC_CHECK(declare_loop_variable(s.key_name, pos, "for interval key variable", key));
  std::optional<uint32_t> val;
  QXC_CHECK(declare_loop_variable(s.value_name, pos, "for interval variable", val));
  uint32_t n = emit_here(Instr::iter_next(key.has_value(), key.value_or(0), val.has_value(), val.value_or(0), it, 0));
  QXC_CHECK(compile_loop_body(s.body, s.label, top));
  emit_here(Instr::jump(top));
  chunk_->code[n].set_target(here());
  pop_loop(here());
  return {};
}

QX_NOINLINE Status Compiler::compile_for_destructure(const ForDestructureStmt& s) {
  const Expr& iterable = or_missing(s.iterable);
  QXC_TRY(src, compile_expr(iterable));
  uint32_t it = alloc_register();
  emit_at(Instr::iter_init(it, src), iterable);
  uint32_t top = here();
  std::vector<uint32_t> syms;
  syms.reserve(s.names.size());
  for (const std::string& name : s.names) {
    // "_" is an ordinary name here.
    QXC_CHECK(check_not_constant_name_at(name, "for destructuring variable", pos_of(iterable)));
    uint32_t sym = chunk_->symbols.intern(name);
    chunk_->mark_declared(sym);
    syms.push_back(sym);
  }
  uint32_t n = emit_at(Instr::iter_next_destructure(chunk_->add_list(syms), it, 0), iterable);
  QXC_CHECK(compile_loop_body(s.body, s.label, top));
  emit_at(Instr::jump(top), iterable);
  chunk_->code[n].set_target(here());
  pop_loop(here());
  return {};
}

QX_NOINLINE Status Compiler::compile_loop_jump(std::string_view label, bool is_break) {
  size_t found = loops_.size();
  for (size_t i = loops_.size(); i-- > 0;) {
    if (label.empty() || loops_[i].label == label) {
      found = i;
      break;
    }
  }
  if (found == loops_.size()) {
    CompileError e;
    e.file = "<unknown>";
    e.message = is_break ? "break can only appear inside a loop" : "continue can only appear inside a loop";
    error_ = std::move(e);
    return Failed{};
  }
  // Close the try blocks opened inside the loop; those around it stay open.
  for (size_t i = loops_[found].open_tries_at_entry; i < open_tries_; ++i) emit(Instr::try_end());
  // The statements left unfinished let go here (a break lands on the
  // loop's own Discard).
  if (!is_break && !loops_[found].holds) {
    const Release open = live_registers(loops_[found].body_registers, next_register_, false);
    if (open.count) emit(Instr::discard(open.first, open.count));
  }
  uint32_t j = emit_jump();
  if (is_break) {
    loops_[found].break_jumps.push_back(j);
  } else {
    loops_[found].continue_jumps.push_back(j);
  }
  return {};
}

}  // namespace qx
