/*
 * Gives the syntax tree its destructors and move assignments, and also holds the kind names, the
 * class member table and the uniform view of compound assignments. ~Expr and ~Stmt send nodes that
 * may own children to drop_node, which counts nesting in a per-thread counter shared by both types
 * and so picks between ordinary destruction and a Graveyard. Both move assignments reuse this path
 * by handing the old content to a local whose destructor runs last.
 */
#include "parser/ast.h"

#include <array>

namespace qx {

namespace {

// Indexed by the kind number, so the order must follow ExprKind. Too many names fail to compile,
// but a missing one only leaves an empty view at the end.
constexpr std::array<std::string_view, kExprKindCount> kExprKindNames = {
    "int",
    "float",
    "string",
    "template_string",
    "variable",
    "bool",
    "null",
    "empty",
    "expression_list",
    "destructure",
    "binary",
    "not",
    "bit_not",
    "assign",
    "fn",
    "call",
    "new",
    "regex",
    "array",
    "object",
    "property",
    "statement",
    "postfix_increment",
    "postfix_decrement",
    "prefix_increment",
    "prefix_decrement",
    "plus_assign",
    "minus_assign",
    "multiply_assign",
    "divide_assign",
    "modulo_assign",
    "shift_left_assign",
    "shift_right_assign",
    "bit_and_assign",
    "bit_xor_assign",
    "bit_or_assign",
    "match",
};

constexpr std::array<std::string_view, kStmtKindCount> kStmtKindNames = {
    "empty", "expr",  "let",    "use",       "declare",   "assign",          "print",
    "println", "if",  "try",    "throw",     "fn",        "class",           "for",
    "for_count", "for_range", "for_destructure", "while", "loop", "return", "break",
    "continue",
};

// ---------------------------------------------------------------------------
// Dropping a tree.
//
// Trees can be arbitrarily deep even under the parser's nesting limit (a long
// chain of `+` or of calls is built by a loop), so destruction must not recurse
// without bound. Shallow subtrees are destroyed the ordinary recursive way;
// past kRecursiveDropDepth levels the remaining subtree is moved, level by
// level, into a work list and destroyed flat.

constexpr unsigned kRecursiveDropDepth = 256;
// Levels of drop_node now active on this thread, expressions and statements together.
// Thread-local, so trees dropped on different threads do not affect each other's count.
thread_local unsigned t_drop_depth = 0;

// Work list for flat destruction: take() moves a node's children into the four vectors, and
// drain() hollows those out in turn until nothing is left. Each node is therefore already
// childless when its own destructor runs.
class Graveyard {
 public:
  void take(Expr& e) {
    // The node keeps its alternative; only its pointers become null and its lists empty.
    std::visit([this](auto& n) { take_node(n); }, e.node);
  }
  void take(Stmt& s) {
    std::visit([this](auto& n) { take_node(n); }, s.node);
  }

  void drain() {
    for (;;) {
      if (!exprs_.empty()) {
        // Moved out and popped before take(), which may push to this same vector and so invalidate
        // a reference to its back.
        ExprPtr p = std::move(exprs_.back());
        exprs_.pop_back();
        take(*p);
      } else if (!expr_lists_.empty()) {
        ExprList l = std::move(expr_lists_.back());
        expr_lists_.pop_back();
        // List elements are hollowed out in place; the list then dies at the end of this branch
        // with only childless nodes in it.
        for (Expr& e : l) take(e);
      } else if (!stmt_lists_.empty()) {
        StmtList l = std::move(stmt_lists_.back());
        stmt_lists_.pop_back();
        for (Stmt& s : l) take(s);
      } else if (!stmts_.empty()) {
        StmtPtr p = std::move(stmts_.back());
        stmts_.pop_back();
        take(*p);
      } else {
        return;
      }
    }
  }

