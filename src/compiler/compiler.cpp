// Compiler framework: construction, registers, constants, spans, jumps, loop
// contexts, the naming rules, the pre-pass and the two entry points.
#include "compiler/compiler_internal.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "value/path.h"
#include "value/thread_stack.h"

namespace qx {

namespace {

// Set at start-up; compilations on other threads only read it.
std::atomic<RegexBuilder> g_regex_builder{nullptr};

// Handed to err() as a std::string copy, because the failure side of these results carries owned
// text.
constexpr std::string_view kEmptyIdentifier = "Identifier cannot be empty";

// Plain ASCII range test, independent of locale; a UTF-8 lead byte falls outside it, so a name
// starting with an accented capital counts as not upper-case.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_constant_tail(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The calling thread's stack bounds ({0, 0} when the system does not say),
// looked up once per thread.
StackBounds thread_stack_bounds() {
  // Both fields of b stay at their defaults when the size is 0. Otherwise high is one past the top
  // byte: low 0x1000 with size 0x2000 gives high 0x3000.
  const ThreadStack& stack = thread_stack();
  StackBounds b;
  if (stack.size != 0) {
    b.low = stack.low;
    b.high = stack.low + stack.size;
  }
  return b;
}

}  // namespace

// The release store pairs with the acquire load in regex_builder(), so a thread that sees the new
// pointer also sees whatever the registering thread wrote before it. Until a builder is set, the
// load yields null.
void set_regex_builder(RegexBuilder builder) { g_regex_builder.store(builder, std::memory_order_release); }
RegexBuilder regex_builder() { return g_regex_builder.load(std::memory_order_acquire); }

std::string CompileError::to_string() const {
  std::string out = file;
  out += ':';
  out += std::to_string(line);
  out += ':';
  out += std::to_string(column);
  out += ": Compilation error: ";
  out += message;
  return out;
}

// The first character decides. "userName" and "_Tmp" are Plain at once and their tails are not
// examined, "MaxSize" is Constant, and "Max-Size" is an error because '-' cannot appear in a
// constant. An empty name is an error too, which protects the name[0] read below.
Result<NameClass> classify_name(std::string_view name) {
  if (name.empty()) return err(std::string(kEmptyIdentifier));
  if (!is_upper(name[0])) return NameClass::Plain;
  for (size_t i = 1; i < name.size(); ++i) {
    if (!is_constant_tail(name[i])) {
      return err("The identifier `" + std::string(name) +
                 "` will be regarded as a constant when the first letter is capitalized. The constant name "
                 "must match [A-Z][A-Za-z0-9_]*");
    }
  }
  return NameClass::Constant;
}

// Accepts Plain names alone. "Max-Size" fails with the text from classify_name, while the
// well-formed "MaxSize" fails with the message built here, where label says which kind of name was
// being declared.
Result<void> check_not_constant_name(std::string_view name, std::string_view label) {
  auto cls = classify_name(name);
  if (!cls.ok()) return err(std::move(cls).error());
  if (*cls == NameClass::Constant) {
    return err(std::string(label) + " `" + std::string(name) +
               "` cannot start with an uppercase letter; names matching [A-Z][A-Za-z0-9_]* will be treated as "
               "constants");
  }
  return {};
}

// ---- construction -------------------------------------------------------------

Compiler::Compiler(std::string source_path, std::string base_dir)
    : chunk_(Chunk::create()),
      base_dir_(std::move(base_dir)),
      global_constants_(std::make_shared<const std::unordered_set<std::string>>()) {
  // Turns backslashes into forward slashes before the path is stored, so positions that fall back
  // to source_path print the same separators whichever style the caller used.
  for (char& c : source_path) {
    if (c == '\\') c = '/';
  }
  chunk_->source_path = std::move(source_path);
  // Reads the member base_dir_, not the parameter of nearly the same name, which was moved from in
  // the initializer list.
  chunk_->base_dir = display_path(normalize_path(base_dir_));
}

// Builds the compiler for a nested function. It gets its own chunk and starts with no defined
// constants of its own, but shares the parent's set of global constants by pointer, so the
// parent's pre-pass must have run first. The nesting depth carries on from the parent instead of
// restarting at zero, and the stack bounds are copied so that the limits cover the whole chain of
// nested functions.
Compiler::Compiler(const Compiler& parent, NestedTag)
    : chunk_(Chunk::create()),
      base_dir_(parent.base_dir_),
      global_constants_(parent.global_constants_),
      in_function_(true),
      nesting_(parent.nesting_),
      stack_(parent.stack_),
      stack_line_(parent.stack_line_) {
  // What Compiler::new would compute from the same two paths.
  chunk_->source_path = parent.chunk_->source_path;
  chunk_->base_dir = parent.chunk_->base_dir;
}

Compiler Compiler::new_compiler(std::string source_path, std::string base_dir) {
  return Compiler(std::move(source_path), std::move(base_dir));
}

Compiler Compiler::for_source(std::string source_path, std::string_view base_dir) {
  return Compiler(std::move(source_path), std::string(base_dir));
}

// ---- errors and nesting ----------------------------------------------------------

Failed Compiler::fail(SourcePos pos, std::string message) {
  CompileError e;
  // A position without a file name is reported against the chunk's own source path.
  e.file = pos.file.empty() ? chunk_->source_path : std::string(pos.file);
  e.message = std::move(message);
  e.line = pos.line;
  e.column = pos.column;
  error_ = std::move(e);
  return {};
}

Failed Compiler::fail(const Expr& node, std::string message) { return fail(pos_of(node), std::move(message)); }

// Two limits lead here, and the depth counter tells them apart: above kMaxNesting the fixed limit
// was hit, otherwise the native stack ran short first.
Failed Compiler::fail_nesting(SourcePos pos) {
  if (nesting_ > kMaxNesting) {
    return fail(pos, "Nesting is too deep to compile: more than " + std::to_string(kMaxNesting) +
                         " levels of expressions and blocks");
  }
  return fail(pos, "Nesting is too deep to compile: the expressions and blocks nest deeper than the native stack allows");
}

// Moves the nested compiler's error over whole, so the message keeps the file, line and column
// found inside the function.
Failed Compiler::fail_from(Compiler& nested) {
  error_ = std::move(nested.error_);
  return {};
}

// Hands the stored error to the caller and clears it. If a step failed without recording one, the
// fallback still gives the caller a CompileError, at position 0:0.
CompileError Compiler::take_error() {
  CompileError e = error_ ? std::move(*error_) : CompileError{chunk_->source_path, "internal compiler error", 0, 0};
  error_.reset();
  return e;
}

// ---- registers, constants, emission ------------------------------------------------

uint32_t Compiler::alloc_register() {
  // Stops before the increment below could wrap to 0 and hand out register numbers already in use.
  if (next_register_ == std::numeric_limits<uint32_t>::max()) {
    // Unreachable by a program that fits in memory: every register costs at
    // least one instruction.
    std::fputs("fatal: virtual register count exceeds the u16 limit\n", stderr);
    std::abort();
  }
  // reg_state_ is indexed by register number, so it must grow in step with next_register_. A new
  // register counts as Live until something downgrades it.
  reg_state_.push_back(RegState::Live);
  return next_register_++;
}

// Appends the value to the constant table without looking for an equal entry, so loading the same
// value twice takes two slots. The kind is inspected before the value is moved into the table,
// since afterwards it could no longer be relied on.
uint32_t Compiler::emit_load_const(Value value) {
  uint32_t r = alloc_register();
  // Only its LoadConst writes this register, with a scalar or with a text
  // the chunk's constants hold anyway.
  if (!Value::has_heap_payload(value.kind()) || value.is_string()) reg_state_[r] = RegState::Scalar;
  // The index is taken before the push, so it names the slot the value is about to occupy.
  auto k = static_cast<uint32_t>(chunk_->constants.size());
  chunk_->constants.push_back(std::move(value));
  emit(Instr::load_const(r, k));
  return r;
}

// Returns the index of the new instruction, which is what patch_jump later needs to find it again.
// This form passes no source position.
uint32_t Compiler::emit(const Instr& instr) { return static_cast<uint32_t>(chunk_->push(instr)); }

uint32_t Compiler::emit_spanned(const Instr& instr, const InstrSpan& span) {
  return static_cast<uint32_t>(chunk_->push(instr, span.file, span.line, span.column));
}

uint32_t Compiler::emit_at(const Instr& instr, const Expr& node) {
  return static_cast<uint32_t>(chunk_->push(instr, node.file.str(), node.line, node.column));
}

uint32_t Compiler::emit_pos(const Instr& instr, SourcePos pos) {
  return static_cast<uint32_t>(chunk_->push(instr, pos.file, pos.line, pos.column));
}

// Target 0 is a placeholder. The caller must keep the returned index and pass it to patch_jump
// once the destination is known, otherwise the jump leads to the start of the chunk.
uint32_t Compiler::emit_jump() { return emit(Instr::jump(0)); }

uint32_t Compiler::emit_jump_if_false(uint32_t cond, const Expr& node) {
  return emit_at(Instr::jump_if_false(cond, 0), node);
}

// Fills in the target of a jump emitted earlier. An index past the end of the code, or one naming
// an instruction that is not among the four jump kinds, leaves the chunk unchanged.
void Compiler::patch_jump(uint32_t index, uint32_t target) {
  if (index >= chunk_->code.size()) return;
  Instr& in = chunk_->code[index];
  switch (in.op) {
    case Opcode::Jump:
    case Opcode::JumpIfFalse:
    case Opcode::JumpIfTrue:
    case Opcode::JumpIfNullish:
      in.set_target(target);
      break;
    default:
      break;
  }
}

// ---- loop contexts --------------------------------------------------------------------

void Compiler::push_loop(std::string_view label, uint32_t continue_target) {
  LoopContext ctx;
  ctx.label = std::string(label);
  ctx.continue_target = continue_target;
  ctx.open_tries_at_entry = open_tries_;
  ctx.body_registers = next_register_;
  ctx.holds = hold_releases_;
  loops_.push_back(std::move(ctx));
}

// Finds the smallest run within [from, to) that covers the Live registers. The run is contiguous
// and may include others: if 4 is Scalar, 5 Live, 6 Scalar and 7 Live, the result is first 5,
// count 3. With mark, 5 and 7 become Released and 6 stays Scalar, so a later call no longer finds
// them. A count of 0 means none was Live.
Compiler::Release Compiler::live_registers(uint32_t from, uint32_t to, bool mark) {
  Release out;
  for (uint32_t r = from; r < to; ++r) {
    if (reg_state_[r] != RegState::Live) continue;
    if (out.count == 0) out.first = r;
    // Stretches the run to end at r, taking in any skipped registers since first.
    out.count = r + 1 - out.first;
  }
  if (mark)
    for (uint32_t r = out.first; r < out.first + out.count; ++r)
      if (reg_state_[r] == RegState::Live) reg_state_[r] = RegState::Released;
  return out;
}

// Unlike live_registers, this also counts registers already marked Released and changes no state.
// For Released, Scalar, Live starting at 4 it gives first 4, count 3, where live_registers would
// give first 6, count 1.
Compiler::Release Compiler::any_registers(uint32_t from, uint32_t to) const {
  Release out;
  for (uint32_t r = from; r < to; ++r) {
    if (reg_state_[r] == RegState::Scalar) continue;
    if (out.count == 0) out.first = r;
    out.count = r + 1 - out.first;
  }
  return out;
}

// Closes the innermost loop and resolves the jumps collected while it was open. The continue
// target is read from the context now, not when the jumps were emitted, so they all use its final
// value.
void Compiler::pop_loop(uint32_t break_target) {
  if (loops_.empty()) return;
  LoopContext ctx = std::move(loops_.back());
  loops_.pop_back();
  for (uint32_t j : ctx.break_jumps) patch_jump(j, break_target);
  for (uint32_t j : ctx.continue_jumps) patch_jump(j, ctx.continue_target);
}

// ---- names ------------------------------------------------------------------------------

std::optional<NameClass> Compiler::classify_name_at(std::string_view name, SourcePos pos) {
  auto cls = classify_name(name);
  if (!cls.ok()) return fail(pos, std::move(cls).error());
  return *cls;
}

Status Compiler::check_not_constant_name_at(std::string_view name, std::string_view label, SourcePos pos) {
  auto r = check_not_constant_name(name, label);
  if (!r.ok()) return fail(pos, std::move(r).error());
  return {};
}

// Inside a function, a name the pre-pass collected from the top level is refused even if its
// definition comes later in the source. At the top level that set is not consulted, since the name
// being defined is itself in it; there defined_constants_ catches the second definition. The name
// is inserted only after both checks pass.
Status Compiler::check_define_constant(std::string_view name, SourcePos pos) {
  std::string key(name);
  if (in_function_ && global_constants_->count(key)) {
    return fail(pos, "Constant `" + key +
                         "` is already defined in global scope and cannot be shadowed inside a function");
  }
  if (defined_constants_.count(key)) return fail(pos, "Constant `" + key + "` is already defined");
  defined_constants_.insert(std::move(key));
  return {};
}

// Returns the store instruction without emitting it, so the caller chooses when and with what
// position to emit. A capitalized name becomes a define_const and must be new; other names become
// a store_var and may be assigned repeatedly.
std::optional<Instr> Compiler::define_variable(std::string_view name, uint32_t src, SourcePos pos, bool declare) {
  QXC_TRY(cls, classify_name_at(name, pos));
  uint32_t sym = chunk_->symbols.intern(name);
  if (cls == NameClass::Constant) {
    QXC_CHECK(check_define_constant(name, pos));
    // Inside a function a constant is marked declared even for a plain assignment, whereas a
    // variable is marked only when declare is set.
    if (declare || in_function_) chunk_->mark_declared(sym);
    return Instr::define_const(sym, src);
  }
  if (declare) chunk_->mark_declared(sym);
  return Instr::store_var(sym, src);
}

// Stricter than define_variable: a constant name is an error here, and the symbol is always marked
// declared. The returned instruction still has to be emitted.
std::optional<Instr> Compiler::declare_variable(std::string_view name, uint32_t src, SourcePos pos,
                                                std::string_view label) {
  QXC_CHECK(check_not_constant_name_at(name, label, pos));
  uint32_t sym = chunk_->symbols.intern(name);
  chunk_->mark_declared(sym);
  return Instr::store_var(sym, src);
}

// Success with sym left empty means the loop has no variable to store into, because the name is
// absent or "_". Callers must therefore test sym as well as the status.
Status Compiler::declare_loop_variable(std::string_view name, SourcePos pos, std::string_view label,
                                       std::optional<uint32_t>& sym) {
  sym.reset();
  if (name.empty() || name == "_") return {};
  QXC_CHECK(check_not_constant_name_at(name, label, pos));
  sym = chunk_->symbols.intern(name);
  chunk_->mark_declared(*sym);
  return {};
}

// The number returned is a symbol index, not a register, although it travels in a MaybeReg.
MaybeReg Compiler::declare_catch_variable(std::string_view name, SourcePos pos) {
  QXC_CHECK(check_not_constant_name_at(name, "catch variable", pos));
  uint32_t sym = chunk_->symbols.intern(name);
  chunk_->mark_declared(sym);
  return sym;
}

// ---- pre-pass -----------------------------------------------------------------------------
//
// Walks the statements in source order with an explicit work list (the tree
// may be deeper than the native stack allows: chains of binary operators and
// calls are built without recursion by the parser).

namespace {

// The tag records what the untyped pointer refers to, S for a Stmt and E for an Expr, and the walk
// casts by it. The pointers are borrowed from the tree, which must stay in place until the walk
// ends.
struct PrepassItem {
  enum Tag : uint8_t { S, E } tag;
  const void* node;
};

}  // namespace

// Collects the constant names that top-level code defines and rejects badly formed names before
// any code is emitted. Function bodies are not entered, only their names recorded, so constants
// local to a function stay out of the set. The result replaces global_constants_ at the very end;
// a failure leaves the previous set in place.
Status Compiler::prepass(std::span<const Stmt> stmts) {
  auto constants = std::make_shared<std::unordered_set<std::string>>();
  std::vector<PrepassItem> work;
  auto push_stmts = [&](std::span<const Stmt> list) {
    // The work list is last in, first out, so lists go on backwards: pushing c, b, a makes a come
    // off first. The cases below likewise push the part to be visited last first, which keeps the
    // first reported error the earliest one in walk order.
    for (size_t i = list.size(); i-- > 0;) work.push_back({PrepassItem::S, &list[i]});
  };
  auto push_expr = [&](const ExprPtr& e) {
    if (e) work.push_back({PrepassItem::E, e.get()});
  };
  auto push_exprs = [&](const ExprList& list) {
    for (size_t i = list.size(); i-- > 0;) work.push_back({PrepassItem::E, &list[i]});
  };
  // Capitalized names go into the set and plain ones are merely validated. A repeated name is no
  // error here; check_define_constant reports duplicates during compilation.
  auto record_name = [&](std::string_view name, SourcePos pos) -> Status {
    QXC_TRY(cls, classify_name_at(name, pos));
    if (cls == NameClass::Constant) constants->emplace(name);
    return {};
  };
  // Handles a single variable or each name of a destructuring; other kinds of target add no name.
  auto record_target = [&](const Expr& t) -> Status {
    if (const auto* v = t.get_if<VariableExpr>()) return record_name(v->name, pos_of(t));
    if (const auto* d = t.get_if<DestructureExpr>()) {
      for (const std::string& n : d->names) QXC_CHECK(record_name(n, pos_of(t)));
    }
    return {};
  };
  auto stmt_pos = [&](const ExprPtr& e) { return e ? pos_of(*e) : chunk_start(); };
  // An empty name must be skipped because classify_name would reject it, yet it just means the
  // loop has no such variable.
  auto is_loop_name = [](const std::string& n) { return !n.empty() && n != "_"; };

  push_stmts(stmts);
  while (!work.empty()) {
    PrepassItem item = work.back();
    work.pop_back();
    if (item.tag == PrepassItem::S) {
      const Stmt& s = *static_cast<const Stmt*>(item.node);
      switch (s.kind()) {
        case StmtKind::Empty:
        case StmtKind::Break:
        case StmtKind::Continue:
          break;
        case StmtKind::Expr:
          push_expr(s.as<ExprStmt>().value);
          break;
        case StmtKind::Use:
          push_expr(s.as<UseStmt>().module);
          break;
        case StmtKind::Print:
          push_expr(s.as<PrintStmt>().value);
          break;
        case StmtKind::Println:
          push_expr(s.as<PrintlnStmt>().value);
          break;
        case StmtKind::Throw:
          push_expr(s.as<ThrowStmt>().value);
          break;
        case StmtKind::Return:
          push_expr(s.as<ReturnStmt>().value);
          break;
        case StmtKind::Let: {
          const auto& l = s.as<LetStmt>();
          // The name is checked at the position of its value, or at the start of the chunk when
          // there is no value to point to.
          QXC_CHECK(check_not_constant_name_at(l.name, "let variable", stmt_pos(l.value)));
          push_expr(l.value);
          break;
        }
        case StmtKind::Declare: {
          const auto& d = s.as<DeclareStmt>();
          for (const std::string& n : d.names) {
            QXC_CHECK(check_not_constant_name_at(n, "variable declaration", stmt_pos(d.value)));
          }
          break;
        }
        case StmtKind::Assign: {
          const auto& a = s.as<AssignStmt>();
          push_expr(a.value);
          // The target is recorded right away while the value waits on the work list, so in A = (B
          // = 1) the name A is checked before B.
          if (a.target) QXC_CHECK(record_target(*a.target));
          break;
        }
        case StmtKind::If: {
          const auto& i = s.as<IfStmt>();
          // Pushed in reverse of the visiting order: the condition comes off first, then the whole
          // then-branch, then the else-branch.
          if (i.else_body) push_stmts(*i.else_body);
          push_stmts(i.then_body);
          push_expr(i.condition);
          break;
        }
        case StmtKind::Try: {
          const auto& t = s.as<TryStmt>();
          push_stmts(t.catch_body);
          push_stmts(t.body);
          break;
        }
        case StmtKind::Fn:
          QXC_CHECK(record_name(s.as<FnStmt>().name, chunk_start()));
          break;
        case StmtKind::Class: {
          const auto& c = s.as<ClassStmt>();
          QXC_CHECK(record_name(c.name, chunk_start()));
          for (size_t i = c.members.size(); i-- > 0;) {
            const StmtPtr& def = c.members[i].member.definition;
            // Member definitions that are not expression statements, and members without a
            // definition, are passed over.
            if (def && def->kind() == StmtKind::Expr) push_expr(def->as<ExprStmt>().value);
          }
          break;
        }
        case StmtKind::For: {
          const auto& f = s.as<ForStmt>();
          SourcePos pos = stmt_pos(f.iterable);
          if (is_loop_name(f.key_name)) QXC_CHECK(check_not_constant_name_at(f.key_name, "for key variable", pos));
          if (is_loop_name(f.value_name)) {
            QXC_CHECK(check_not_constant_name_at(f.value_name, "for value variable", pos));
          }
          push_stmts(f.body);
          push_expr(f.step);
          push_expr(f.iterable);
          break;
        }
        case StmtKind::ForCount: {
          const auto& f = s.as<ForCountStmt>();
          push_stmts(f.body);
          push_expr(f.step);
          push_expr(f.count);
          break;
        }
        case StmtKind::ForRange: {
          const auto& f = s.as<ForRangeStmt>();
          // Either bound may be absent, so the position comes from the first part present: start,
          // then end, then step, then the start of the chunk.
          SourcePos pos = f.start ? pos_of(*f.start) : f.end ? pos_of(*f.end) : stmt_pos(f.step);
          if (is_loop_name(f.key_name)) {
            QXC_CHECK(check_not_constant_name_at(f.key_name, "for interval key variable", pos));
          }
          if (is_loop_name(f.value_name)) {
            QXC_CHECK(check_not_constant_name_at(f.value_name, "for interval variable", pos));
          }
          push_stmts(f.body);
          push_expr(f.step);
          push_expr(f.end);
          push_expr(f.start);
          break;
        }
        case StmtKind::ForDestructure: {
          const auto& f = s.as<ForDestructureStmt>();
          SourcePos pos = stmt_pos(f.iterable);
          for (const std::string& n : f.names) {
            // No exemption for empty names here, so one is reported as an error; "_" passes as a
            // Plain name.
            QXC_CHECK(check_not_constant_name_at(n, "for destructuring variable", pos));
          }
          push_stmts(f.body);
          push_expr(f.iterable);
          break;
        }
        case StmtKind::While: {
          const auto& w = s.as<WhileStmt>();
          push_stmts(w.body);
          push_expr(w.condition);
          break;
        }
        case StmtKind::Loop:
          push_stmts(s.as<LoopStmt>().body);
          break;
      }
      continue;
    }

    const Expr& e = *static_cast<const Expr*>(item.node);
    switch (e.kind()) {
      case ExprKind::ExpressionList:
        push_exprs(e.as<ExpressionListExpr>().items);
        break;
      case ExprKind::Array:
        push_exprs(e.as<ArrayExpr>().items);
        break;
      case ExprKind::Property:
        push_exprs(e.as<PropertyExpr>().path);
        break;
      case ExprKind::Binary: {
        const auto& b = e.as<BinaryExpr>();
        push_expr(b.right);
        push_expr(b.left);
        break;
      }
      case ExprKind::Not:
        push_expr(e.as<NotExpr>().operand);
        break;
      case ExprKind::BitNot:
        push_expr(e.as<BitNotExpr>().operand);
        break;
      case ExprKind::PostfixIncrement:
        push_expr(e.as<PostfixIncrementExpr>().target);
        break;
      case ExprKind::PostfixDecrement:
        push_expr(e.as<PostfixDecrementExpr>().target);
        break;
      case ExprKind::PrefixIncrement:
        push_expr(e.as<PrefixIncrementExpr>().target);
        break;
      case ExprKind::PrefixDecrement:
        push_expr(e.as<PrefixDecrementExpr>().target);
        break;
      case ExprKind::Assign: {
        const auto& a = e.as<AssignExpr>();
        push_expr(a.value);
        if (a.target) QXC_CHECK(record_target(*a.target));
        break;
      }
      case ExprKind::Call: {
        const auto& c = e.as<CallExpr>();
        push_exprs(c.args);
        push_expr(c.callee);
        break;
      }
      case ExprKind::New: {
        const auto& n = e.as<NewExpr>();
        push_exprs(n.args);
        push_expr(n.class_);
        break;
      }
      case ExprKind::Object: {
        const auto& o = e.as<ObjectExpr>();
        // Entries without a value are harmless, as push_expr ignores a null pointer.
        for (size_t i = o.entries.size(); i-- > 0;) push_expr(o.entries[i].value);
        break;
      }
      case ExprKind::Statement:
        push_stmts(e.as<StatementExpr>().stmts);
        break;
      case ExprKind::Match: {
        const auto& m = e.as<MatchExpr>();
        for (size_t i = m.arms.size(); i-- > 0;) {
          push_expr(m.arms[i].result);
          push_expr(m.arms[i].pattern);
        }
        push_expr(m.subject);
        break;
      }
      default:
        // The target of a compound assignment is walked as an ordinary expression and not
        // recorded, so MAX += 1 does not make MAX a global constant.
        if (is_compound_assign(e.kind())) {
          CompoundAssignView c = e.compound_assign();
          work.push_back({PrepassItem::E, &c.value});
          work.push_back({PrepassItem::E, &c.target});
        }
        break;
    }
  }
  // Nested compilers copy this pointer when they are constructed, so it has to be set before the
  // first function is compiled.
  global_constants_ = std::move(constants);
  return {};
}

// ---- entry points -----------------------------------------------------------------------------

// The thread that compiles, not the one that made the compiler; on the main
// thread the bounds wait until the nesting goes deep.
void Compiler::start_stack_guard() {
  stack_ = {};
  stack_line_ = stack_lookup_line();
  // UINTPTR_MAX means the bounds are wanted immediately; with any other line they stay empty until
  // look_up_stack fills them.
  if (stack_line_ == UINTPTR_MAX) stack_ = thread_stack_bounds();
}

// Setting the line to UINTPTR_MAX leaves the same state as an immediate lookup in
// start_stack_guard.
void Compiler::look_up_stack() {
  stack_ = thread_stack_bounds();
  stack_line_ = UINTPTR_MAX;
}

// Recognizes a program ending in one bare name: "x" qualifies, "x, y" does not, and an empty
// program gives null. The result points into stmts.
const DeclareStmt* final_bare_name(const StmtList& stmts) {
  if (stmts.empty()) return nullptr;
  const DeclareStmt* d = stmts.back().get_if<DeclareStmt>();
  return d && d->names.size() == 1 ? d : nullptr;
}

// Callable on an rvalue only, because it moves the chunk out and leaves the compiler spent. A
// nested compiler skips the pre-pass and relies on the set inherited from its parent.
CompileResult<Rc<Chunk>> Compiler::compile_program(const StmtList& stmts) && {
  start_stack_guard();
  if (!in_function_ && !prepass(stmts)) return err(take_error());
  if (!compile_block(stmts)) return err(take_error());
  // Ends the code with a return, so execution that runs off the last statement leaves the chunk
  // with an empty result.
  emit(Instr::return_empty());
  // Read after the whole body is compiled, when next_register_ has reached its final value.
  chunk_->register_count = next_register_;
  return std::move(chunk_);
}

// Like compile_program, but the chunk returns the value of the last statement. A trailing bare
// name is parsed as a declaration, so it is split off and compiled as a read; left in the
// pre-pass, a final MAX would be rejected as a constant used in a variable declaration.
CompileResult<Rc<Chunk>> Compiler::compile_for_eval(const StmtList& stmts) && {
  start_stack_guard();
  // A final bare name is a read, which the pre-pass has nothing to check in.
  const DeclareStmt* bare = final_bare_name(stmts);
  // Dropping one statement cannot underflow, since bare is non-null only when stmts has at least
  // one.
  const std::span<const Stmt> declared = bare ? std::span(stmts).first(stmts.size() - 1) : std::span(stmts);
  if (!in_function_ && !prepass(declared)) return err(take_error());
  MaybeReg r;
  if (bare) {
    for (const Stmt& s : declared)
      if (!compile_stmt(s)) return err(take_error());
    r = compile_name_read(bare->names[0], or_missing(bare->value));
  } else {
    r = compile_block_value(stmts);
  }
  if (!r) return err(take_error());
  emit(Instr::return_(*r));
  emit(Instr::return_empty());
  chunk_->register_count = next_register_;
  return std::move(chunk_);
}

}  // namespace qx
