// Compiling expressions and assignment targets.
#include <string>
#include <vector>

#include "compiler/compiler_internal.h"

namespace qx {

namespace {

// Gives the binary operator behind a compound assignment. The default stands for the bitwise-or
// form, so a compound kind added without its own case would silently compile as BitOr; callers
// must pass a compound kind.
TokenKind compound_operator(ExprKind kind) {
  switch (kind) {
    case ExprKind::PlusAssign: return TokenKind::Plus;
    case ExprKind::MinusAssign: return TokenKind::Minus;
    case ExprKind::MultiplyAssign: return TokenKind::Multiply;
    case ExprKind::DivideAssign: return TokenKind::Divide;
    case ExprKind::ModuloAssign: return TokenKind::Modulo;
    case ExprKind::ShiftLeftAssign: return TokenKind::ShiftLeft;
    case ExprKind::ShiftRightAssign: return TokenKind::ShiftRight;
    case ExprKind::BitAndAssign: return TokenKind::BitAnd;
    case ExprKind::BitXorAssign: return TokenKind::Xor;
    default: return TokenKind::BitOr;
  }
}

// Reported by resolve_target for anything that is neither a variable nor a member chain with at
// least two parts.
constexpr std::string_view kWritableTarget =
    "The assignment target must be a writable variable, object field, array subscript, or class instance field";

// The child through which a node is compiled first, before anything of its
// own: the left operand of a binary operator, the callee of a call, the base
// of a member chain. Chains of these are compiled in a loop, not recursively.
const Expr* spine_child(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::Binary:
      return e.as<BinaryExpr>().left.get();
    case ExprKind::Call:
      return e.as<CallExpr>().callee.get();
    case ExprKind::Property: {
      const ExprList& path = e.as<PropertyExpr>().path;
      // With an empty path there is no base to compile first, so the node itself becomes the
      // bottom and ends up in compile_leaf.
      return path.empty() ? nullptr : &path[0];
    }
    default:
      return nullptr;
  }
}

}  // namespace

// One shared node stands in for absent children. It is static so that the returned reference stays
// valid after the call.
const Expr& missing_expr() {
  static const Expr empty;
  return empty;
}

MaybeReg Compiler::compile_child(const ExprPtr& child) { return compile_expr(or_missing(child)); }

// Compiles an expression and returns the register that holds its value, or nothing after an error.
// It walks down the first children, compiles the lowest one and then finishes the parents from the
// inside out. For a + b + c the outer sum is pushed, then a + b; a is compiled, a + b is finished,
// and its register becomes the left operand of the outer sum. A long chain thus costs one nesting
// level instead of one per operator.
MaybeReg Compiler::compile_expr(const Expr& expr) {
  NestingScope scope(*this);
  if (scope.too_deep()) return fail_nesting(pos_of(expr));

  // spine_ is shared with the calls that compile arguments and right operands. Each call works
  // only on the entries above its own base and leaves those below to its callers.
  const size_t base = spine_.size();
  const Expr* bottom = &expr;
  while (const Expr* next = spine_child(*bottom)) {
    spine_.push_back(bottom);
    bottom = next;
  }
  auto r = compile_expr_kind(*bottom);
  while (r && spine_.size() > base) {
    const Expr& node = *spine_.back();
    // Popped before finishing, because the finish step compiles further children that push onto
    // the same stack from here.
    spine_.pop_back();
    switch (node.kind()) {
      case ExprKind::Binary:
        r = finish_binary(node, *r);
        break;
      case ExprKind::Call:
        r = finish_call(node, *r);
        break;
      // Only binary, call and property nodes are ever pushed, so what is left here is a property.
      default:
        r = finish_property(node, *r);
        break;
    }
  }
  // After an error the loop stops early with entries still on the stack; they are dropped here so
  // that the caller finds its own on top.
  spine_.resize(base);
  return r;
}