 private:
  void put(ExprPtr& p) {
    // Null covers both optional fields left unset and children already moved away.
    if (p) exprs_.push_back(std::move(p));
  }
  void put(ExprList& l) {
    if (!l.empty()) expr_lists_.push_back(std::move(l));
  }
  void put(StmtList& l) {
    if (!l.empty()) stmt_lists_.push_back(std::move(l));
  }
  void put(std::optional<StmtList>& l) {
    if (l) put(*l);
  }
  void put(std::vector<ParamDecl>& ps) {
    for (ParamDecl& p : ps) put(p.default_);
  }

  // Leaves.
  template <class T>
  void take_node(T&) {}

  // These overloads win over the catch-all above. A new node type that owns children needs one
  // too: without it the children stay in place and are destroyed by nested destructor calls,
  // however deep they go.
  void take_node(ExpressionListExpr& n) { put(n.items); }
  void take_node(BinaryExpr& n) { put(n.left); put(n.right); }
  void take_node(NotExpr& n) { put(n.operand); }
  void take_node(BitNotExpr& n) { put(n.operand); }
  void take_node(AssignExpr& n) { put(n.target); put(n.value); }
  void take_node(FnExpr& n) { put(n.params); put(n.body); }
  void take_node(CallExpr& n) { put(n.callee); put(n.args); }
  void take_node(NewExpr& n) { put(n.class_); put(n.args); }
  void take_node(ArrayExpr& n) { put(n.items); }
  void take_node(ObjectExpr& n) {
    for (ObjectEntry& e : n.entries) put(e.value);
  }
  void take_node(PropertyExpr& n) { put(n.path); }
  void take_node(StatementExpr& n) { put(n.stmts); }
  template <ExprKind K>
  void take_node(UpdateExpr<K>& n) { put(n.target); }
  template <ExprKind K>
  void take_node(CompoundAssignExpr<K>& n) { put(n.target); put(n.value); }
  void take_node(MatchExpr& n) {
    put(n.subject);
    for (MatchArm& a : n.arms) { put(a.pattern); put(a.result); }
  }

  void take_node(ExprStmt& n) { put(n.value); }
  void take_node(LetStmt& n) { put(n.value); }
  void take_node(UseStmt& n) { put(n.module); }
  void take_node(DeclareStmt& n) { put(n.value); }
  void take_node(AssignStmt& n) { put(n.target); put(n.value); }
  void take_node(PrintStmt& n) { put(n.value); }
  void take_node(PrintlnStmt& n) { put(n.value); }
  void take_node(IfStmt& n) { put(n.condition); put(n.then_body); put(n.else_body); }
  void take_node(TryStmt& n) { put(n.at); put(n.body); put(n.catch_body); }
  void take_node(ThrowStmt& n) { put(n.value); }
  void take_node(FnStmt& n) { put(n.params); put(n.body); }
  void take_node(ClassStmt& n) {
    for (auto& entry : n.members) {
      if (entry.member.definition) stmts_.push_back(std::move(entry.member.definition));
    }
  }
  void take_node(ForStmt& n) { put(n.iterable); put(n.step); put(n.body); }
  void take_node(ForCountStmt& n) { put(n.count); put(n.body); put(n.step); }
  void take_node(ForRangeStmt& n) { put(n.body); put(n.start); put(n.end); put(n.step); }
  void take_node(ForDestructureStmt& n) { put(n.iterable); put(n.body); }
  void take_node(WhileStmt& n) { put(n.condition); put(n.body); }
  void take_node(LoopStmt& n) { put(n.body); }
  void take_node(ReturnStmt& n) { put(n.value); }

