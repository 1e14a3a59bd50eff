// Statement forms and the statement-level messages.
#include <gtest/gtest.h>

#include "parse_helpers.h"

namespace qx::test {
namespace {

// Rows of statement texts are checked against their printed tree or their error message through
// one parameterized body. A further small table prints positions for statements that have no
// expression of their own. The remaining tests drive the parser or inspect nodes directly, for
// things a printed tree cannot show: replaced class members, an optional import list, the parser's
// depth and position after a run, and the full display form of a syntax error.
const ParseCase kStatements[] = {
    {"", ""},
    {"\n;\n,,;  \n", ""},
    // Declarations, command forms and expression statements.
    {"x", "(declare x)"},
    {"x;", "(declare x)"},
    {"a b c", "(declare a b c)"},
    {"a\nb", "(declare a) (declare b)"},
    {"this", "this"},
    {"x = 1", "(= x 1)"},
    {"fn f() { x }", "(fn-decl f () (do x))"},
    {"fn f() { x\n y }", "(fn-decl f () (do x y))"},
    {"fn f() { a b }", "(fn-decl f () (do (declare a b)))"},
    {"fn f() { x }\ny", "(fn-decl f () (do x)) (declare y)"},
    {"echo \"hi\"", "(call echo \"hi\")"},
    {"echo(\"hi\")", "(call echo \"hi\")"},
    {"echo", "(declare echo)"},
    {"echo\n1", "(declare echo) 1"},
    {"include \"f.qx\"", "(call include \"f.qx\")"},
    {"include_once \"f.qx\"", "(call include_once \"f.qx\")"},
    {"echo 1 + 2", "(call echo (+ 1 2))"},
    {"echo x y", "(call echo x) (declare y)"},
    // let, use, print.
    {"let x", "(let x empty)"},
    {"let x = 1 + 2", "(let x (+ 1 2))"},
    {"use \"m.qx\"", "(use \"m.qx\")"},
    {"use m {a, b}", "(use m {a b})"},
    {"use m {a, b,}", "(use m {a b})"},
    {"use m {}", "(use m {})"},
    {"print 1, 2", "(print 1) 2"},
    {"println x", "(println x)"},
    {"print", "1:6: Expression ended unexpectedly"},
    // return and throw take a value only on their own line.
    {"fn f() { return }", "(fn-decl f () (do (return empty)))"},
    {"fn f() { return\n1 }", "(fn-decl f () (do (return empty) 1))"},
    {"fn f() { return 1 }", "(fn-decl f () (do (return 1)))"},
    {"return;", "(return empty)"},
    {"throw", "(throw empty)"},
    {"throw e", "(throw e)"},
    // fn declarations.
    {"fn f(a, b = 1) { return a }", "(fn-decl f (a b=1) (do (return a)))"},
    {"fn f(a b\nc) {}", "(fn-decl f (a b c) (do))"},
    {"fn f(a = 1 b) {}", "(fn-decl f (a=1 b) (do))"},
    // if chains.
    {"if a {} else {}", "(if a (do) (do))"},
    {"if a {}\nelse {}", "(if a (do) (do))"},
    {"if a\n{}", "(if a (do))"},
    {"if a {} elseif b {} else {}", "(if a (do) (do (if b (do) (do))))"},
    {"if a {}\nelseif b {}\nelseif c {}", "(if a (do) (do (if b (do) (do (if c (do))))))"},
    {"if a {} else if b {} else {}", "(if a (do) (do (if b (do) (do))))"},
    {"if a { 1 } else { 2 }", "(if a (do 1) (do 2))"},
    // Loops and labels.
    {"while x { break }", "(while x (do (break)))"},
    {"while:outer x { break:outer }", "(while :outer x (do (break :outer)))"},
    {"loop { continue }", "(loop (do (continue)))"},
    {"loop:l { continue:l }", "(loop :l (do (continue :l)))"},
    {"for {}", "(loop (do))"},
    {"for:l {}", "(loop :l (do))"},
    {"for 3 {}", "(for-count 3 (do))"},
    {"for 10 step 2 {}", "(for-count 10 step 2 (do))"},
    {"for x {}", "(for-count x (do))"},
    {"for x in [1, 2] {}", "(for x in [1 2] (do))"},
    {"for x in items step 2 {}", "(for x in items step 2 (do))"},
    {"for k, v in obj {}", "(for k v in obj (do))"},
    {"for k v in obj {}", "(for k v in obj (do))"},
    {"for k\n, v\n in obj {}", "(for k v in obj (do))"},
    {"for:l i in a {}", "(for :l i in a (do))"},
    {"for i in 0..10 step 2 {}", "(for-range i from 0 to 10 step 2 (do))"},
    {"for i in 0..10 {}", "(for-range i from 0 to 10 (do))"},
    {"for k, v in 1.. {}", "(for-range k v from 1 (do))"},
    {"for i in ..5 {}", "(for-range i to 5 (do))"},
    {"for ..5 {}", "(for-range to 5 (do))"},
    {"for 1.. step 2 {}", "(for-range from 1 step 2 (do))"},
    {"for (a, b) in pairs {}", "(for-destructure (a b) in pairs (do))"},
    {"for (a) in pairs {}", "(for-destructure (a) in pairs (do))"},
    {"for i in a\n{}", "(for i in a (do))"},
    // try.
    {"try { } catch e { }", "(try (do) e (do))"},
    {"try {}\ncatch e {}", "(try (do) e (do))"},
    {"try { throw 1 } catch e { print e }", "(try (do (throw 1)) e (do (print e)))"},
    // Classes: members in first-insertion order, the last definition wins.
    {"class A { pub x: 1\n y\n m(a) { return a }\n pub new() {} }",
     "(class A (pub x 1) (priv y empty) (priv m (fn-decl m (a) (do (return a)))) "
     "(pub new (fn-decl new () (do))))"},
    {"class A { a: 1\n b: 2\n pub a: 3 }", "(class A (pub a 3) (priv b 2))"},
    {"class A {}", "(class A)"},
    {"class A {\n\n}", "(class A)"},
    {"class A { a b c }", "(class A (priv a empty) (priv b empty) (priv c empty))"},
};

// A missing token is reported where it was expected, on the line of what came before it. `fn f()`
// followed by a brace on the next line gives 1:7, just past the six characters, and not 2:1.
// Function, loop, try, catch, class and else need their brace on the same line, while `if a`
// accepts it on the next one. If a wrong token stands on the same line, its own column is used, as
// in `if a 1` with column 6.
const ParseCase kStatementErrors[] = {
    {"}", "1:1: Unexpected `}`: the current code block has already ended"},
    {"x = 1\n  }", "2:3: Unexpected `}`: the current code block has already ended"},
    {"fn f() {", "1:9: code block lacks the ending `}`"},
    {"fn f() {\n", "2:1: code block lacks the ending `}`"},
    {"if a {", "1:7: code block lacks the ending `}`"},
    {"let", "1:4: Variable declaration requires a name"},
    {"let 1", "1:5: Variable declaration requires a name"},
    {"use m {a b}", "1:10: use import list missing terminating `}`"},
    {"use m {a\n}", "1:9: use import list missing terminating `}`"},
    {"use m {\na}", "1:8: use import list requires identifier"},
    {"use m {1}", "1:8: use import list requires identifier"},
    {"use m {", "1:8: use import list requires identifier"},
    {"fn", "1:3: `fn` must be followed by a function name"},
    {"fn (a) {}", "1:4: `fn` must be followed by a function name"},
    {"fn f", "1:5: A function name must be followed by `(`"},
    {"fn f {}", "1:6: A function name must be followed by `(`"},
    {"fn f()", "1:7: The parameter list must be followed by `{`"},
    {"fn f()\n{}", "1:7: The parameter list must be followed by `{`"},
    {"fn f(", "1:6: Parameter list missing terminating `)`"},
    {"fn f(a,", "1:8: Parameter list missing terminating `)`"},
    {"fn f(1) {}", "1:6: Parameter requires name"},
    {"fn f(a.b) {}", "1:7: Parameter requires name"},
    {"if a", "1:5: The if condition must be followed by `{`"},
    {"if a 1", "1:6: The if condition must be followed by `{`"},
    {"if a {} elseif b", "1:17: The elseif condition requires `{`"},
    {"if a {} else", "1:13: The else branch must begin with `{`"},
    {"if a {} else\n{}", "1:13: The else branch must begin with `{`"},
    {"if a {} elseif b {} else if c {}", "1:26: The else branch must begin with `{`"},
    {"while a", "1:8: The while condition must be followed by `{`"},
    {"loop", "1:5: is required. `{`"},
    {"loop\n{}", "1:5: is required. `{`"},
    {"loop: {}", "1:7: Label is missing a name"},
    {"while:1 a {}", "1:7: Label is missing a name"},
    {"break:", "1:7: Loop jump label is missing a name"},
    {"continue:1", "1:10: Loop jump label is missing a name"},
    {"for:l\n{}", "2:3: The for expression must be followed by `{`"},
    // The names form needs the name right after `for` (and its label).
    {"for\ni in a {}", "2:3: The for expression must be followed by `{`"},
    {"for", "1:4: Expression ended unexpectedly"},
    {"for i in", "1:9: Expression ended unexpectedly"},
    {"for i in a", "1:11: The for expression must be followed by `{`"},
    {"for i, in a {}", "1:6: The for expression must be followed by `{`"},
    {"for i x y {}", "1:7: The for expression must be followed by `{`"},
    {"for .. {}", "1:8: `..` The interval requires at least one boundary"},
    {"for i in .. {}", "1:13: `..` The interval requires at least one boundary"},
    {"for .. step 2 {}", "1:15: `..` The interval requires at least one boundary"},
    {"for i in x step {}", "1:17: `step` must be followed by a step expression"},
    {"for 1..5 step {}", "1:15: `step` must be followed by a step expression"},
    {"for () in x {}", "1:5: Destructuring assignment requires at least one variable name"},
    {"for (1) in x {}",
     "1:5: Destructuring assignment currently supports only variable names, without nesting, "
     "defaults, or renaming"},
    {"for (a) x {}", "1:9: A destructuring variable in `for` must be followed by `in`"},
    {"for (a) in x", "1:13: The for expression must be followed by `{`"},
    {"try", "1:4: `try` must be followed by `{`"},
    {"try\n{}", "1:4: `try` must be followed by `{`"},
    {"try {}", "1:7: A try block must be followed by `catch`"},
    {"try {} x", "1:8: A try block must be followed by `catch`"},
    {"try {} catch {}", "1:14: `catch` must be followed by an error variable"},
    {"try {} catch e", "1:15: The catch variable must be followed by `{`"},
    {"try {} catch e\n{}", "1:15: The catch variable must be followed by `{`"},
    {"class", "1:6: `class` must be followed by a class name"},
    {"class 1 {}", "1:7: `class` must be followed by a class name"},
    {"class A", "1:8: A class name must be followed by `{`"},
    {"class A\n{}", "1:8: A class name must be followed by `{`"},
    {"class A {", "1:10: class is missing the ending `}`"},
    {"class A { x: 1", "1:15: class is missing the ending `}`"},
    {"class A { 1 }", "1:11: Class members require attribute names or method names"},
    {"class A { pub }", "1:15: Class members require attribute names or method names"},
    {"class A { m() \n{} }", "1:14: Class method parameters must be followed by `{`"},
    {"class A { m( }", "1:14: Parameter requires name"},
};

// GoogleTest allows a suite name to belong to one fixture class only, so this name has to differ
// from the fixtures of other test sources linked into the same program.
class StatementTable : public ::testing::TestWithParam<ParseCase> {};

// Valid and invalid texts share this body, because a syntax error is also returned as a string and
// compared like a tree.
TEST_P(StatementTable, PrintsExpectedTreeOrError) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(parse_show(c.source), c.expected) << describe(c);
}

// The rows show how adjacent names are told apart. `a b c` on one line is a single declaration of
// three names, while `echo x y` is a call with the one argument x followed by a declaration of y.
// A line break ends the command form, so `echo` with 1 on the next line gives a declaration and a
// separate 1. A lone name that is the whole body of a block stays an expression, as in `fn f() { x
// }`.
INSTANTIATE_TEST_SUITE_P(Forms, StatementTable, ::testing::ValuesIn(kStatements));
INSTANTIATE_TEST_SUITE_P(Errors, StatementTable, ::testing::ValuesIn(kStatementErrors));

// Position carriers: statements without an expression of their own.
const ParseCase kCarriers[] = {
    {"let x", "(let x empty@1:5)"},
    {"  return", "(return empty@1:3)"},
    {"throw\n1", "(throw empty@1:1) 1@2:1"},
    {"a b", "(declare a b empty@1:1)"},
    {"try {} catch e {}", "(try empty@1:1 (do) e (do))"},
    {"class A { x }", "(class A (priv x empty@1:11))"},
};

// Kept apart from StatementTable because these rows expect positions in the output, which that
// fixture's body does not print.
class CarrierTable : public ::testing::TestWithParam<ParseCase> {};

// A statement without a value still holds an empty expression, and its position is what the
// printed tree has to show where the statement stands. For `let x` that is the name at column 5,
// for an indented `return` the keyword at column 3. In the `throw` row the value on the next line
// is not picked up, so the empty expression stays at 1:1 and the 1 becomes its own statement at
// 2:1.
TEST_P(CarrierTable, EmptyExpressionSitsAtTheKeywordOrName) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(parse_show(c.source, {.positions = true}), c.expected) << describe(c);
}