// Dispatches only: every kind is compiled out of line so that the frames on
// the recursion path stay small.
MaybeReg Compiler::compile_expr_kind(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::ExpressionList:
      return compile_expression_list(e);
    case ExprKind::Not:
    case ExprKind::BitNot:
      return compile_unary(e);
    case ExprKind::Assign: {
      const auto& a = e.as<AssignExpr>();
      return compile_assign(or_missing(a.target), or_missing(a.value));
    }
    case ExprKind::Fn: {
      const auto& f = e.as<FnExpr>();
      return compile_function(f.name, f.params, f.body);
    }
    case ExprKind::New:
      return compile_new(e);
    case ExprKind::Array:
      return compile_array(e);
    case ExprKind::Object:
      return compile_object(e);
    case ExprKind::Statement: {
      // Saved and put back rather than cleared, since such blocks can be nested. The result is
      // kept in a variable first, so the old value also returns when the block fails to compile.
      const bool outer = in_expression_value_;
      in_expression_value_ = true;
      MaybeReg r = compile_block_value(e.as<StatementExpr>().stmts);
      in_expression_value_ = outer;
      return r;
    }
    case ExprKind::PostfixIncrement:
      // The number is the step and the flag tells whether the result is the new value (prefix) or
      // the old one (postfix).
      return compile_incdec(or_missing(e.as<PostfixIncrementExpr>().target), 1, false, e);
    case ExprKind::PostfixDecrement:
      return compile_incdec(or_missing(e.as<PostfixDecrementExpr>().target), -1, false, e);
    case ExprKind::PrefixIncrement:
      return compile_incdec(or_missing(e.as<PrefixIncrementExpr>().target), 1, true, e);
    case ExprKind::PrefixDecrement:
      return compile_incdec(or_missing(e.as<PrefixDecrementExpr>().target), -1, true, e);
    case ExprKind::Match:
      return compile_match(e);
    default:
      if (is_compound_assign(e.kind())) return compile_compound(e);
      return compile_leaf(e);
  }
}

// Kinds without sub-expressions to recurse into (and the spine kinds whose
// first child is missing).
QX_NOINLINE MaybeReg Compiler::compile_leaf(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::Int:
      return emit_load_const(Value::integer(e.as<IntExpr>().value));
    case ExprKind::Float:
      return emit_load_const(Value::floating(e.as<FloatExpr>().value));
    case ExprKind::String:
      return emit_load_const(Value::string(e.as<StringExpr>().value));
    case ExprKind::Bool:
      return emit_load_const(Value::boolean(e.as<BoolExpr>().value));
    case ExprKind::Null:
      return emit_load_const(Value::null());
    case ExprKind::TemplateString: {
      // The raw template text goes in as an ordinary constant; the substitution happens when
      // RenderTemplate runs.
      uint32_t t = emit_load_const(Value::string(e.as<TemplateStringExpr>().text));
      uint32_t d = alloc_register();
      emit_at(Instr::render_template(d, t), e);
      reg_state_[d] = RegState::Scalar;  // a text, which owns nothing a script can close
      return d;
    }
    case ExprKind::Variable:
      return compile_name_read(e.as<VariableExpr>().name, e);
    case ExprKind::Destructure:
      // compile_assign handles a destructuring target itself without coming here, so one that
      // arrives here stands where a value is expected.
      return fail(e, "Destructuring bindings can only appear on the left side of an assignment");
    case ExprKind::Regex:
      return compile_regex(e);
    case ExprKind::Binary:
      // Reached only without a left operand (see spine_child).
      return finish_binary(e, emit_load_const(Value::empty()));
    case ExprKind::Call:
      return finish_call(e, emit_load_const(Value::empty()));
    default:
      // `empty`, and a member chain with an empty path.
      return emit_load_const(Value::empty());
  }
}

