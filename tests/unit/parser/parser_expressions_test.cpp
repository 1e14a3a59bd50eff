// Expression forms: precedence, unary operators, arrows, parentheses,
// destructuring, lists, postfix chains, objects, match, literals.
#include <gtest/gtest.h>

#include "parse_helpers.h"

namespace qx::test {
namespace {

// Each table row pairs a source text with the text that parse_show must give for it, either the
// printed tree or a line, column and message. The rows reach one shared test body through a
// parameterized fixture, so a new form is covered by adding a row to a table that is already
// instantiated. A second fixture prints the same kind of tree with positions. The plain tests
// after it walk the tree node by node for details such as token kinds, and the literal tests call
// the unquoting functions directly on raw token text, without a parser.
const ParseCase kPrecedence[] = {
    // Unary operators take their operand at level 13: everything from `==` up.
    {"-1 + 2", "(- 0 (+ 1 2))"},
    {"-1 & 3", "(& (- 0 1) 3)"},
    {"-2 ** 2", "(- 0 (** 2 2))"},
    {"!a == b", "(! (== a b))"},
    {"!a && b", "(&& (! a) b)"},
    {"~a << 1", "(~ (<< a 1))"},
    {"~a | b", "(| (~ a) b)"},
    {"- -x", "(- 0 (- 0 x))"},
    {"!!x", "(! (! x))"},
    // `**` is right-associative, everything else left.
    {"2 ** 3 ** 2", "(** 2 (** 3 2))"},
    {"2 ** 3 * 4", "(* (** 2 3) 4)"},
    {"a - b - c", "(- (- a b) c)"},
    {"a / b * c % d", "(% (* (/ a b) c) d)"},
    {"a ?? b || c", "(?? a (|| b c))"},
    {"a || b && c", "(|| a (&& b c))"},
    {"a | b ^ c & d", "(| a (^ b (& c d)))"},
    {"a == b < c", "(== a (< b c))"},
    {"a === b !== c != d", "(!= (!== (=== a b) c) d)"},
    {"a <= b >= c > d < e", "(< (> (>= (<= a b) c) d) e)"},
    {"a << 1 + 2", "(<< a (+ 1 2))"},
    {"a >> b << c", "(<< (>> a b) c)"},
    {"1 + 2 * 3 - 4", "(- (+ 1 (* 2 3)) 4)"},
    // Assignments nest to the right; the target is not checked here.
    {"a = b = c", "(= a (= b c))"},
    {"a + b = c", "(= (+ a b) c)"},
    {"a = b + c", "(= a (+ b c))"},
    {"a += 1", "(+= a 1)"},
    {"a -= 1", "(-= a 1)"},
    {"a *= 2", "(*= a 2)"},
    {"a /= 2", "(/= a 2)"},
    {"a %= 2", "(%= a 2)"},
    {"a <<= 1", "(<<= a 1)"},
    {"a >>= 1", "(>>= a 1)"},
    {"a &= 1", "(&= a 1)"},
    {"a ^= 1", "(^= a 1)"},
    {"a |= 1", "(|= a 1)"},
    {"a += b = 2", "(+= a (= b 2))"},
    // Conditionals group to the right and need no `:`.
    {"a ? b : c", "(stmt (if a (do b) (do c)))"},
    {"a ? b", "(stmt (if a (do b)))"},
    {"a ? b : c ? d : e", "(stmt (if a (do b) (do (stmt (if c (do d) (do e))))))"},
    {"a ? b ? c : d : e", "(stmt (if a (do (stmt (if b (do c) (do d)))) (do e)))"},
    {"x = a ? 1 : 2", "(= x (stmt (if a (do 1) (do 2))))"},
    {"a || b ? 1 : 2", "(stmt (if (|| a b) (do 1) (do 2)))"},
    // A line break before a two-operand or lowest-level operator continues.
    {"y = x\n- 1", "(= y (- x 1))"},
    {"y = 1;\n* 2", "(= y (* 1 2))"},
    {"y = a\n? 1\n: 2", "(= y (stmt (if a (do 1) (do 2))))"},
    {"y\n= 3", "2:1: Expected an expression, found `=`"},
    {"z = y\n= 3", "(= z (= y 3))"},
    // `(`, `[` and `++` on a new line start something new.
    {"x = f\n(1)", "(= x f) 1"},
    {"x = a\n[1]", "(= x a) [1]"},
    {"x = a\n++b", "(= x a) (pre++ b)"},
};

// What a parenthesis means is settled by what follows its closing partner. `(a, b)` becomes
// parameters before `->`, a destructuring target before `=`, and a list value otherwise. A single
// element in plain parentheses is just that element, so `(1)` prints 1 while `(1, 2)` and `()`
// print lists. Conversion failures for arrows are reported at the arrow: in `f = (a.b) -> 1` the
// arrow is at column 11. Failures for destructuring are reported at the opening parenthesis
// instead.
const ParseCase kArrowsAndParens[] = {
    {"f = x -> x + 1", "(= f (fn \"\" (x) (+ x 1)))"},
    {"f = (a, b = 2) -> a", "(= f (fn \"\" (a b=2) a))"},
    {"f = (a b) -> a", "(= f (fn \"\" (a b) a))"},
    {"f = (a, b)\n-> a", "(= f (fn \"\" (a b) a))"},
    {"f = () -> 1", "(= f (fn \"\" () 1))"},
    {"f = (x) -> { return x }", "(= f (fn \"\" (x) (return x)))"},
    {"f = x -> { return x }", "(= f (fn \"\" (x) (return x)))"},
    {"f = x ->\n{a: x}", "(= f (fn \"\" (x) {\"a\": x}))"},
    {"f = x -> y -> x", "(= f (fn \"\" (x) (fn \"\" (y) x)))"},
    {"f = (a = (b = 1) -> b) -> a", "(= f (fn \"\" (a=(fn \"\" (b=1) b)) a))"},
    {"f = (a = 1 = 2) -> a", "(= f (fn \"\" (a=(= 1 2)) a))"},
    {"f = ((a)) -> 1", "(= f (fn \"\" (a) 1))"},
    {"f = (a.b) -> 1", "1:11: The left side of the arrow function requires parameter names"},
    {"f = ((a = 1)) -> 1", "1:15: The left side of the arrow function requires parameter names"},
    {"f = (a\n= 1) -> 2", "2:6: The left side of the arrow function requires parameter names"},
    {"f = (a, 1) -> 2", "1:12: Arrow function parameters can only be variable names"},
    {"f = 1 -> 2", "1:7: The left side of the arrow function requires parameter names"},
    // Destructuring targets.
    {"(a, b) = [1, 2]", "(= (destructure a b) [1 2])"},
    {"(a) = x", "(= (destructure a) x)"},
    {"(a b\nc) = x", "(= (destructure a b c) x)"},
    {"() = x", "1:1: Destructuring assignment requires at least one variable name"},
    {"(a, 1) = x",
     "1:1: Destructuring assignment currently supports only variable names, without nesting, "
     "defaults, or renaming"},
    {"(a.b) = x",
     "1:1: Destructuring assignment currently supports only variable names, without nesting, "
     "defaults, or renaming"},
    // Plain parentheses.
    {"x = ()", "(= x (list))"},
    {"x = (1)", "(= x 1)"},
    {"x = (1, 2)", "(= x (list 1 2))"},
    {"x = (1 2)", "(= x (list 1 2))"},
    {"x = (a, b = 1)", "(= x (list a (= b 1)))"},
    {"x = (a.b).c", "(= x (. a \"b\" \"c\"))"},
    {"x = (f)(1)", "(= x (call f 1))"},
};

// Elements need no comma, so spacing and operators decide where one ends. `[a [0]]` has two
// elements because of the space, while `[a[0]]` has one indexed element. A minus still joins its
// neighbours, which makes `[1 -2]` the single element 1 - 2. Consecutive property and index steps
// collect in one flat path node, as in `a.b[i].c`, and a call closes that path, so the `.c` in
// `a.b(1).c` starts a new path around the call. After a dot, keywords such as `class` and `for`
// are plain names.
const ParseCase kListsAndPostfix[] = {
    {"x = [1 2 3]", "(= x [1 2 3])"},
    {"x = [1, 2, 3,]", "(= x [1 2 3])"},
    {"x = [1\n2\n3]", "(= x [1 2 3])"},
    {"x = [1; 2;; 3]", "(= x [1 2 3])"},
    {"x = [1 -2]", "(= x [(- 1 2)])"},
    {"x = []", "(= x [])"},
    {"x = [[1] [2]]", "(= x [[1] [2]])"},
    {"x = [a [0]]", "(= x [a [0]])"},
    {"x = [a[0]]", "(= x [(. a 0)])"},
    {"x = a.b.c", "(= x (. a \"b\" \"c\"))"},
    {"x = a.b[i].c", "(= x (. a \"b\" i \"c\"))"},
    {"x = a[1][2]", "(= x (. a 1 2))"},
    {"x = a.new", "(= x (. a \"new\"))"},
    {"x = a.class.for", "(= x (. a \"class\" \"for\"))"},
    {"x = a\n.b\n\n.c", "(= x (. a \"b\" \"c\"))"},
    {"x = a.b(1).c", "(= x (. (call (. a \"b\") 1) \"c\"))"},
    {"x = f(1, 2)", "(= x (call f 1 2))"},
    {"x = f(1 2)", "(= x (call f 1 2))"},
    {"x = f()()", "(= x (call (call f)))"},
    {"x = f(\n1,\n2,\n)", "(= x (call f 1 2))"},
    {"x = C::new(1, 2)", "(= x (new C new 1 2))"},
    {"x = C::make()", "(= x (new C make))"},
    {"x = a.C::new()", "(= x (new (. a \"C\") new))"},
    {"x = a ? C::new() : 1", "(= x (stmt (if a (do (new C new)) (do 1))))"},
    {"x++", "(post++ x)"},
    {"x--", "(post-- x)"},
    {"++x", "(pre++ x)"},
    {"--x", "(pre-- x)"},
    {"++a.b", "(pre++ (. a \"b\"))"},
    {"a[0]++", "(post++ (. a 0))"},
    {"x = -a.b", "(= x (- 0 (. a \"b\")))"},
    {"x = -f(1)", "(= x (- 0 (call f 1)))"},
};

// The largest accepted integer is the signed 64-bit maximum, and one more is an error at the
// literal's first column. The message repeats the literal as written, underscores included.
// Statement forms used as values are wrapped in a stmt node. A function literal ends at its
// closing brace, so `fn() {}(1)` gives two statements and no call. When the text runs out, the
// error sits one past its end: `x = -` has five characters and reports column 6, and a final line
// feed moves the report to 2:1.
const ParseCase kPrimaries[] = {
    {"x = 9223372036854775807", "(= x 9223372036854775807)"},
    {"x = 9223372036854775808", "1:5: Integer `9223372036854775808` out of representable range"},
    {"x = 1_000_000", "(= x 1000000)"},
    {"x = 99_999_999_999_999_999_999",
     "1:5: Integer `99_999_999_999_999_999_999` out of representable range"},
    {"x = 1.5", "(= x 1.5)"},
    {"x = .5", "(= x 0.5)"},
    {"x = 1_0.2_5", "(= x 10.25)"},
    {"x = 2.0", "(= x 2.0)"},
    {"x = true", "(= x true)"},
    {"x = false", "(= x false)"},
    {"x = null", "(= x null)"},
    {"x = empty", "(= x empty)"},
    {"x = \"a b\"", "(= x \"a b\")"},
    {"x = 'a\"b'", "(= x \"a\\\"b\")"},
    {"x = `a ${b}`", "(= x `a ${b}`)"},
    {"x = /ab+c/gi", "(= x (regex /ab+c/gi))"},
    {"x = a / b / c", "(= x (/ (/ a b) c))"},
    {"x = fn(a) { return a }", "(= x (fn \"\" (a) (return a)))"},
    {"x = fn() {}(1)", "(= x (fn \"\" ())) 1"},
    {"x = if a { 1 } else { 2 }", "(= x (stmt (if a (do 1) (do 2))))"},
    {"x = while a { break }", "(= x (stmt (while a (do (break)))))"},
    {"x = for 3 {}", "(= x (stmt (for-count 3 (do))))"},
    {"x = try {} catch e {}", "(= x (stmt (try (do) e (do))))"},
    {"x = print 1", "(= x (stmt (print 1)))"},
    {"x = return", "(= x (stmt (return empty)))"},
    {"x = let", "1:5: Expected an expression, found `let`"},
    {"x = use", "1:5: Expected an expression, found `use`"},
    {"x = class", "1:5: Expected an expression, found `class`"},
    {"x = throw", "1:5: Expected an expression, found `throw`"},
    {"x = new", "1:5: Expected an expression, found `new`"},
    {"x = else", "1:5: Expected an expression, found `else`"},
    {"x = in", "1:5: Expected an expression, found `in`"},
    {"x = #", "1:5: Expected an expression, found `#`"},
    {"x = )", "1:5: Expected an expression, found `)`"},
    {"x = =>", "1:5: Expected an expression, found `=>`"},
    {"x = ", "1:5: Expression ended unexpectedly"},
    {"x = -", "1:6: Expression ended unexpectedly"},
    {"x = 1 +\n", "2:1: Expression ended unexpectedly"},
};

// Keys are stored as text in the order written, and duplicates are both kept, unlike class
// members, where a later definition replaces the earlier one. A numeric key keeps its spelling, so
// `1_0` stays "1_0", although the same digits used as a value lose the underscore. A function
// stored under a plain key takes that key as its name, as `{g: fn(a) {}}` shows. A method's
// opening brace must be on the same line as its parameter list; otherwise the error points just
// after the closing parenthesis, here column 9.
const ParseCase kObjects[] = {
    {"x = {a: 1, \"b c\": 2, 3: 4}", "(= x {\"a\": 1 \"b c\": 2 \"3\": 4})"},
    {"x = {1_0: 1, 2.5: 2}", "(= x {\"1_0\": 1 \"2.5\": 2})"},
    {"x = {a: 1 a: 2}", "(= x {\"a\": 1 \"a\": 2})"},
    {"x = {\n a: 1\n b: 2\n}", "(= x {\"a\": 1 \"b\": 2})"},
    {"x = {}", "(= x {})"},
    {"x = {f(x) { return x }}", "(= x {\"f\": (fn \"f\" (x) (return x))})"},
    {"x = {g: fn(a) {}}", "(= x {\"g\": (fn \"g\" (a))})"},
    {"x = {'k': fn() {}}", "(= x {\"k\": (fn \"'k'\" ())})"},
    {"x = {a: 1}.a", "(= x (. {\"a\": 1} \"a\"))"},
    {"x = {[a]: 1}", "1:6: Object attribute key can only be an identifier, string or number"},
    {"x = {a 1}", "1:6: Object attribute requires `:` or `(`"},
    {"x = {a: 1", "1:10: Object literal missing terminating `}`"},
    {"x = {a: 1,", "1:11: Object literal missing terminating `}`"},
    {"x = {", "1:6: Object literal missing terminating `}`"},
    {"x = {f()\n{}}", "1:9: Object method parameters must be followed by `{`"},
};

// The `_` is parsed as an ordinary name, so `_ + 1` is a normal pattern expression and not a
// default arm followed by something else. Arms may be separated by a comma or a line break. Braces
// after `=>` hold statements, which is why `{ print 1 }` prints as a stmt node. A finished match
// can be followed by postfix steps such as `.y`. A missing `=>` is reported at the token found in
// its place: in `{ 1 2 }` that is the 2 at column 17.
const ParseCase kMatch[] = {
    {"x = match v { 1 => \"a\", _ => \"b\" }", "(= x (match v (1 => \"a\") (_ => \"b\")))"},
    {"x = match v {\n 1 => 2\n 3 => 4\n}", "(= x (match v (1 => 2) (3 => 4)))"},
    {"x = match v { _ + 1 => 2 }", "(= x (match v ((+ _ 1) => 2)))"},
    {"x = match v { _ => { print 1 } }", "(= x (match v (_ => (stmt (print 1)))))"},
    {"x = match v {}.y", "(= x (. (match v) \"y\"))"},
    {"x = match v", "1:12: match requires `{` after the expression"},
    {"x = match v {", "1:14: match lacks the ending `}`"},
    {"x = match v { 1 2 }", "1:17: match branch requires `=>`"},
};

// A wrong token is reported at its own column, and a missing one at the end of the text is
// reported one past the last character. `x = C::new 1` therefore gives column 12, where the 1
// stands, and `x = C::new` gives column 11. The row `a.1` is no error at all: `.1` is read as a
// number, so the text splits into an assignment and the separate statement 0.1.
const ParseCase kPostfixErrors[] = {
    {"x = a.", "1:7: `.` must be followed by a property name"},
    {"x = a.(1)", "1:7: `.` must be followed by a property name"},
    {"x = a.1", "(= x a) 0.1"},
    {"x = C::", "1:8: `::` must be followed by a constructor name"},
    {"x = C::1", "1:8: `::` must be followed by a constructor name"},
    {"x = C::new", "1:11: A constructor name must be followed by `(`"},
    {"x = C::new 1", "1:12: A constructor name must be followed by `(`"},
    {"x = a[1", "1:8: `[` is missing the corresponding `]`"},
    {"x = a[1 2]", "1:9: `[` is missing the corresponding `]`"},
    {"x = f(1, 2", "1:11: Missing terminator of list `)`"},
    {"x = [1, 2", "1:10: Missing terminator of list `]`"},
    {"x = (1, 2", "1:10: Missing terminator of list `)`"},
    {"x = fn {}", "1:8: `fn` requires a parameter list beginning with `(`"},
    {"x = fn() 1", "1:10: The parameter list must be followed by `{`"},
};

// The class is empty because it only fixes the parameter type and gives the tables below a common
// suite name to attach to.
class ExpressionTable : public ::testing::TestWithParam<ParseCase> {};

// Success and failure can share this body because parse_show turns both into one string. A row
// that expects a tree but hits a syntax error fails with the position and message in the output,
// so no separate check for success is needed.
TEST_P(ExpressionTable, PrintsExpectedTreeOrError) {
  const ParseCase& c = GetParam();
  // GoogleTest names rows by index unless told otherwise, so the source text is added to the
  // failure output to identify the row. The comparison is by content, since the left side is a
  // std::string.
  EXPECT_EQ(parse_show(c.source), c.expected) << describe(c);
}

// A table runs only once it is instantiated here, and the prefix must be unique within the
// fixture. The rows of this one pin down that a unary minus takes in more than its neighbour: `-1
// + 2` prints as 0 - (1 + 2), which is -3 and not 1, while `-1 & 3` stops before the `&` because
// that binds more loosely than `==`.
INSTANTIATE_TEST_SUITE_P(Precedence, ExpressionTable, ::testing::ValuesIn(kPrecedence));
INSTANTIATE_TEST_SUITE_P(ArrowsAndParens, ExpressionTable, ::testing::ValuesIn(kArrowsAndParens));
INSTANTIATE_TEST_SUITE_P(ListsAndPostfix, ExpressionTable, ::testing::ValuesIn(kListsAndPostfix));
INSTANTIATE_TEST_SUITE_P(Primaries, ExpressionTable, ::testing::ValuesIn(kPrimaries));
INSTANTIATE_TEST_SUITE_P(Objects, ExpressionTable, ::testing::ValuesIn(kObjects));
INSTANTIATE_TEST_SUITE_P(Match, ExpressionTable, ::testing::ValuesIn(kMatch));
INSTANTIATE_TEST_SUITE_P(PostfixErrors, ExpressionTable, ::testing::ValuesIn(kPostfixErrors));

// Positions: each node at the token the tree description names.
const ParseCase kPositions[] = {
    {"x = -a", "(= x@1:1 (- 0@1:5 a@1:6)@1:5)@1:3"},
    {"x = a + b", "(= x@1:1 (+ a@1:5 b@1:9)@1:7)@1:3"},
    {"a.b.c", "(. a@1:1 \"b\"@1:3 \"c\"@1:5)@1:1"},
    {"f(1)", "(call f@1:1 1@1:3)@1:2"},
    {"echo 1", "(call echo@1:1 1@1:6)@1:1"},
    {"x = C::make()", "(= x@1:1 (new C@1:5 make)@1:8)@1:3"},
    {"x = (a) -> a", "(= x@1:1 (fn \"\" (a) a@1:12)@1:5)@1:3"},
    {"x = a -> a", "(= x@1:1 (fn \"\" (a) a@1:10)@1:7)@1:3"},
    {"x = ((a)) -> a", "(= x@1:1 (fn \"\" (a) a@1:14)@1:11)@1:3"},
    {"x = a ? 1", "(= x@1:1 (stmt (if a@1:5 (do 1@1:9)))@1:7)@1:3"},
    {"x = [1]", "(= x@1:1 [1@1:6]@1:5)@1:3"},
    {"x = (1, 2)", "(= x@1:1 (list 1@1:6 2@1:9)@1:5)@1:3"},
    {"(a) = 1", "(= (destructure a)@1:1 1@1:7)@1:5"},
    {"x = match v { _ => { } }", "(= x@1:1 (match v@1:11 (_ => (stmt)@1:20))@1:5)@1:3"},
    {"x++", "(post++ x@1:1)@1:2"},
    {"x = if a {}", "(= x@1:1 (stmt (if a@1:8 (do)))@1:5)@1:3"},
    // Columns count characters, not bytes.
    {"x = \"\xC3\xA9\xC3\xA9\" + y", "(= x@1:1 (+ \"\xC3\xA9\xC3\xA9\"@1:5 y@1:12)@1:10)@1:3"},
};

// Rows with positions need their own fixture: attached to ExpressionTable they would run through
// the body that prints without positions, and every row would fail.
class PositionTable : public ::testing::TestWithParam<ParseCase> {};

// The node's position is that of the token that makes the construct, not always its first token.
// In `a + b` the sum sits at the `+`, a call with parentheses at the `(`, a constructor call at
// the constructor's name, and a property path at its first name. An arrow function sits at the `(`
// of a plain parameter list, but at the `->` when its parameter is a bare name or is wrapped
// twice, as in `((a)) -> a`.
TEST_P(PositionTable, NodesSitAtTheirTokens) {
  const ParseCase& c = GetParam();
  // Only the positions option is changed; the other options keep their defaults. Each printed
  // expression then carries @line:column. In the row with two accented letters the `+` is expected
  // at column 10, whereas counting the two bytes of each letter would give 12.
  EXPECT_EQ(parse_show(c.source, {.positions = true}), c.expected) << describe(c);
}

INSTANTIATE_TEST_SUITE_P(Positions, PositionTable, ::testing::ValuesIn(kPositions));

// There is no separate node for negation, so code that walks the tree meets a BinaryExpr whose
// left side is a zero absent from the source. The test checks what the printed form leaves out:
// the operator token's kind, and the file path held by both token and node.
TEST(Expressions, UnaryMinusIsZeroMinusOperandAtTheMinusToken) {
  auto r = parse_text("x = -y");
  // The assertion must stop the test here, because the next line reads the result as a program.
  ASSERT_TRUE(r.ok());
  // The path goes from the first statement to its expression, then to the assigned value. The
  // reference points into the tree owned by r, so r has to stay alive while value and b are used.
  const Expr& value = *(*r)[0].as<ExprStmt>().value->as<AssignExpr>().value;
  const auto& b = value.as<BinaryExpr>();
  EXPECT_EQ(b.operator_.kind, TokenKind::Minus);
  EXPECT_EQ(b.operator_.column, 5u);
  EXPECT_EQ(b.operator_.path.str(), "t.qx");
  EXPECT_EQ(b.left->as<IntExpr>().value, 0);
  // The made-up zero borrows the minus token's position, column 5 in `x = -y`, so errors about it
  // still point at real source text.
  EXPECT_EQ(b.left->column, 5u);
  EXPECT_EQ(b.right->as<VariableExpr>().name, "y");
  EXPECT_EQ(value.file.str(), "t.qx");
}

// This ties three orders together: the list of operators below, the expression kinds starting at
// 26 and the token kinds starting at 48. Adding or moving an enumerator ahead of either run shifts
// the numbers and fails the test, which is a sign that code relying on a fixed distance between
// the two needs checking.
TEST(Expressions, CompoundAssignmentKindsFollowTheAssignmentTokens) {
  const char* ops[] = {"+=", "-=", "*=", "/=", "%=", "<<=", ">>=", "&=", "^=", "|="};
  for (int i = 0; i < 10; ++i) {
    std::string src = std::string("a ") + ops[i] + " 1";
    auto r = parse_text(src);
    ASSERT_TRUE(r.ok()) << src;
    const Expr& e = *(*r)[0].as<ExprStmt>().value;
    EXPECT_EQ(static_cast<int>(e.kind()), 26 + i) << src;
    EXPECT_EQ(static_cast<int>(e.compound_assign().operator_), 48 + i) << src;
    EXPECT_EQ(e.compound_assign().target.as<VariableExpr>().name, "a");
  }
}

// The first field is the whole token with its quotes, and the second is the text left after
// unquoting. Unlike ParseCase, nothing here goes through the parser.
struct LiteralCase {
  const char* token_text;
  const char* value;
};

// The raw string rows hand over backslash and letter as two characters, so `\n` in the token is
// two characters while the expected value holds a real line feed. The last rows use ordinary
// literals, where C++ itself removes one level of backslashes first.
const LiteralCase kStringLiterals[] = {
    {R"("abc")", "abc"},
    {R"('abc')", "abc"},
    {R"("a\"b")", "a\"b"},
    {R"('it\'s')", "it's"},
    {R"("a\\b")", "a\\b"},
    {R"("a\nb\tc\rd")", "a\nb\tc\rd"},
    {R"("a\`b")", "a`b"},
    {R"("a\qb")", "a\\qb"},     // unknown escapes keep the backslash
    {R"("a\$b")", "a\\$b"},
    {"\"abc", "\"abc"},          // unterminated: the opening quote stays
    {"\"", "\""},
    {"\"ab\\", "\"ab\\"},        // a backslash at the very end stays
    {"\"\"", ""},
};

// The expectation does not stop the loop, so one run reports each failing literal along with its
// token text.
TEST(Literals, StringLiteralTextRemovesQuotesAndResolvesEscapes) {
  for (const LiteralCase& c : kStringLiterals) {
    EXPECT_EQ(string_literal_text(c.token_text), c.value) << c.token_text;
  }
}

// Tags such as `${b}` come through as plain text at this stage. An escaped `\${x}` keeps its
// backslash, so the result still differs from a real tag, while escapes such as `\n` are already
// resolved.
const LiteralCase kTemplateLiterals[] = {
    {"`a ${b} c`", "a ${b} c"},
    {"`a\\nb`", "a\nb"},
    {"`a\\`b`", "a`b"},
    {"`\\${x}`", "\\${x}"},
    {"`abc", "`abc"},  // unterminated
    {"``", ""},
};

TEST(Literals, TemplateTextKeepsTagsAndResolvesEscapes) {
  for (const LiteralCase& c : kTemplateLiterals) {
    EXPECT_EQ(template_literal_text(c.token_text), c.value) << c.token_text;
  }
}

// A missing closing quote is not a syntax error: parsing succeeds, and the leftover opening quote
// in the value is the visible trace of it. Stripping that quote would make the value equal to that
// of a properly closed string.
TEST(Literals, UnterminatedStringKeepsItsOpeningQuoteInTheTree) {
  auto r = parse_text("x = \"abc");
  ASSERT_TRUE(r.ok());
  const Expr& v = *(*r)[0].as<ExprStmt>().value->as<AssignExpr>().value;
  EXPECT_EQ(v.as<StringExpr>().value, "\"abc");
}

// The escaped slash does not end the pattern, and the source field takes the literal as written,
// all eight characters of it with the trailing gm. Code that needs the flags has to take them from
// there.
TEST(Literals, RegexSourceKeepsSlashesAndFlagsWithEmptyFlags) {
  auto r = parse_text("x = /a\\/b/gm");
  ASSERT_TRUE(r.ok());
  const auto& re = (*r)[0].as<ExprStmt>().value->as<AssignExpr>().value->as<RegexExpr>();
  EXPECT_EQ(re.source, "/a\\/b/gm");
  EXPECT_EQ(re.flags, "");
}

}  // namespace
}  // namespace qx::test