INSTANTIATE_TEST_SUITE_P(Carriers, CarrierTable, ::testing::ValuesIn(kCarriers));

// The member a is first a public field and then a method without `pub`. The later definition
// replaces value, kind and visibility together, but the entry keeps its place ahead of b.
TEST(Statements, ClassMembersKeepFirstPlaceAndLastDefinition) {
  auto r = parse_text("class A {\n pub a: 1\n b() {}\n a() { return 2 }\n}");
  ASSERT_TRUE(r.ok());
  const auto& cls = (*r)[0].as<ClassStmt>();
  // This has to stop the test on a wrong count, since the next lines index both members.
  ASSERT_EQ(cls.members.size(), 2u);
  EXPECT_EQ(cls.members[0].name, "a");
  EXPECT_EQ(cls.members[1].name, "b");
  const ClassMember* a = cls.members.find("a");
  // A lookup can give a null pointer, as the last check of this test shows for an unknown name, so
  // the pointer is tested before it is used.
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->private_);  // the second `a` was written without `pub`
  // The kind is asserted before the node is read as a function, because the first definition of a
  // was a plain value.
  ASSERT_EQ(a->definition->kind(), StmtKind::Fn);
  EXPECT_EQ(a->definition->as<FnStmt>().name, "a");
  EXPECT_EQ(cls.members.find("c"), nullptr);
}