// Loads the variable into a fresh register. A later store to the same name writes the variable,
// not this register, so an operand already read keeps its value.
MaybeReg Compiler::compile_name_read(std::string_view name, const Expr& at) {
  // The name is checked before a register is taken or code is emitted, so a rejected name stops
  // here.
  QXC_CHECK(classify_name_at(name, pos_of(at)));
  uint32_t d = alloc_register();
  uint32_t sym = chunk_->symbols.intern(name);
  emit_at(Instr::load_var(d, sym), at);
  return d;
}

QX_NOINLINE MaybeReg Compiler::compile_expression_list(const Expr& e) {
  // Gives an empty list a result. Otherwise the register of the last item wins and the earlier
  // items run for their effects.
  uint32_t r = emit_load_const(Value::empty());
  for (const Expr& item : e.as<ExpressionListExpr>().items) {
    QXC_TRY(v, compile_expr(item));
    r = v;
  }
  return r;
}

QX_NOINLINE MaybeReg Compiler::compile_unary(const Expr& e) {
  const bool is_not = e.kind() == ExprKind::Not;
  QXC_TRY(s, compile_child(is_not ? e.as<NotExpr>().operand : e.as<BitNotExpr>().operand));
  uint32_t d = alloc_register();
  emit_at(is_not ? Instr::not_(d, s) : Instr::bit_not(d, s), e);
  reg_state_[d] = RegState::Scalar;  // a Bool or an Int
  return d;
}

// ---- spine nodes -------------------------------------------------------------------

QX_NOINLINE MaybeReg Compiler::finish_binary(const Expr& e, uint32_t a) {
  const auto& b = e.as<BinaryExpr>();
  const TokenKind op = b.operator_.kind;
  if (op == TokenKind::And || op == TokenKind::Or || op == TokenKind::Coalesce) {
    // The result is the deciding operand itself, not a Bool.
    const Expr& left = or_missing(b.left);
    // The left value is copied to the result first, so skipping the right side leaves it as the
    // answer. The result is not marked Scalar, because either operand may be any kind of value.
    uint32_t d = alloc_register();
    emit_at(Instr::move(d, a), e);
    uint32_t j;
    if (op == TokenKind::And) {
      // Zero is a placeholder target until patch_jump fills in the real one after the right side
      // is compiled.
      j = emit_at(Instr::jump_if_false(a, 0), left);
    } else if (op == TokenKind::Or) {
      j = emit_at(Instr::jump_if_true(a, 0), left);
    } else {
      // The jump is taken when the right side is needed, the reverse of the other two operators,
      // so a second jump skips it. If the Move is at 10, JumpIfNullish at 11 goes to 13, where the
      // right side starts, and the Jump at 12 goes past the final Move.
      uint32_t n = emit_at(Instr::jump_if_nullish(a, 0), left);
      j = emit_jump();
      patch_jump(n, here());
    }
    QXC_TRY(rhs, compile_child(b.right));
    emit_at(Instr::move(d, rhs), e);
    patch_jump(j, here());
    return d;
  }
  QXC_TRY(rhs, compile_child(b.right));
  uint32_t d = alloc_register();
  emit_at(Instr::binary(d, a, rhs, static_cast<uint8_t>(op)), e);
  // Every operator gives a number, a Bool or (`+`) a text, or fails: nothing
  // a script can close (texts stay, see the release in the machine).
  reg_state_[d] = RegState::Scalar;
  return d;
}

QX_NOINLINE MaybeReg Compiler::finish_call(const Expr& e, uint32_t callee) {
  const auto& c = e.as<CallExpr>();
  std::vector<uint32_t> args;
  args.reserve(c.args.size());
  // Arguments are evaluated from left to right, after the callee. Their registers are gathered
  // here and added as one list at the end, because a call inside an argument adds a list of its
  // own and would break up a list built in place.
  for (const Expr& arg : c.args) {
    QXC_TRY(r, compile_expr(arg));
    args.push_back(r);
  }
  uint32_t d = alloc_register();
  emit_at(Instr::call(chunk_->add_list(args), d, callee), e);
  return d;
}

