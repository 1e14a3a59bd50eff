// The syntax tree itself: kind tables, the member table, dropping deep trees.
#include <gtest/gtest.h>

#include "parser/ast.h"
#include "parser/ast_print.h"

namespace qx {
namespace {

// The array is written in enum order, so each index doubles as the kind's number: 0 is "int", 26
// is "plus_assign" and 36 is "match". A kind added or moved in the enum has to be added or moved
// here too.
TEST(Ast, ExprKindNamesFollowTheKindNumbers) {
  const char* names[] = {"int", "float", "string", "template_string", "variable", "bool", "null",
                         "empty", "expression_list", "destructure", "binary", "not", "bit_not",
                         "assign", "fn", "call", "new", "regex", "array", "object", "property",
                         "statement", "postfix_increment", "postfix_decrement", "prefix_increment",
                         "prefix_decrement", "plus_assign", "minus_assign", "multiply_assign",
                         "divide_assign", "modulo_assign", "shift_left_assign",
                         "shift_right_assign", "bit_and_assign", "bit_xor_assign", "bit_or_assign",
                         "match"};
  // A length mismatch stops the build, so the loop below can't read past the array.
  static_assert(std::size(names) == kExprKindCount);
  for (std::size_t i = 0; i < kExprKindCount; ++i) {
    EXPECT_EQ(expr_kind_name(static_cast<ExprKind>(i)), names[i]) << i;
  }
}

TEST(Ast, StmtKindNamesFollowTheKindNumbers) {
  const char* names[] = {"empty", "expr", "let", "use", "declare", "assign", "print", "println",
                         "if", "try", "throw", "fn", "class", "for", "for_count", "for_range",
                         "for_destructure", "while", "loop", "return", "break", "continue"};
  static_assert(std::size(names) == kStmtKindCount);
  for (std::size_t i = 0; i < kStmtKindCount; ++i) {
    EXPECT_EQ(stmt_kind_name(static_cast<StmtKind>(i)), names[i]) << i;
  }
}

// The kind comes from which node type the variant holds, so the order of the variant's
// alternatives has to match the enum. A default-constructed Stmt is an Empty one.
TEST(Ast, VariantIndexIsTheKind) {
  Expr e(SourcePath("p"), 3, 4, ExprNode(MatchExpr{}));
  EXPECT_EQ(e.kind(), ExprKind::Match);
  EXPECT_EQ(e.kind_name(), "match");
  EXPECT_EQ(e.file.str(), "p");
  Stmt s(ForDestructureStmt{});
  EXPECT_EQ(s.kind(), StmtKind::ForDestructure);
  EXPECT_EQ(Stmt().kind(), StmtKind::Empty);
}

TEST(Ast, CompoundAssignKindsMapBothWays) {
  for (int t = static_cast<int>(TokenKind::PlusAssign); t <= static_cast<int>(TokenKind::BitOrAssign);
       ++t) {
    ExprKind k = compound_assign_kind(static_cast<TokenKind>(t));
    EXPECT_TRUE(is_compound_assign(k));
    // Both enums list the compound assignments in the same order, so a fixed offset maps one to
    // the other: token 48 gives kind 26, token 49 gives 27.
    EXPECT_EQ(static_cast<int>(k), 26 + (t - 48));
    EXPECT_EQ(static_cast<int>(compound_assign_token(k)), t);
  }
  // Match is number 36, right after bit_or_assign at 35, so this pair checks that the range
  // excludes plain assignment and ends in time.
  EXPECT_FALSE(is_compound_assign(ExprKind::Assign));
  EXPECT_FALSE(is_compound_assign(ExprKind::Match));
}

TEST(Ast, MemberTableReplacesInPlace) {
  MemberTable t;
  auto member = [](bool priv, int v) {
    ClassMember m;
    m.private_ = priv;
    m.definition = std::make_unique<Stmt>(
        ExprStmt{std::make_unique<Expr>(SourcePath("p"), 1, 1, ExprNode(IntExpr{v}))});
    return m;
  };
  t.insert("a", member(true, 1));
  t.insert("b", member(true, 2));
  // The second "a" overwrites slot 0 with value 3 and private_ false; the size stays 2 and "b"
  // keeps slot 1.
  t.insert("a", member(false, 3));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].name, "a");
  EXPECT_FALSE(t[0].member.private_);
  EXPECT_EQ(t[0].member.definition->as<ExprStmt>().value->as<IntExpr>().value, 3);
  EXPECT_EQ(t[1].name, "b");
  EXPECT_EQ(t.find("b")->definition->as<ExprStmt>().value->as<IntExpr>().value, 2);
}

// Trees far deeper than any recursion could survive are dropped flat.
constexpr int kDeep = 200'000;

ExprPtr leaf(const SourcePath& p) { return std::make_unique<Expr>(p, 1, 1, ExprNode(IntExpr{1})); }

TEST(Ast, DroppingADeepBinaryChainDoesNotRecurse) {
  SourcePath p("deep");
  ExprPtr e = leaf(p);
  for (int i = 0; i < kDeep; ++i) {
    ParserToken op{p, 0, 1, 1, 1, TokenKind::Plus};
    // The tree so far becomes the left operand, so the chain grows one level per pass without
    // recursion in the building.
    e = std::make_unique<Expr>(p, 1, 1, ExprNode(BinaryExpr{op, std::move(e), leaf(p)}));
  }
  // This is the real check: a destructor taking stack frames per level would overflow here and
  // crash the test.
  e.reset();
  SUCCEED();
}

TEST(Ast, DroppingDeeplyNestedStatementsAndListsDoesNotRecurse) {
  SourcePath p("deep");
  StmtList body;
  for (int i = 0; i < kDeep; ++i) {
    // Alternate statement lists, expression lists and single children.
    StmtList inner;
    inner.push_back(Stmt(ExprStmt{leaf(p)}));
    ExprList items;
    // The previous body moves into the innermost node, so each pass wraps it in a loop, a
    // statement list, an array and a statement expression.
    items.push_back(Expr(p, 1, 1, ExprNode(StatementExpr{std::move(body)})));
    inner.push_back(Stmt(ExprStmt{std::make_unique<Expr>(p, 1, 1, ExprNode(ArrayExpr{std::move(items)}))}));
    LoopStmt loop;
    loop.body = std::move(inner);
    // A moved-from list has no guaranteed content, so it is emptied before reuse.
    body.clear();
    body.push_back(Stmt(std::move(loop)));
  }
  body.clear();
  SUCCEED();
}

TEST(Ast, MoveAssigningOverADeepTreeDropsItFlat) {
  SourcePath p("deep");
  Expr e = Expr(p, 1, 1, ExprNode(IntExpr{0}));
  for (int i = 0; i < kDeep; ++i) {
    e = Expr(p, 1, 1, ExprNode(NotExpr{std::make_unique<Expr>(std::move(e))}));
  }
  // The assignment has to release 200,000 nested nodes while storing the new one; printing 7 shows
  // the new value survived.
  e = Expr(p, 1, 1, ExprNode(IntExpr{7}));
  EXPECT_EQ(to_sexpr(e), "7");
}

}  // namespace
}  // namespace qx
