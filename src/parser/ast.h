#pragma once
// The syntax tree: what the parser hands to the compiler.
//
// Shape
//   A program is a `std::vector<Stmt>` (`StmtList`). `Stmt` and `Expr` each hold a
//   `std::variant` of node structs whose alternative index IS the kind number,
//   so `kind()` is free and a consumer switches like this:
//
//     switch (e.kind()) {
//       case ExprKind::Binary: {
//         const BinaryExpr& b = e.as<BinaryExpr>();
//         ... b.operator_.kind, *b.left, *b.right ...
//       }
//       case ExprKind::PlusAssign ... ExprKind::BitOrAssign:   // kinds 26..35
//         const CompoundAssignView c = e.compound_assign();      // target/value/operator
//       ...
//     }
//
//   or with `std::visit(overloaded{...}, e.node)`. `e.get_if<T>()` is the checked form.
//
// Ownership
//   Every node owns its children outright: one child is an `ExprPtr`
//   (`std::unique_ptr<Expr>`; null only where a field is optional), lists are
//   vectors of nodes held by value. No sharing, no back references.
//   Destroying a tree recurses only a few hundred levels: below that, ~Expr and
//   ~Stmt dismantle the subtree with an explicit work list, so a degenerate
//   tree (a million chained `+`) is dropped in bounded stack.
//
// Positions
//   Every Expr has `file`, `line`, `column`. The path is one shared immutable
//   string per parse (`SourcePath`), so a node costs a reference count, not a copy.
//   A Stmt has no position of its own; where a statement has no expression to
//   point at it carries an `empty` expression at its keyword or name.
//
// C++ keywords among the field names take a trailing underscore:
//   `operator_` (binary), `class_` (new), `default_` (ParamDecl), `private_` (ClassMember).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "lexer/token.h"

namespace qx {

// The source path shared by every token and node of one parse.
class SourcePath {
 public:
  SourcePath() = default;
  explicit SourcePath(std::string path) : p_(std::make_shared<const std::string>(std::move(path))) {}

  const std::string& str() const { return p_ ? *p_ : empty_path(); }
  operator const std::string&() const { return str(); }  // NOLINT: reads like the string it is
  bool operator==(const SourcePath& o) const { return str() == o.str(); }