QX_NOINLINE MaybeReg Compiler::finish_property(const Expr& e, uint32_t cur) {
  const ExprList& path = e.as<PropertyExpr>().path;
  // Starts at 1 because path[0] was the spine child and its value is already in cur. For a.b.c the
  // first round reads b from a, and the second reads c from that result.
  for (size_t i = 1; i < path.size(); ++i) {
    QXC_TRY(k, compile_expr(path[i]));
    uint32_t t = alloc_register();
    emit_at(Instr::get_member(t, cur, k), path[i]);
    cur = t;
  }
  return cur;
}

// Reads the first count parts of a path and returns the register of the last value. resolve_target
// leaves out the final part this way, since that one is the key to write to, not a value to read.
QX_NOINLINE MaybeReg Compiler::compile_member_chain(const ExprList& parts, size_t count) {
  if (count == 0 || parts.empty()) return emit_load_const(Value::empty());
  QXC_TRY(first, compile_expr(parts[0]));
  uint32_t cur = first;
  for (size_t i = 1; i < count && i < parts.size(); ++i) {
    QXC_TRY(k, compile_expr(parts[i]));
    uint32_t t = alloc_register();
    emit_at(Instr::get_member(t, cur, k), parts[i]);
    cur = t;
  }
  return cur;
}

// ---- other kinds ----------------------------------------------------------------------

QX_NOINLINE MaybeReg Compiler::compile_new(const Expr& e) {
  const auto& n = e.as<NewExpr>();
  QXC_TRY(k, compile_child(n.class_));
  // A constructor is an ordinary member looked up by name on the class value. The lookup is
  // emitted before the arguments, so it also runs before them.
  uint32_t name = emit_load_const(Value::string(n.constructor));
  uint32_t m = alloc_register();
  emit_at(Instr::get_member(m, k, name), e);
  std::vector<uint32_t> args;
  args.reserve(n.args.size());
  for (const Expr& arg : n.args) {
    QXC_TRY(r, compile_expr(arg));
    args.push_back(r);
  }
  uint32_t d = alloc_register();
  emit_at(Instr::call(chunk_->add_list(args), d, m), e);
  return d;
}

// Splits a literal into pattern and flags, then builds the value at compile time, so a bad pattern
// is a compile error when a builder is installed.
QX_NOINLINE MaybeReg Compiler::compile_regex(const Expr& e) {
  const auto& r = e.as<RegexExpr>();
  std::string_view source = r.source;
  std::string_view pattern = source;
  std::string_view flags = r.flags;
  // Searches from the end because the pattern may contain slashes itself. For "/ab/i" the last
  // slash is at 3, so the pattern is the two characters from 1 and the flags are "i".
  size_t last = source.rfind('/');
  // A last slash at position 0 means there is no closing one; the whole source is then the pattern
  // and the separately stored flags apply.
  if (!source.empty() && source[0] == '/' && last != 0) {
    pattern = source.substr(1, last - 1);
    flags = source.substr(last + 1);
  }
  if (RegexBuilder build = regex_builder()) {
    auto value = build(pattern, flags);
    if (!value.ok()) return fail(e, std::move(value).error());
    return emit_load_const(std::move(value).value());
  }
  // With no builder installed the pattern is stored unchecked, with a null pointer in place of a
  // compiled form.
  return emit_load_const(Value::regex(std::string(pattern), std::string(flags), nullptr));
}

QX_NOINLINE MaybeReg Compiler::compile_array(const Expr& e) {
  const ExprList& items = e.as<ArrayExpr>().items;
  std::vector<uint32_t> regs;
  regs.reserve(items.size());
  for (const Expr& item : items) {
    QXC_TRY(r, compile_expr(item));
    regs.push_back(r);
  }
  uint32_t d = alloc_register();
  emit_at(Instr::new_array(chunk_->add_list(regs), d), e);
  return d;
}