  std::vector<ExprPtr> exprs_;
  std::vector<ExprList> expr_lists_;
  std::vector<StmtList> stmt_lists_;
  std::vector<StmtPtr> stmts_;
};

// Kinds that can never own children are dropped without any bookkeeping.
bool expr_is_leaf(const Expr& e) {
  // The default is false, so a kind not listed here merely pays for the bookkeeping, while listing
  // one that owns children would bypass the depth limit.
  switch (e.kind()) {
    case ExprKind::Int:
    case ExprKind::Float:
    case ExprKind::String:
    case ExprKind::TemplateString:
    case ExprKind::Variable:
    case ExprKind::Bool:
    case ExprKind::Null:
    case ExprKind::Empty:
    case ExprKind::Destructure:
    case ExprKind::Regex:
      return true;
    default:
      return false;
  }
}

// In a chain of 1000 nested binary nodes, the outermost sees depth 0 and the 256th sees 255, so
// these recurse; the 257th sees 256 and the remaining 744 are dismantled flat.
template <class Node, class Owner>
void drop_node(Owner& owner) {
  if (t_drop_depth < kRecursiveDropDepth) {
    ++t_drop_depth;
    // Replacing the node here destroys the children while the level is still counted. Left to the
    // implicit member destruction, they would go after the destructor body, with the counter
    // already lowered, and the limit would never be reached.
    owner.node.template emplace<Node>();
    --t_drop_depth;
    return;
  }
  // The counter stays at the limit, so nodes freed by drain() come back through this branch, find
  // nothing to take and return at once.
  Graveyard g;
  g.take(owner);
  g.drain();
}

}  // namespace

std::string_view expr_kind_name(ExprKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kExprKindNames.size() ? kExprKindNames[i] : std::string_view("unknown");
}

std::string_view stmt_kind_name(StmtKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kStmtKindNames.size() ? kStmtKindNames[i] : std::string_view("unknown");
}

// One object for the whole process, so the reference that str() returns for a path without a
// string does not dangle.
const std::string& SourcePath::empty_path() {
  static const std::string empty;
  return empty;
}

void MemberTable::insert(std::string name, ClassMember member) {
  auto it = index_.find(name);
  if (it != index_.end()) {
    // The old definition is dropped here; the entry's position and its index stay as they were.
    entries_[it->second].member = std::move(member);
    return;
  }
  // The index is taken before the entry is appended, and the name is copied here before the next
  // line moves it away.
  index_.emplace(name, entries_.size());
  entries_.push_back(Entry{std::move(name), std::move(member)});
}

// Returns null for an unknown name. The pointer leads into the entry vector, so a later insert of
// a new name may invalidate it.
const ClassMember* MemberTable::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &entries_[it->second].member;
}

Expr::~Expr() {
  if (!expr_is_leaf(*this)) drop_node<EmptyExpr>(*this);
}

// The source may be a descendant of this node, as when a binary node is replaced by its own left
// operand: `old` keeps the former subtree alive until all four fields have been taken from it.
Expr& Expr::operator=(Expr&& o) noexcept {
  if (this != &o) {
    Expr old(std::move(*this));  // dropped by ~Expr, never recursively
    file = std::move(o.file);
    node = std::move(o.node);
    line = o.line;
    column = o.column;
  }
  return *this;
}

CompoundAssignView Expr::compound_assign() const {
  return std::visit(
      [this](const auto& n) -> CompoundAssignView {
        using T = std::decay_t<decltype(n)>;
        // Selects nodes by their fields: update nodes have no `value`, and a plain assignment has
        // both fields but no compound token. For kind 28 the token is PlusAssign + 2. The view
        // refers into this expression and must not outlive it.
        if constexpr (requires { n.target; n.value; } && !std::is_same_v<T, AssignExpr>) {
          return CompoundAssignView{compound_assign_token(kind()), *n.target, *n.value};
        } else {
          // Caller contract: only for compound kinds. Answer a harmless view of itself.
          return CompoundAssignView{TokenKind::Eof, *this, *this};
        }
      },
      node);
}

Stmt::~Stmt() {
  // Break and Continue own just a label, so ordinary member destruction is enough for them.
  if (kind() != StmtKind::Empty && kind() != StmtKind::Break && kind() != StmtKind::Continue) {
    drop_node<EmptyStmt>(*this);
  }
}

// As with Expr, the source may lie inside this statement, such as an `if` replaced by a statement
// of its own body.
Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    Stmt old(std::move(*this));
    node = std::move(o.node);
  }
  return *this;
}

}  // namespace qx