// Leaving out the braces and writing empty ones are different programs: the first leaves the list
// of names unset, the second sets it to a list with no names. Code that handles imports must test
// for presence and not just for emptiness.
TEST(Statements, UseNamesArePresentExactlyWhenBracesAreWritten) {
  auto plain = parse_text("use m");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE((*plain)[0].as<UseStmt>().names.has_value());
  auto braces = parse_text("use m {}");
  ASSERT_TRUE(braces.ok());
  // The presence check is an assertion because reading through an optional that holds nothing is
  // undefined behavior.
  ASSERT_TRUE((*braces)[0].as<UseStmt>().names.has_value());
  EXPECT_TRUE((*braces)[0].as<UseStmt>().names->empty());
}

// With no tokens at all, the parser has to notice the end before it looks at a current token. The
// result is a successful parse with no statements, not an error.
TEST(Statements, EmptyProgramsAndEmptyTokenVectors) {
  Parser p = Parser::new_(std::string("e.qx"), "", {});
  auto r = p.parse_program();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(p.depth(), 0u);
}

// The source nests four blocks: function, if, while and loop. Each level entered must be left
// again, since a level that stayed counted would use up part of the nesting limit for the code
// after it.
TEST(Statements, DepthReturnsToZeroAfterASuccessfulParse) {
  const char* src = "fn f() { if a { while b { loop { x } } } }";
  Parser p = Parser::with_path("d.qx", src, tokenize(Lexer::new_(src)));
  auto r = p.parse_program();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(p.depth(), 0u);
  // Equal values mean the parser stopped because the tokens ran out, not somewhere in the middle.
  EXPECT_EQ(p.position(), p.token_count());
}

