// Compiling functions (nested chunks), parameter defaults and classes.
#include <string>
#include <vector>

#include "compiler/compiler_internal.h"

namespace qx {

// Turns functions, parameter defaults and classes into instructions and table entries of the
// current chunk. A function body is compiled by a second Compiler into a chunk of its own, which
// then moves into this chunk's function table and is loaded by index. Defaults produce no code:
// they are folded into Values while compiling and stored with their parameter. A class evaluates
// its members into registers first, methods through the same function path, and then one
// instruction builds it from a list of those registers.
QX_NOINLINE MaybeReg Compiler::compile_function(std::string_view name, const std::vector<ParamDecl>& params,
                                    const StmtList& body) {
  // On the heap: this frame is on the recursion path of nested functions.
  std::unique_ptr<Compiler> nested(new Compiler(*this, NestedTag{}));
  std::vector<Param> entry_params;
  if (!nested->compile_function_body(params, body, entry_params)) return fail_from(*nested);

  // Reached only once the body has compiled, so a failure adds nothing to the function table; its
  // error passes from the nested compiler to this one.
  FunctionEntry entry;
  entry.name = std::string(name);
  entry.params = std::move(entry_params);
  entry.chunk = std::move(nested->chunk_);
  // Read before the push, so it is the index of the entry about to be added: with two functions
  // stored, f is 2.
  auto f = static_cast<uint32_t>(chunk_->functions.size());
  chunk_->functions.push_back(std::move(entry));

  uint32_t d = alloc_register();
  emit(Instr::load_function(d, f));
  return d;
}

// In the nested compiler: the parameters, then the body.
QX_NOINLINE Status Compiler::compile_function_body(const std::vector<ParamDecl>& params, const StmtList& body,
                                       std::vector<Param>& out) {
  out.reserve(params.size());
  for (const ParamDecl& p : params) {
    // A parameter carries no position, so errors about its name point at its default, or at the
    // chunk's start without one.
    SourcePos pos = p.default_ ? pos_of(*p.default_) : chunk_start();
    QXC_CHECK(check_not_constant_name_at(p.name, "function parameter", pos));
    uint32_t sym = chunk_->symbols.intern(p.name);  // a repeated name keeps its first number
    chunk_->mark_declared(sym);
    Param param;
    param.symbol = sym;
    if (p.default_) {
      QXC_TRY(v, compile_param_default(*p.default_));
      param.default_ = std::move(v);
    }
    out.push_back(std::move(param));
  }

  if (body.empty()) {
    uint32_t r = emit_load_const(Value::empty());
    emit(Instr::return_(r));
  } else if (body.back().kind() == StmtKind::Return) {
    // The final `return` is left out here and emitted below; of three statements, this compiles 0
    // and 1.
    for (size_t i = 0; i + 1 < body.size(); ++i) QXC_CHECK(compile_stmt(body[i]));
    const Expr& v = or_missing(body.back().as<ReturnStmt>().value);
    QXC_TRY(r, compile_expr(v));
    emit_at(Instr::return_(r), v);
  } else {
    // The last statement's value is the result when no `return` runs.
    QXC_TRY(r, compile_block_value(body));
    // Null for statements with no expression to point at, such as `fn` or `class`.
    if (const Expr* at = stmt_position(body.back())) {
      emit_at(Instr::return_(r), *at);
    } else {
      emit_spanned(Instr::return_(r), InstrSpan{"<unknown>", 0, 0});
    }
  }
  // Added on all three paths, so the code ends in a return whatever the body was.
  emit(Instr::return_empty());
  // Taken last, since compiling the body keeps allocating registers.
  chunk_->register_count = next_register_;
  return {};
}

QX_NOINLINE std::optional<Value> Compiler::compile_param_default(const Expr& expr) { return param_default_value(expr); }

QX_NOINLINE std::optional<Value> Compiler::param_default_value(const Expr& expr) {
  // Arrays and objects recurse, so depth is counted here and too deep a literal ends in an error.
  NestingScope scope(*this);
  if (scope.too_deep()) return fail_nesting(pos_of(expr));
  switch (expr.kind()) {
    case ExprKind::Int:
      return Value::integer(expr.as<IntExpr>().value);
    case ExprKind::Float:
      return Value::floating(expr.as<FloatExpr>().value);
    case ExprKind::Bool:
      return Value::boolean(expr.as<BoolExpr>().value);
    case ExprKind::Null:
      return Value::null();
    case ExprKind::Empty:
      return Value::empty();
    case ExprKind::String:
      return Value::string(expr.as<StringExpr>().value);
    case ExprKind::TemplateString:
      // Stored as written: a default is not rendered.
      return Value::string(expr.as<TemplateStringExpr>().text);
    case ExprKind::Array: {
      const ExprList& items = expr.as<ArrayExpr>().items;
      std::vector<Value> values;
      values.reserve(items.size());
      for (const Expr& item : items) {
        // One unsupported item fails the whole default: `[1, [2, f()]]` is rejected at `f()`.
        QXC_TRY(v, param_default_value(item));
        values.push_back(std::move(v));
      }
      return Value::array(std::move(values));
    }
    case ExprKind::Object: {
      ObjectMap map;
      for (const ObjectEntry& entry : expr.as<ObjectExpr>().entries) {
        QXC_TRY(v, param_default_value(or_missing(entry.value)));
        map.insert(entry.key, std::move(v));  // a repeated key keeps its first place
      }
      return Value::object_from_map(std::move(map));
    }
    default:
      return fail(expr, "Function parameter defaults currently support only literals, arrays, and objects");
  }
}

QX_NOINLINE MaybeReg Compiler::compile_class(std::string_view name, const MemberTable& members) {
  std::vector<uint32_t> words;
  // Three words per member: name symbol, value register, and 1 for public or 0 for private. A
  // public member followed by a private one gives {s0, r0, 1, s1, r1, 0}.
  words.reserve(members.size() * 3);
  for (const MemberTable::Entry& m : members) {
    uint32_t r;
    const Stmt* def = m.member.definition.get();
    if (def && def->kind() == StmtKind::Fn) {
      const auto& f = def->as<FnStmt>();
      QXC_TRY(v, compile_function(m.name, f.params, f.body));
      r = v;
    } else if (def && def->kind() == StmtKind::Expr) {
      // A field: its initial value is computed once, when the class statement runs.
      QXC_TRY(v, compile_expr(or_missing(def->as<ExprStmt>().value)));
      r = v;
    } else if (def) {
      // Any other statement is compiled for its value, so the register returned really holds one.
      QXC_TRY(v, compile_stmt_value(*def, true));
      r = v;
    } else {
      r = emit_load_const(Value::empty());
    }
    words.push_back(chunk_->symbols.intern(m.name));
    words.push_back(r);
    words.push_back(m.member.private_ ? 0 : 1);
  }
  uint32_t d = alloc_register();
  uint32_t n = chunk_->symbols.intern(name);
  // Emitted after the code of all members, whose registers it reads through the list; the 3 must
  // match the words pushed per member.
  emit(Instr::make_class(chunk_->add_list(words, 3), d, n));
  return d;
}

}  // namespace qx