 private:
  static const std::string& empty_path();
  std::shared_ptr<const std::string> p_;
};

// A lexer token together with the source path: what nodes and errors are built at.
struct ParserToken {
  SourcePath path;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t line = 1;
  std::uint64_t column = 1;
  TokenKind kind = TokenKind::Eof;
};

struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;
using ExprList = std::vector<Expr>;
using StmtList = std::vector<Stmt>;

// ---------------------------------------------------------------------------
// Kinds. The numbers are fixed: they index the kind-name tables below.

enum class ExprKind : std::uint8_t {
  Int,                 // 0
  Float,               // 1
  String,              // 2
  TemplateString,      // 3
  Variable,            // 4
  Bool,                // 5
  Null,                // 6
  Empty,               // 7
  ExpressionList,      // 8
  Destructure,         // 9
  Binary,              // 10
  Not,                 // 11
  BitNot,              // 12
  Assign,              // 13
  Fn,                  // 14
  Call,                // 15
  New,                 // 16
  Regex,               // 17
  Array,               // 18
  Object,              // 19
  Property,            // 20
  Statement,           // 21
  PostfixIncrement,    // 22
  PostfixDecrement,    // 23
  PrefixIncrement,     // 24
  PrefixDecrement,     // 25
  PlusAssign,          // 26
  MinusAssign,         // 27
  MultiplyAssign,      // 28
  DivideAssign,        // 29
  ModuloAssign,        // 30
  ShiftLeftAssign,     // 31
  ShiftRightAssign,    // 32
  BitAndAssign,        // 33
  BitXorAssign,        // 34
  BitOrAssign,         // 35
  Match,               // 36
};
inline constexpr std::size_t kExprKindCount = 37;

enum class StmtKind : std::uint8_t {
  Empty,           // 0
  Expr,            // 1
  Let,             // 2
  Use,             // 3
  Declare,         // 4
  Assign,          // 5
  Print,           // 6
  Println,         // 7
  If,              // 8
  Try,             // 9
  Throw,           // 10
  Fn,              // 11
  Class,           // 12
  For,             // 13
  ForCount,        // 14
  ForRange,        // 15
  ForDestructure,  // 16
  While,           // 17
  Loop,            // 18
  Return,          // 19
  Break,           // 20
  Continue,        // 21
};
inline constexpr std::size_t kStmtKindCount = 22;

// Display names: "int", "template_string", ..., "for_destructure".
std::string_view expr_kind_name(ExprKind kind);
std::string_view stmt_kind_name(StmtKind kind);

// Compound assignments follow the assignment tokens: kind = 26 + (token - 48).
constexpr bool is_compound_assign(ExprKind k) {
  return k >= ExprKind::PlusAssign && k <= ExprKind::BitOrAssign;
}
constexpr bool is_compound_assign_token(TokenKind t) {
  return t >= TokenKind::PlusAssign && t <= TokenKind::BitOrAssign;
}
constexpr ExprKind compound_assign_kind(TokenKind t) {
  return static_cast<ExprKind>(26 + (static_cast<int>(t) - static_cast<int>(TokenKind::PlusAssign)));
}
constexpr TokenKind compound_assign_token(ExprKind k) {
  return static_cast<TokenKind>(static_cast<int>(TokenKind::PlusAssign) + (static_cast<int>(k) - 26));
}

// ---------------------------------------------------------------------------
// Auxiliary records.

struct ParamDecl {
  std::string name;
  ExprPtr default_;  // null when the parameter has no default
};

struct ObjectEntry {
  std::string key;
  ExprPtr value;
};

struct MatchArm {
  ExprPtr pattern;  // null for the wildcard `_`
  ExprPtr result;
};

struct ClassMember {
  bool private_ = true;  // written without `pub`
  StmtPtr definition;    // `expr` statement (field value or `empty`) or `fn` statement (method)
};

// Class members by name, in first-insertion order. Inserting a name again
// replaces its member and keeps its place.
class MemberTable {
 public:
  struct Entry {
    std::string name;
    ClassMember member;
  };