QX_NOINLINE MaybeReg Compiler::compile_object(const Expr& e) {
  const auto& entries = e.as<ObjectExpr>().entries;
  std::vector<uint32_t> words;
  words.reserve(entries.size() * 2);
  // Each entry adds a key symbol and a value register, in source order. A repeated key is not
  // merged here; both pairs go into the list.
  for (const ObjectEntry& entry : entries) {
    uint32_t sym = chunk_->symbols.intern(entry.key);
    QXC_TRY(r, compile_child(entry.value));
    words.push_back(sym);
    words.push_back(r);
  }
  uint32_t d = alloc_register();
  // The 2 is the number of words per item, so that the list is counted in entries rather than
  // words.
  emit_at(Instr::new_object(chunk_->add_list(words, 2), d), e);
  return d;
}

// Resolves the target once and uses it for both the load and the store, so f().x += 1 calls f a
// single time.
QX_NOINLINE MaybeReg Compiler::compile_compound(const Expr& e) {
  CompoundAssignView c = e.compound_assign();
  QXC_TRY(target, resolve_target(c.target, std::string_view("Compound assignment")));
  // The old value is loaded before the right side runs, so an assignment to the same variable
  // inside that side does not change the left operand.
  uint32_t old = load_target(target, c.target);
  QXC_TRY(v, compile_expr(c.value));
  uint32_t d = alloc_register();
  emit_at(Instr::binary(d, old, v, static_cast<uint8_t>(compound_operator(e.kind()))), e);
  QXC_CHECK(store_target(target, d, c.target, false));
  return d;
}

// Compiles the arms as a chain of equality tests on a subject that is evaluated once. The arms
// write to one shared result register, because only one of them runs and the code after the match
// needs a fixed place to read.
QX_NOINLINE MaybeReg Compiler::compile_match(const Expr& e) {
  const auto& m = e.as<MatchExpr>();
  QXC_TRY(s, compile_child(m.subject));
  uint32_t res = alloc_register();
  std::vector<uint32_t> ends;
  bool has_default = false;
  for (const MatchArm& arm : m.arms) {
    const Expr& body = or_missing(arm.result);
    if (arm.pattern) {
      QXC_TRY(p, compile_expr(*arm.pattern));
      uint32_t c = alloc_register();
      emit_at(Instr::binary(c, s, p, static_cast<uint8_t>(TokenKind::Equal)), *arm.pattern);
      // Skips to the next arm when the pattern differs. After the last arm it lands on the code
      // that follows the loop.
      uint32_t j = emit_at(Instr::jump_if_false(c, 0), *arm.pattern);
      QXC_TRY(v, compile_expr(body));
      emit_at(Instr::move(res, v), body);
      ends.push_back(emit_jump());
      patch_jump(j, here());
    } else {
      // An arm without a pattern runs without a test and then leaves the match, so arms written
      // after it are compiled but not reached.
      QXC_TRY(v, compile_expr(body));
      emit_at(Instr::move(res, v), body);
      ends.push_back(emit_jump());
      has_default = true;
    }
  }
  // When no arm matches and there is no default, the result must still be set, and it becomes the
  // empty value.
  if (!has_default) {
    uint32_t empty = emit_load_const(Value::empty());
    emit_at(Instr::move(res, empty), e);
  }
  for (uint32_t j : ends) patch_jump(j, here());
  return res;
}

// ---- assignment targets ----------------------------------------------------------------

