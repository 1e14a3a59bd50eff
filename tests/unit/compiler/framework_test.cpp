// Compiler state and the naming rules: paths, declared flags, symbols,
// registers, constants, regular-expression literals, parameter defaults, and
// trees that only hand-built callers produce.
#include <gtest/gtest.h>

#include <string>

#include "compile_helpers.h"
#include "lexer/token.h"

namespace qx {
namespace {

// Reports a failed compile through EXPECT, since ASSERT cannot be used in a function that returns
// a value, and hands back an empty chunk so the caller still has something valid to look at. A
// caller that then asks for functions.at(0) gets an exception instead of reading past the end.
Rc<Chunk> compiled(const char* src, bool for_eval = false) {
  auto r = test::compile_text(src, for_eval);
  EXPECT_TRUE(r.ok()) << src << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : Chunk::create();
}

// A name missing from the symbol table fails the test by itself. Without that,
// EXPECT_FALSE(declared(...)) would pass for a misspelt name.
bool declared(const Chunk& c, const char* name) {
  auto sym = c.symbols.index_of(name);
  EXPECT_TRUE(sym.has_value()) << name;
  return sym && c.is_declared(*sym);
}

TEST(CompilerPaths, SourcePathAndBaseDirectory) {
  struct Case {
    const char* path;
    const char* base;
    const char* source_path;
    const char* base_dir;
  };
  // Backslashes become slashes in the source path. The base directory is normalised: in
  // "./lib/../src/" the dot goes, lib and .. cancel out and the trailing slash is dropped, leaving
  // "src". An empty base becomes ".", while an empty source path stays empty.
  const Case cases[] = {
      {"a\\b\\c.qx", "", "a/b/c.qx", "."},
      {"x.qx", "./lib/../src/", "x.qx", "src"},
      {"", "/srv//app/.", "", "/srv/app"},
  };
  for (const Case& c : cases) {
    StmtList none;
    auto r = Compiler::for_source(c.path, c.base).compile_program(none);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->source_path, c.source_path);
    EXPECT_EQ((*r)->base_dir, c.base_dir);
    // An empty program is a lone ReturnEmpty that needs no registers.
    EXPECT_EQ((*r)->code.size(), 1u);
    EXPECT_EQ((*r)->register_count, 0u);
  }
}

TEST(CompilerPaths, NestedChunksShareThePaths) {
  auto r = compile_source_text("w\\main.qx", "w/./x", "fn f() { g = () -> 1 }");
  ASSERT_TRUE(r.ok());
  // g is defined inside f, so it sits in the function list of f's chunk and not in that of the
  // program. Both references borrow from r, which must outlive them.
  const Chunk& f = *(*r)->functions.at(0).chunk;
  const Chunk& g = *f.functions.at(0).chunk;
  for (const Chunk* c : {&f, &g}) {
    EXPECT_EQ(c->source_path, "w/main.qx");
    EXPECT_EQ(c->base_dir, "w/x");
  }
}

TEST(CompilerNames, ClassifyName) {
  // Dereferencing takes the success value, so a name that is wrongly refused breaks the test here.
  // The first character decides: "_X" is plain despite its capital.
  EXPECT_EQ(*classify_name("total"), NameClass::Plain);
  EXPECT_EQ(*classify_name("_X"), NameClass::Plain);
  EXPECT_EQ(*classify_name("$"), NameClass::Plain);
  EXPECT_EQ(*classify_name("MAX_2"), NameClass::Constant);
  EXPECT_EQ(*classify_name("A"), NameClass::Constant);
  EXPECT_EQ(classify_name("").error(), "Identifier cannot be empty");
  // Starts with a capital but goes on with bytes outside [A-Za-z0-9_], so it is neither a plain
  // name nor a constant.
  EXPECT_FALSE(classify_name("Caf\xc3\xa9").ok());
  EXPECT_FALSE(check_not_constant_name("Abc", "let variable").ok());
  EXPECT_TRUE(check_not_constant_name("abc", "let variable").ok());
}

TEST(CompilerNames, WhichConstructsDeclare) {
  // One program with a sample of each construct. `b c` declares two variables without `let`.
  Rc<Chunk> top = compiled(
      "let a = 1\nb c\nfn f(p) { Inner = 1\n q = 2 }\nclass K {}\nfor k, v in x {}\nfor (d1, d2) in y {}\n"
      "for i in 0..2 {}\ntry {} catch e {}\nTop = 1\nplain = 2\nuse m {imp}\nn += 1\nu++\no = {key: 1}\n"
      "(w1, W2) = z");
  // Bound by `let`, bare declarations, functions, classes, loops and `catch`.
  for (const char* name : {"a", "b", "c", "f", "K", "k", "v", "d1", "d2", "i", "e"}) {
    EXPECT_TRUE(declared(*top, name)) << name;
  }
  // Assignment, compound assignment, increment, `use` and plain reads enter a name in the symbol
  // table without marking it. That holds for the constant Top as well, unlike Inner in the
  // function below.
  for (const char* name : {"Top", "plain", "imp", "n", "u", "key", "o", "w1", "W2", "x", "m"}) {
    EXPECT_FALSE(declared(*top, name)) << name;
  }
  const Chunk& f = *top->functions.at(0).chunk;
  EXPECT_TRUE(declared(f, "p"));
  EXPECT_TRUE(declared(f, "Inner"));  // a constant inside a function is its own
  EXPECT_FALSE(declared(f, "q"));
}

TEST(CompilerNames, ParametersAreTheFirstSymbols) {
  // Parameters are interned before the body is compiled, so x comes after them. The repeated a
  // reuses number 0: three parameters, but only a, b and x as symbols.
  Rc<Chunk> top = compiled("fn f(a, b, a) { x + b }");
  const FunctionEntry& f = top->functions.at(0);
  ASSERT_EQ(f.params.size(), 3u);
  EXPECT_EQ(f.params[0].symbol, 0u);
  EXPECT_EQ(f.params[1].symbol, 1u);
  EXPECT_EQ(f.params[2].symbol, 0u);  // a repeated name keeps its number
  EXPECT_EQ(f.chunk->symbols.names, (std::vector<std::string>{"a", "b", "x"}));
  EXPECT_EQ(f.name, "f");
}

TEST(CompilerRegisters, CountIsTheFinalCounter) {
  Rc<Chunk> c = compiled("x = [1, 2, 3]");
  // Three registers hold the elements and one the array, which makes 4.
  EXPECT_EQ(c->register_count, 4u);
  EXPECT_EQ(c->constants.size(), 3u);
  Rc<Chunk> e = compiled("", true);
  // Compiling for eval needs a register for its result even when the source is empty; a normal
  // empty program takes none.
  EXPECT_EQ(e->register_count, 1u);
}

TEST(CompilerDefaults, LiteralsArraysAndObjectsBecomeConstants) {
  // The object default repeats the key p: it keeps its first place and takes the last value, so
  // the text is {"p":3,"q":[]}.
  Rc<Chunk> c = compiled("fn f(a = 1, b = 2.5, c = 's', d = `t ${x}`, e = true, g = null, h = [1, [2]],"
                         " k = {p: 1, q: [], p: 3}, m) {}");
  const auto& params = c->functions.at(0).params;
  ASSERT_EQ(params.size(), 9u);
  const char* shown[] = {"1", "2.5", "s", "t ${x}", "true", "null", "[1,[2]]", "{\"p\":3,\"q\":[]}"};
  // The last parameter, m, has no default, so the loop covers the first eight and m is checked on
  // its own below.
  for (size_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(params[i].default_.has_value()) << i;
    EXPECT_EQ(params[i].default_->to_string(), shown[i]) << i;
  }
  EXPECT_TRUE(params[3].default_->is_string());  // a template default is not rendered
  EXPECT_TRUE(params[1].default_->is_float());
  EXPECT_FALSE(params[8].default_.has_value());
}

// Takes the place of the regular-expression engine and records what the compiler passes to it. The
// two strings are static, so they keep the values of the latest call across tests.
struct FakeRegex {
  static inline std::string last_pattern, last_flags;
  static Result<Value> build(std::string_view pattern, std::string_view flags) {
    last_pattern = pattern;
    last_flags = flags;
    // The pattern "(" is refused on purpose, which lets a test follow a builder error through the
    // compiler.
    if (pattern == "(") return err(std::string("Regular expression compilation failed: missing )"));
    return Value::regex(std::string(pattern), std::string(flags), nullptr);
  }
};

// The builder is a global setting. TearDown() also runs after a failed ASSERT, so the fake does
// not leak into later tests.
class RegexLiterals : public ::testing::Test {
 protected:
  void SetUp() override { set_regex_builder(&FakeRegex::build); }
  void TearDown() override { set_regex_builder(nullptr); }
};

TEST_F(RegexLiterals, CompiledOnceAtCompileTime) {
  // The source text is /a\/b+/gi. The escaped slash does not end the pattern and keeps its
  // backslash, and what follows the closing slash becomes the flags.
  Rc<Chunk> c = compiled("x = /a\\/b+/gi");
  EXPECT_EQ(FakeRegex::last_pattern, "a\\/b+");
  EXPECT_EQ(FakeRegex::last_flags, "gi");
  // The finished regex is stored as a constant, so at run time the literal is an ordinary
  // LoadConst, here without a span.
  ASSERT_EQ(c->constants.size(), 1u);
  EXPECT_EQ(c->constants[0].kind(), Kind::Regex);
  EXPECT_EQ(c->code[0], Instr::load_const(0, 0));
  EXPECT_FALSE(c->spans[0].present());
}

TEST_F(RegexLiterals, RefusedPatternIsACompileError) {
  auto r = test::compile_text("print 1\nx = /(/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "t.qx:2:5: Compilation error: Regular expression compilation failed: missing )");
}

// ---- hand-built trees -------------------------------------------------------------

SourcePath kPath("h.qx");

template <class Node>
ExprPtr node(uint64_t line, uint64_t column, Node n, const SourcePath& path = kPath) {
  // Wraps any node type in an Expr with a chosen position and file, so tests can build trees the
  // parser would not produce.
  return std::make_unique<Expr>(path, line, column, ExprNode(std::move(n)));
}
ExprPtr var(const char* name, uint64_t line = 1, uint64_t column = 1) {
  return node(line, column, VariableExpr{name});
}
ExprPtr num(int64_t v, uint64_t line = 1, uint64_t column = 1) { return node(line, column, IntExpr{v}); }

// Returns the listing or a text that starts with "error: " or "invalid chunk: ". Verification
// comes before disassembly, so a broken chunk is reported and not listed. The compiler is moved
// from because compiling uses it up; each call needs a new one.
std::string compile_tree(const StmtList& program, bool for_eval = false) {
  Compiler c = Compiler::for_source("h.qx", ".");
  auto r = for_eval ? std::move(c).compile_for_eval(program) : std::move(c).compile_program(program);
  if (!r.ok()) return "error: " + r.error().to_string();
  auto v = verify_chunk(**r);
  if (!v.ok()) return "invalid chunk: " + v.error();
  return disassemble(**r, {.spans = true, .header = false});
}

TEST(HandBuiltTrees, AssignStatementCompilesLikeTheExpression) {
  StmtList program;
  program.emplace_back(AssignStmt{var("x", 2, 1), num(5, 2, 5)});
  // The store takes the position of the target, 2:1, and the load of the constant has none.
  EXPECT_EQ(compile_tree(program),
            "0 LoadConst r0, #0(5)\n"
            "1 StoreVar x, r0  ; 2:1\n"
            "2 ReturnEmpty\n");
  // In eval mode the value of the last statement is returned from r0, and ReturnEmpty still closes
  // the chunk as the verifier demands.
  EXPECT_EQ(compile_tree(program, true),
            "0 LoadConst r0, #0(5)\n"
            "1 StoreVar x, r0  ; 2:1\n"
            "2 Return r0\n"
            "3 ReturnEmpty\n");
}

TEST(HandBuiltTrees, DestructuringPatternAsAValue) {
  StmtList program;
  // A pattern makes sense only as an assignment target; here it is printed, and the error points
  // at the pattern itself.
  program.emplace_back(PrintStmt{node(3, 7, DestructureExpr{{"a", "b"}})});
  EXPECT_EQ(compile_tree(program),
            "error: h.qx:3:7: Compilation error: Destructuring bindings can only appear on the left side of an "
            "assignment");
}

TEST(HandBuiltTrees, RegexWithoutSlashesTakesTheFlagsField) {
  // Installed by hand, since this test does not use the RegexLiterals fixture. The checks are
  // EXPECT so that the reset at the end is reached; a failing ASSERT would skip it.
  set_regex_builder(&FakeRegex::build);
  StmtList program;
  // No slash in the text means the whole of "x+" is the pattern and the second field supplies the
  // flags.
  program.emplace_back(ExprStmt{node(1, 1, RegexExpr{"x+", "m"})});
  EXPECT_EQ(compile_tree(program),
            "0 LoadConst r0, #0(/x+/m)\n"
            "1 Discard r0  ; 1:1\n"
            "2 ReturnEmpty\n");
  program.clear();
  program.emplace_back(ExprStmt{node(1, 1, RegexExpr{"/", "s"})});  // the only slash is the first
  // A slash that is both first and last closes nothing, so "/" is the pattern, shown between its
  // delimiters as ///s. The 24 characters compared are exactly the first line up to its closing
  // parenthesis.
  EXPECT_EQ(compile_tree(program).substr(0, 24), "0 LoadConst r0, #0(///s)");
  set_regex_builder(nullptr);
}

TEST(HandBuiltTrees, NodeWithoutFileReportsTheChunkPath) {
  StmtList program;
  // The nodes have a line and a column but an empty path, so the message borrows the path given to
  // the compiler.
  program.emplace_back(ExprStmt{node(4, 2, AssignExpr{node(4, 2, IntExpr{1}, SourcePath()), num(2)}, SourcePath())});
  EXPECT_EQ(compile_tree(program),
            "error: h.qx:4:2: Compilation error: The assignment target must be a writable variable, object field, "
            "array subscript, or class instance field");
}

TEST(HandBuiltTrees, SpansKeepTheNodesOwnFile) {
  SourcePath other("inc/part.qx");
  StmtList program;
  program.emplace_back(PrintStmt{node(7, 3, VariableExpr{"v"}, other)});
  // The node's file differs from the chunk's h.qx, so the listing names it in front of the line
  // and column.
  EXPECT_EQ(compile_tree(program),
            "0 LoadVar r0, v  ; inc/part.qx:7:3\n"
            "1 Print r0, 0, discard r0  ; inc/part.qx:7:3\n"
            "2 ReturnEmpty\n");
}

TEST(HandBuiltTrees, MissingChildrenCompileAsEmpty) {
  StmtList program;
  // Null expressions stand alone, as a condition, as operands, as a callee and as an object, and
  // the class has a member without a value.
  program.emplace_back(ExprStmt{nullptr});
  program.emplace_back(IfStmt{nullptr, {}, std::nullopt});
  program.emplace_back(ExprStmt{node(1, 1, BinaryExpr{ParserToken{}, nullptr, nullptr})});
  program.emplace_back(ExprStmt{node(1, 1, CallExpr{nullptr, {}})});
  program.emplace_back(ExprStmt{node(1, 1, PropertyExpr{})});
  ForRangeStmt range;  // neither start nor end: the loop takes the step's position, or none
  program.emplace_back(std::move(range));
  ClassStmt cls;
  cls.name = "C";
  cls.members.insert("f", ClassMember{true, nullptr});
  program.emplace_back(std::move(cls));
  std::string out = compile_tree(program);
  // The listing itself is left open: the test asks only for a chunk that compiles and passes
  // verification. rfind with start 0 looks for "error" at the beginning alone.
  EXPECT_EQ(out.rfind("error", 0), std::string::npos) << out;
  EXPECT_EQ(out.find("invalid"), std::string::npos) << out;
}

TEST(HandBuiltTrees, EveryBinaryOperatorPassesThrough) {
  // Runs through all token kinds, including those that are no operators, because the compiler
  // copies the kind without judging it. The three skipped kinds are not held to that rule here.
  for (int k = 0; k < static_cast<int>(kTokenKindCount); ++k) {
    auto kind = static_cast<TokenKind>(k);
    if (kind == TokenKind::And || kind == TokenKind::Or || kind == TokenKind::Coalesce) continue;
    ParserToken op;
    op.kind = kind;
    StmtList program;
    program.emplace_back(ExprStmt{node(1, 3, BinaryExpr{op, num(1), num(2)})});
    Compiler c = Compiler::for_source("h.qx", ".");
    auto r = std::move(c).compile_program(program);
    ASSERT_TRUE(r.ok()) << k;
    // Instructions 0 and 1 load the operands into r0 and r1, so the operator is at index 2 and
    // writes r2. The kind is stored in one byte, which requires its number to stay below 256.
    EXPECT_EQ((*r)->code[2], Instr::binary(2, 0, 1, static_cast<uint8_t>(k))) << k;
  }
}

}  // namespace
}  // namespace qx