  void insert(std::string name, ClassMember member);
  const ClassMember* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  const Entry& operator[](std::size_t i) const { return entries_[i]; }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // keeps repeated inserts O(1)
};

// ---------------------------------------------------------------------------
// Expression nodes, in kind order.

struct IntExpr { std::int64_t value = 0; };
struct FloatExpr { double value = 0; };
struct StringExpr { std::string value; };
struct TemplateStringExpr { std::string text; };
struct VariableExpr { std::string name; };
struct BoolExpr { bool value = false; };
struct NullExpr {};
struct EmptyExpr {};
struct ExpressionListExpr { ExprList items; };
struct DestructureExpr { std::vector<std::string> names; };
struct BinaryExpr {
  ParserToken operator_;  // its `kind` selects the operation
  ExprPtr left;
  ExprPtr right;
};
struct NotExpr { ExprPtr operand; };
struct BitNotExpr { ExprPtr operand; };
struct AssignExpr { ExprPtr target; ExprPtr value; };
struct FnExpr {
  std::string name;  // empty for an anonymous function
  std::vector<ParamDecl> params;
  StmtList body;
};
struct CallExpr { ExprPtr callee; ExprList args; };
struct NewExpr {
  ExprPtr class_;
  std::string constructor;
  ExprList args;
};
struct RegexExpr {
  std::string source;  // the whole literal, slashes and flags included
  std::string flags;   // empty from the parser
};
struct ArrayExpr { ExprList items; };
struct ObjectExpr { std::vector<ObjectEntry> entries; };
struct PropertyExpr { ExprList path; };  // base object first, then one key per step
struct StatementExpr { StmtList stmts; };

// `++`/`--` in both positions; one template so each kind is a distinct type.
template <ExprKind K>
struct UpdateExpr { ExprPtr target; };
using PostfixIncrementExpr = UpdateExpr<ExprKind::PostfixIncrement>;
using PostfixDecrementExpr = UpdateExpr<ExprKind::PostfixDecrement>;
using PrefixIncrementExpr = UpdateExpr<ExprKind::PrefixIncrement>;
using PrefixDecrementExpr = UpdateExpr<ExprKind::PrefixDecrement>;

template <ExprKind K>
struct CompoundAssignExpr { ExprPtr target; ExprPtr value; };
using PlusAssignExpr = CompoundAssignExpr<ExprKind::PlusAssign>;
using MinusAssignExpr = CompoundAssignExpr<ExprKind::MinusAssign>;
using MultiplyAssignExpr = CompoundAssignExpr<ExprKind::MultiplyAssign>;
using DivideAssignExpr = CompoundAssignExpr<ExprKind::DivideAssign>;
using ModuloAssignExpr = CompoundAssignExpr<ExprKind::ModuloAssign>;
using ShiftLeftAssignExpr = CompoundAssignExpr<ExprKind::ShiftLeftAssign>;
using ShiftRightAssignExpr = CompoundAssignExpr<ExprKind::ShiftRightAssign>;
using BitAndAssignExpr = CompoundAssignExpr<ExprKind::BitAndAssign>;
using BitXorAssignExpr = CompoundAssignExpr<ExprKind::BitXorAssign>;
using BitOrAssignExpr = CompoundAssignExpr<ExprKind::BitOrAssign>;

struct MatchExpr {
  ExprPtr subject;
  std::vector<MatchArm> arms;
};

// Alternative index == ExprKind number.
using ExprNode = std::variant<
    IntExpr, FloatExpr, StringExpr, TemplateStringExpr, VariableExpr, BoolExpr, NullExpr,
    EmptyExpr, ExpressionListExpr, DestructureExpr, BinaryExpr, NotExpr, BitNotExpr, AssignExpr,
    FnExpr, CallExpr, NewExpr, RegexExpr, ArrayExpr, ObjectExpr, PropertyExpr, StatementExpr,
    PostfixIncrementExpr, PostfixDecrementExpr, PrefixIncrementExpr, PrefixDecrementExpr,
    PlusAssignExpr, MinusAssignExpr, MultiplyAssignExpr, DivideAssignExpr, ModuloAssignExpr,
    ShiftLeftAssignExpr, ShiftRightAssignExpr, BitAndAssignExpr, BitXorAssignExpr,
    BitOrAssignExpr, MatchExpr>;
static_assert(std::variant_size_v<ExprNode> == kExprKindCount);

// Uniform view of the ten compound assignments.
struct CompoundAssignView {
  TokenKind operator_;  // PlusAssign ... BitOrAssign
  const Expr& target;
  const Expr& value;
};

struct Expr {
  SourcePath file;
  ExprNode node;
  std::uint64_t line = 1;
  std::uint64_t column = 1;

  // (Constructor bodies follow `Stmt` below: building the variant needs every
  // node type complete.)
  Expr();
  Expr(SourcePath f, std::uint64_t l, std::uint64_t c, ExprNode n);
  // Builds the node in place from one of the node structs.
  template <class Node, class = std::enable_if_t<!std::is_same_v<std::decay_t<Node>, ExprNode> &&
                                                 std::is_constructible_v<ExprNode, Node&&>>>
  Expr(SourcePath f, std::uint64_t l, std::uint64_t c, Node&& n);
  // Built at a token: file, line and column come from it.
  Expr(const ParserToken& at, ExprNode n);
  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&&) noexcept;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;
  ~Expr();

  ExprKind kind() const { return static_cast<ExprKind>(node.index()); }
  std::string_view kind_name() const { return expr_kind_name(kind()); }

  template <class T> T& as() { return *std::get_if<T>(&node); }
  template <class T> const T& as() const { return *std::get_if<T>(&node); }
  template <class T> T* get_if() { return std::get_if<T>(&node); }
  template <class T> const T* get_if() const { return std::get_if<T>(&node); }
  template <class T> bool is() const { return std::holds_alternative<T>(node); }

  // Only for kinds 26..35 (is_compound_assign(kind())).
  CompoundAssignView compound_assign() const;
};

// make_expr<Node>(token, fields...): a boxed node at the token (defined below).
template <class Node, class... Args>
ExprPtr make_expr(const ParserToken& at, Args&&... args);

// ---------------------------------------------------------------------------
// Statement nodes, in kind order.

