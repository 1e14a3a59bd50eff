// Whatever tree the parser produces compiles or fails with a CompileError:
// very long chains, nesting up to the parser's limit, small thread stacks, and
// generated programs. Every chunk that compiles must satisfy the bytecode
// invariants (verify_chunk).
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <random>
#include <string>

#include "compile_helpers.h"
#include "parser/parser.h"

namespace qx {
namespace {

// Reserves the final size up front, so the 100000-fold chains are built without repeated
// reallocation. With `n` at 0 the result is empty.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Each link wraps everything before it, so the tree leans left and is about as deep as the chain
// is long: `1 + 1 + 1` is a sum whose left side is a sum. A compiler that called itself once for
// each link would use native stack in proportion to `n`.
TEST(Robustness, LongLeftChainsCompileWithoutRecursion) {
  struct Case {
    const char* name;
    std::string source;
  };
  const size_t n = 100000;
  // `methods` repeats only `n / 2` times because each `.b()` adds two links, a member read and a
  // call.
  const Case cases[] = {
      {"sum", "x = 1" + repeat(" + 1", n)},
      {"and", "x = a" + repeat(" && a", n)},
      {"calls", "x = f" + repeat("()", n)},
      {"methods", "x = a" + repeat(".b()", n / 2)},
      {"index", "x = a" + repeat("[0]", n)},
  };
  for (const Case& c : cases) {
    auto r = test::compile_text(c.source);
    // Has to be an ASSERT: the lines below dereference the result, which holds no chunk after a
    // failure.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_TRUE(verify_chunk(**r).ok()) << c.name;
    // A loose floor that catches links being dropped without an error. Even `methods`, with 50000
    // links, must emit more than 50000 instructions.
    EXPECT_GT((*r)->code.size(), n / 2) << c.name;
  }
  // Pins the register numbering: within one statement every literal and every sum takes a fresh
  // register. `1 + 1` needs 2 + 1 = 3 of them, and 1000 additions need 1001 + 1000 = 2001.
  auto sum = test::compile_text("x = 1" + repeat(" + 1", 1000));
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ((*sum)->register_count, 2001u);  // 1001 constants, 1000 sums
}

// Nesting shapes, each grown to the deepest level the parser accepts.
struct Nest {
  const char* name;
  // Returns source with `n` levels of the shape, closed again on the far side: 2 levels of
  // `ternary` give `x = a ? a ? 1 : 2 : 2`. If some `n` parses, each smaller one must too, or the
  // search in `deepest_parsed` goes wrong.
  std::function<std::string(size_t)> make;
};
const Nest kNests[] = {
    {"ternary", [](size_t n) { return "x = " + repeat("a ? ", n) + "1" + repeat(" : 2", n); }},
    {"arrow", [](size_t n) { return "f = " + repeat("x -> ", n) + "1"; }},
    {"if", [](size_t n) { return repeat("if 1 {\n", n) + repeat("}\n", n); }},
    {"match", [](size_t n) { return "x = " + repeat("match v { 1 => ", n) + "2" + repeat(" }", n); }},
    {"object", [](size_t n) { return "x = " + repeat("{a: ", n) + "1" + repeat("}", n); }},
    {"assign", [](size_t n) { return "x = " + repeat("a = ", n) + "1"; }},
    {"try", [](size_t n) { return "x = " + repeat("try { ", n) + "1" + repeat(" } catch e { }", n); }},
    {"default", [](size_t n) { return "fn f(a = " + repeat("[", n) + "1" + repeat("]", n) + ") {}"; }},
    {"args", [](size_t n) { return "x = " + repeat("f(", n) + "1" + repeat(")", n); }},
    {"fn", [](size_t n) { return repeat("fn f() {\n", n) + repeat("}\n", n); }},
    {"for", [](size_t n) { return repeat("for x in a {\n", n) + repeat("}\n", n); }},
    {"class", [](size_t n) { return repeat("fn f() { class C { m() {\n", n) + repeat("} } }\n", n); }},
    {"not", [](size_t n) { return "x = " + repeat("!", n) + "1"; }},
    {"block_arm", [](size_t n) { return "x = " + repeat("match v { 1 => { ", n) + "2" + repeat(" } }", n); }},
};

// Runs `body` on a thread with a native stack of `bytes`.
void with_stack(size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer that pthread_create
  // takes; the body travels through the `void*`.
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  // ASSERT returns from the enclosing function, which is why this helper returns void and hands
  // results back through what `body` captures.
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  // The bodies write to locals of the caller by reference, so the thread has to be finished before
  // this function returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// The parser needs far more stack at its own limit than the compiler (more
// still in sanitizer builds), so trees are parsed on a large stack.
constexpr size_t kParseStack = size_t{512} << 20;

bool parses(const std::string& src) {
  Parser p = Parser::with_path("t.qx", src, tokenize(src));
  return p.parse_program().ok();
}

// Binary search for the largest `n` that parses. Level 1 is taken for granted and not tried;
// `parse_deepest` would notice, since it asserts that the final source parses. With a range of 1
// to 8 and a true limit of 5, the probes are 5 (passes), 7 (fails) and 6 (fails), which leaves 5.
size_t deepest_parsed(const Nest& nest) {
  size_t lo = 1, hi = 2 * Parser::kMaxNesting;
  while (lo < hi) {
    // Rounds up so that the range always shrinks. With `lo` 4 and `hi` 5, rounding down would
    // probe 4, set `lo` to 4 again and loop forever.
    size_t mid = (lo + hi + 1) / 2;
    if (parses(nest.make(mid))) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

StmtList parse_deepest(const Nest& nest) {
  StmtList program;
  // The search runs in here as well as the final parse, because its probes go up to and past the
  // parser's limit.
  with_stack(kParseStack, [&] {
    std::string src = nest.make(deepest_parsed(nest));
    Parser p = Parser::with_path("t.qx", src, tokenize(src));
    auto r = p.parse_program();
    // Leaves only the lambda. On failure the test is marked failed and the caller gets an empty
    // program.
    ASSERT_TRUE(r.ok());
    program = std::move(r).value();
  });
  return program;
}

// Folds the three outcomes into one string that callers can compare and print: "ok", the error's
// text, or "invalid chunk: " with the reason. It stays empty if the thread could not be started.
std::string compile_on_stack(const StmtList& program, size_t stack_bytes) {
  std::string outcome;
  with_stack(stack_bytes, [&] {
    auto r = Compiler::for_source("t.qx", ".").compile_program(program);
    if (!r.ok()) {
      outcome = r.error().to_string();
    } else {
      auto v = verify_chunk(**r);
      outcome = v.ok() ? "ok" : "invalid chunk: " + v.error();
    }
  });
  return outcome;
}

// The part shared by both depth errors. The source position comes before it; after it comes the
// reason, either the native stack or the level count.
constexpr const char* kTooDeep = ": Compilation error: Nesting is too deep to compile: ";

TEST(Robustness, NestingAtTheParsersLimitOnADefaultStack) {
  for (const Nest& nest : kNests) {
    StmtList program = parse_deepest(nest);
    std::string outcome = compile_on_stack(program, size_t{8} << 20);
    // Only a build with large frames (sanitizers) may run out of stack here.
    if (outcome != "ok") {
      // Accepts no other failure: an "invalid chunk" outcome or a different compile error fails
      // here.
      EXPECT_NE(outcome.find(kTooDeep), std::string::npos) << nest.name << ": " << outcome;
    }
    // With room enough every such tree compiles.
    EXPECT_EQ(compile_on_stack(program, size_t{256} << 20), "ok") << nest.name;
  }
}

TEST(Robustness, SmallThreadStackEndsInACompileError) {
  StmtList deep = parse_deepest(kNests[0]);
  std::string outcome = compile_on_stack(deep, 512 * 1024);
  // `rfind` with position 0 tests for a prefix. The column is left open, since where the stack
  // runs short depends on frame sizes.
  EXPECT_EQ(outcome.rfind("t.qx:1:", 0), 0u) << outcome;
  EXPECT_NE(outcome.find(std::string(kTooDeep) + "the expressions and blocks nest deeper than the native stack allows"),
            std::string::npos)
      << outcome;
  // A shallow program still compiles there.
  std::string small = kNests[0].make(20);
  // Twenty levels are few enough to parse on the test's own thread. Compiling them on the same 512
  // KiB shows that the stack check reacts to depth and does not refuse every small stack.
  Parser q = Parser::with_path("t.qx", small, tokenize(small));
  auto shallow = q.parse_program();
  ASSERT_TRUE(shallow.ok());
  EXPECT_EQ(compile_on_stack(*shallow, 512 * 1024), "ok");
}

TEST(Robustness, LevelCountLimitsHandBuiltDepth) {
  // Deeper than any parsed tree: `!` nested past the level limit.
  ExprPtr e = std::make_unique<Expr>(SourcePath("t.qx"), 1, 1, ExprNode(IntExpr{1}));
  // Builds from the inside out: each pass moves the tree so far into a new `!` node. All nodes sit
  // at 1:1, so the error position is known exactly.
  for (size_t i = 0; i < Compiler::kMaxNesting + 10; ++i) {
    e = std::make_unique<Expr>(SourcePath("t.qx"), 1, 1, ExprNode(NotExpr{std::move(e)}));
  }
  StmtList program;
  program.emplace_back(ExprStmt{std::move(e)});
  // The stack is made large so that the level count is reached before the stack check; otherwise
  // the message would give the other reason.
  std::string outcome = compile_on_stack(program, size_t{512} << 20);
  EXPECT_EQ(outcome, "t.qx:1:1: Compilation error: Nesting is too deep to compile: more than " +
                         std::to_string(Compiler::kMaxNesting) + " levels of expressions and blocks");
}

// ---- generated programs -----------------------------------------------------------

class Generator {
 public:
  // A fixed seed repeats the same programs with one toolchain. Another may produce different ones,
  // because the standard leaves the algorithm of `uniform_int_distribution` and the evaluation
  // order of `+` operands open.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string program() {
    std::string out;
    size_t n = pick(1, 6);
    for (size_t i = 0; i < n; ++i) out += stmt(3) + "\n";
    return out;
  }

 private:
  // Both bounds are inclusive, hence the `N - 1` in `one`.
  size_t pick(size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng_); }
  template <size_t N>
  const char* one(const char* const (&options)[N]) {
    return options[pick(0, N - 1)];
  }
  std::string name() {
    // Mixes plain names with ones the compiler treats differently: assigning to `Max` defines a
    // constant, and `_` as a loop variable is left out.
    static const char* const names[] = {"a", "b", "x", "y", "_", "$v", "Max", "Total", "this", "A$b", "f"};
    return one(names);
  }
  std::string block(int d) {
    std::string out = "{ ";
    // `n` is drawn once, in the initialiser; in the condition it would be redrawn on each turn.
    // Statements get `d - 1`, so callers may pass their own `d` and the recursion still ends.
    for (size_t i = 0, n = pick(0, 3); i < n; ++i) out += stmt(d - 1) + "\n";
    return out + "}";
  }

  std::string expr(int d) {
    static const char* const leaves[] = {"1", "2.5", "'s'", "`t ${a}`", "true", "null", "empty", "/a+/i", "a",
                                         "Max", "x", "f"};
    if (d <= 0) return one(leaves);
    static const char* const ops[] = {"+", "-", "*", "/", "%", "**", "^", "&", "|", "<<", ">>", "<", "<=", ">",
                                      ">=", "==", "===", "!=", "!==", "&&", "||", "??"};
    // 22 has no case and falls to a leaf, so some expressions stop early. Binary operators have
    // two of the 23 chances.
    switch (pick(0, 22)) {
      case 0: return "(" + expr(d - 1) + ", " + expr(d - 1) + ")";
      case 1: return "[" + expr(d - 1) + ", " + expr(d - 1) + "]";
      case 2: return "{k: " + expr(d - 1) + ", k: " + expr(d - 1) + "}";
      case 3: case 4: return expr(d - 1) + " " + one(ops) + " " + expr(d - 1);
      case 5: return "!" + expr(d - 1);
      case 6: return "-" + expr(d - 1);
      case 7: return name() + " = " + expr(d - 1);
      case 8: return name() + " += " + expr(d - 1);
      case 9: return pick(0, 1) ? name() + "++" : "--" + name();
      case 10: return "f(" + expr(d - 1) + ", " + expr(d - 1) + ")";
      case 11: return "a.b" + std::string(pick(0, 1) ? ".c" : "[" + expr(d - 1) + "]");
      case 12: return "a.b = " + expr(d - 1);
      case 13: return "C::new(" + expr(d - 1) + ")";
      case 14: return name() + " -> " + expr(d - 1);
      case 15: return "fn(p, q = " + std::string(one(leaves)) + ") " + block(d);
      case 16: return "match " + expr(d - 1) + " { 1 => " + expr(d - 1) + "\n _ => " + expr(d - 1) + " }";
      case 17: return expr(d - 1) + " ? " + expr(d - 1) + " : " + expr(d - 1);
      case 18: return "(" + name() + ", " + name() + ") = " + expr(d - 1);
      case 19: return "a.m(" + expr(d - 1) + ").n()";
      // Often puts something on the left that cannot be assigned to, such as `2.5 = 1`, to
      // exercise the failure paths.
      case 20: return expr(d - 1) + " = 1";
      case 21: return "~" + expr(d - 1);
      default: return one(leaves);
    }
  }

  std::string stmt(int d) {
    if (d <= 0) return expr(0);
    switch (pick(0, 24)) {
      case 0: return "let " + name() + " = " + expr(d - 1);
      case 1: return "print " + expr(d - 1);
      case 2: return "println " + expr(d - 1);
      // The parentheses are needed because `+` binds tighter than `?:`.
      case 3: return "if " + expr(d - 1) + " " + block(d) + (pick(0, 1) ? " else " + block(d) : "");
      case 4: return "while " + expr(d - 1) + " " + block(d);
      case 5: return "loop " + block(d);
      case 6: return "for " + name() + " in " + expr(d - 1) + " " + block(d);
      case 7: return "for " + name() + ", " + name() + " in " + expr(d - 1) + " step 2 " + block(d);
      case 8: return "for " + expr(d - 1) + " " + block(d);
      case 9: return "for " + name() + " in " + expr(0) + ".." + expr(0) + " " + block(d);
      case 10: return "for (" + name() + ", " + name() + ") in " + expr(d - 1) + " " + block(d);
      case 11: return "try " + block(d) + " catch " + name() + " " + block(d);
      case 12: return "throw " + expr(d - 1);
      case 13: return "return " + expr(d - 1);
      // Emitted wherever a statement may stand, inside a loop or not.
      case 14: return pick(0, 1) ? "break" : "continue";
      case 15: return "fn " + name() + "(" + name() + ", q = [1, {k: 2}]) " + block(d);
      case 16: return "class " + name() + " { pub x: " + expr(d - 1) + "\n y\n m(a) " + block(d) + " }";
      case 17: return "use " + expr(0) + " {" + name() + ", " + name() + "}";
      case 18: return name() + " " + name();
      case 19: return "loop:outer { while 1 { break:outer } }";
      // Puts a whole statement where a value is expected, so loops, `if` and `try` are also
      // compiled for their result.
      case 20: return "x = " + stmt(d - 1);
      // 21 to 24 land here. Keeping `d` is fine, since `expr` lowers it itself.
      default: return expr(d);
    }
  }

  // One engine serves all draws, so a program depends on every one generated before it and cannot
  // be made alone from the seed.
  std::mt19937 rng_;
};

TEST(Robustness, GeneratedProgramsCompileOrFailCleanly) {
  Generator gen(12345);
  size_t parsed = 0, compiled = 0, failed = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string src = gen.program();
    Parser p = Parser::with_path("g.qx", src, tokenize(src));
    auto program = p.parse_program();
    if (!program.ok()) continue;
    ++parsed;
    for (bool for_eval : {false, true}) {
      Compiler c = Compiler::for_source("g.qx", ".");
      // Both calls consume the compiler as an rvalue, so each mode gets a new one while the parsed
      // program is shared.
      auto r = for_eval ? std::move(c).compile_for_eval(*program) : std::move(c).compile_program(*program);
      if (!r.ok()) {
        ++failed;
        EXPECT_NE(r.error().to_string().find(": Compilation error: "), std::string::npos);
        continue;
      }
      ++compiled;
      auto v = verify_chunk(**r);
      ASSERT_TRUE(v.ok()) << src << "\n" << v.error();
      // Copies keep the invariants and the listing.
      if (i % 50 == 0) {
        EXPECT_EQ(disassemble(*(*r)->deep_clone()), disassemble(**r));
      }
    }
  }
  // The generator must reach all three outcomes often enough to mean something.
  EXPECT_GT(parsed, 1000u);
  // Every parsed program is compiled twice, so `compiled` and `failed` add up to twice `parsed`.
  EXPECT_GT(compiled, 500u);
  EXPECT_GT(failed, 100u);
}

TEST(Robustness, TokenSoupNeverCrashes) {
  static const char* const words[] = {"let", "x", "Max", "=", "1", "+", "(", ")", "{", "}", "[", "]", ",",
                                      "fn", "->", "if", "else", "while", "for", "in", "..", "break", "try",
                                      "catch", "e", "match", "=>", "_", "?", ":", ".", "++", "+=", "\n", "class",
                                      "pub", "return", "use", "::", "new", "`t`", "'s'", "/r/", "&&", "??"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> word(0, std::size(words) - 1), len(1, 30);
  size_t compiled = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string src;
    for (size_t k = 0, n = len(rng); k < n; ++k) {
      // The space keeps neighbouring words apart; without it `+` and `+=` would run together.
      src += words[word(rng)];
      src += ' ';
    }
    // Failure of any kind is fine here; only a crash or an invalid chunk counts against the
    // compiler.
    auto r = test::compile_text(src);
    if (r.ok()) {
      ++compiled;
      ASSERT_TRUE(verify_chunk(**r).ok()) << src;
    }
  }
  EXPECT_GT(compiled, 100u);
}

}  // namespace
}  // namespace qx