QX_NOINLINE std::optional<Compiler::Target> Compiler::resolve_target(const Expr& expr, std::optional<std::string_view> label) {
  if (const auto* v = expr.get_if<VariableExpr>()) {
    QXC_TRY(cls, classify_name_at(v->name, pos_of(expr)));
    // An operation that reads and rewrites cannot be applied to a constant. Without a label the
    // constant is let through, because the assignment may be its definition, which store_target
    // hands to define_variable.
    if (cls == NameClass::Constant && label) {
      return fail(expr, "Constant `" + v->name + "` cannot use " + std::string(*label));
    }
    Target t;
    t.name = v->name;
    t.symbol = chunk_->symbols.intern(v->name);
    return t;
  }
  // A path with a single part has no object and key to split, so it falls through to the error.
  if (const auto* p = expr.get_if<PropertyExpr>(); p && p->path.size() >= 2) {
    QXC_TRY(object, compile_member_chain(p->path, p->path.size() - 1));
    QXC_TRY(key, compile_expr(p->path.back()));
    Target t;
    t.member = true;
    t.object = object;
    t.key = key;
    return t;
  }
  return fail(expr, std::string(kWritableTarget));
}

// Reads the current value into a new register, which keeps it intact when the target is written
// afterwards.
QX_NOINLINE uint32_t Compiler::load_target(const Target& target, const Expr& node) {
  uint32_t r = alloc_register();
  if (target.member) {
    emit_at(Instr::get_member(r, target.object, target.key), node);
  } else {
    emit_at(Instr::load_var(r, target.symbol), node);
  }
  return r;
}

// With define set, define_variable chooses the instruction for the name and may refuse it. The
// callers that pass false have already had constants rejected by resolve_target, so a plain
// StoreVar is enough. Member targets ignore the flag.
QX_NOINLINE Status Compiler::store_target(const Target& target, uint32_t value, const Expr& node, bool define) {
  if (target.member) {
    emit_at(Instr::set_member(target.object, target.key, value), node);
  } else if (define) {
    QXC_TRY(instr, define_variable(target.name, value, pos_of(node), false));
    emit_at(instr, node);
  } else {
    emit_at(Instr::store_var(target.symbol, value), node);
  }
  return {};
}

// An assignment is itself an expression: its result is the register of the right-hand value, also
// when that value is being destructured.
QX_NOINLINE MaybeReg Compiler::compile_assign(const Expr& target, const Expr& value) {
  if (const auto* d = target.get_if<DestructureExpr>()) {
    QXC_TRY(v, compile_expr(value));
    const size_t n = d->names.size();
    // Symbols take the first n words and flags the last n. The vector starts at zero, so names
    // that are not constants need no flag write: for a plain a and a constant B the words are a,
    // B, 0, 1.
    std::vector<uint32_t> words(n * 2);
    for (size_t i = 0; i < n; ++i) {
      const std::string& name = d->names[i];
      QXC_TRY(cls, classify_name_at(name, pos_of(target)));
      uint32_t sym = chunk_->symbols.intern(name);
      words[i] = sym;
      if (cls == NameClass::Constant) {
        QXC_CHECK(check_define_constant(name, pos_of(target)));
        if (in_function_) chunk_->mark_declared(sym);
        words[n + i] = 1;
      }
    }
    emit_at(Instr::destructure(chunk_->add_list(words, 2), v), target);
    return v;
  }
  // The target comes before the value, so in o[f()] = g() the call to f runs first.
  QXC_TRY(t, resolve_target(target, std::nullopt));
  QXC_TRY(v, compile_expr(value));
  QXC_CHECK(store_target(t, v, target, true));
  return v;
}

// Loads, steps and stores through one resolved target, so an object or key expression runs once.
QX_NOINLINE MaybeReg Compiler::compile_incdec(const Expr& operand, int8_t delta, bool prefix, const Expr& whole) {
  QXC_TRY(t, resolve_target(operand, std::string_view("Increment or decrement")));
  uint32_t old = load_target(t, operand);
  uint32_t n = alloc_register();
  emit_at(Instr::inc_dec(n, old, delta), whole);
  reg_state_[n] = RegState::Scalar;  // an Int or a Float
  QXC_CHECK(store_target(t, n, operand, false));
  // Both values are still in their own registers: with i at 5, i++ gives 5 and ++i gives 6, while
  // the variable ends up as 6 either way.
  return prefix ? n : old;
}

}  // namespace qx