struct EmptyStmt {};
struct ExprStmt { ExprPtr value; };
struct LetStmt { std::string name; ExprPtr value; };  // `empty` at the name without initializer
struct UseStmt {
  ExprPtr module;
  std::optional<std::vector<std::string>> names;  // present exactly when braces were written
};
struct DeclareStmt {
  std::vector<std::string> names;  // at least one
  ExprPtr value;                   // `empty` at the first name
};
struct AssignStmt { ExprPtr target; ExprPtr value; };  // never produced by the parser
struct PrintStmt { ExprPtr value; };
struct PrintlnStmt { ExprPtr value; };
struct IfStmt {
  ExprPtr condition;
  StmtList then_body;
  std::optional<StmtList> else_body;
};
struct TryStmt {
  ExprPtr at;  // `empty` at the `try` keyword
  StmtList body;
  std::string catch_name;
  StmtList catch_body;
};
struct ThrowStmt { ExprPtr value; };  // `empty` at `throw` without value
struct FnStmt {
  std::string name;
  std::vector<ParamDecl> params;
  StmtList body;
};
struct ClassStmt {
  std::string name;
  MemberTable members;
};
struct ForStmt {
  std::string label;       // empty when none
  std::string key_name;    // empty when only one name
  std::string value_name;
  ExprPtr iterable;
  ExprPtr step;            // optional
  StmtList body;
};
struct ForCountStmt {
  std::string label;
  ExprPtr count;
  StmtList body;
  ExprPtr step;  // optional
};
struct ForRangeStmt {
  std::string label;
  std::string key_name;
  std::string value_name;
  StmtList body;
  ExprPtr start;  // optional; at least one of start and end is set
  ExprPtr end;    // optional
  ExprPtr step;   // optional
};
struct ForDestructureStmt {
  std::string label;
  std::vector<std::string> names;
  ExprPtr iterable;
  StmtList body;
};
struct WhileStmt {
  std::string label;
  ExprPtr condition;
  StmtList body;
};
struct LoopStmt {
  std::string label;
  StmtList body;
};
struct ReturnStmt { ExprPtr value; };  // `empty` at `return` without value
struct BreakStmt { std::string label; };
struct ContinueStmt { std::string label; };

// Alternative index == StmtKind number.
using StmtNode = std::variant<
    EmptyStmt, ExprStmt, LetStmt, UseStmt, DeclareStmt, AssignStmt, PrintStmt, PrintlnStmt,
    IfStmt, TryStmt, ThrowStmt, FnStmt, ClassStmt, ForStmt, ForCountStmt, ForRangeStmt,
    ForDestructureStmt, WhileStmt, LoopStmt, ReturnStmt, BreakStmt, ContinueStmt>;
static_assert(std::variant_size_v<StmtNode> == kStmtKindCount);

struct Stmt {
  StmtNode node;

  Stmt() : node(EmptyStmt{}) {}
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Stmt>>>
  Stmt(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: any node struct converts
  Stmt(Stmt&&) noexcept = default;
  Stmt& operator=(Stmt&&) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  StmtKind kind() const { return static_cast<StmtKind>(node.index()); }
  std::string_view kind_name() const { return stmt_kind_name(kind()); }

  template <class T> T& as() { return *std::get_if<T>(&node); }
  template <class T> const T& as() const { return *std::get_if<T>(&node); }
  template <class T> T* get_if() { return std::get_if<T>(&node); }
  template <class T> const T* get_if() const { return std::get_if<T>(&node); }
  template <class T> bool is() const { return std::holds_alternative<T>(node); }
};

inline Expr::Expr() : node(EmptyExpr{}) {}
inline Expr::Expr(SourcePath f, std::uint64_t l, std::uint64_t c, ExprNode n)
    : file(std::move(f)), node(std::move(n)), line(l), column(c) {}
template <class Node, class>
Expr::Expr(SourcePath f, std::uint64_t l, std::uint64_t c, Node&& n)
    : file(std::move(f)),
      node(std::in_place_type<std::decay_t<Node>>, std::forward<Node>(n)),
      line(l),
      column(c) {}
inline Expr::Expr(const ParserToken& at, ExprNode n)
    : Expr(at.path, at.line, at.column, std::move(n)) {}

template <class Node, class... Args>
ExprPtr make_expr(const ParserToken& at, Args&&... args) {
  return std::make_unique<Expr>(at.path, at.line, at.column, Node{std::forward<Args>(args)...});
}

}  // namespace qx