TEST(Statements, SyntaxErrorCarriesFileLineAndDisplayForm) {
  auto r = parse_text("x = 1\nfn f()\n{}\n", "dir/s.qx");
  ASSERT_FALSE(r.ok());
  const SyntaxError& e = r.error();
  EXPECT_EQ(e.file, "dir/s.qx");
  EXPECT_EQ(e.line, 2u);
  EXPECT_EQ(e.column, 7u);
  EXPECT_EQ(e.source_line, "fn f()");
  EXPECT_EQ(e.to_string(),
            "dir/s.qx:2:7: Syntax error: The parameter list must be followed by `{`\n"
            "fn f()\n      ^");
}

TEST(Statements, ErrorAtEndOfTextEndingInLineFeedHasEmptySourceLine) {
  auto r = parse_text("x = [1,\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_EQ(r.error().column, 1u);
  EXPECT_EQ(r.error().source_line, "");
  EXPECT_EQ(r.error().to_string(),
            "t.qx:2:1: Syntax error: Missing terminator of list `]`\n\n^");
}

// The same call gives different positions because it depends on how far the parser has read.
// Before parsing it points at the first token, column 1. Afterwards no token is left, so it points
// one past the three characters of `a b`, at column 4.
TEST(Statements, ErrorHereIsAtTheCurrentTokenOrAtTheEnd) {
  const char* src = "a b";
  Parser p = Parser::with_path("h.qx", src, tokenize(Lexer::new_(src)));
  SyntaxError first = p.error_here("m");
  EXPECT_EQ(first.column, 1u);
  ASSERT_TRUE(p.parse_program().ok());
  SyntaxError at_end = p.error_here("m");
  EXPECT_EQ(at_end.line, 1u);
  EXPECT_EQ(at_end.column, 4u);
  EXPECT_EQ(at_end.file, "h.qx");
  // The shared error builders accept a ParserToken directly.
  ParserToken tok{SourcePath("h.qx"), 2, 3, 1, 3, TokenKind::Identifier};
  SyntaxError at_tok = SyntaxError::at_token(std::string_view(src), tok, std::string_view("m"));
  EXPECT_EQ(at_tok.to_string(), "h.qx:1:3: Syntax error: m\na b\n  ^");
}

}  // namespace
}  // namespace qx::test
