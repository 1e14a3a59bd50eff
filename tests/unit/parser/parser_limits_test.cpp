// Hostile shapes: nesting past the limit, long chains, repeated backtracking.
#include <gtest/gtest.h>

#include <string>

#include "parse_helpers.h"

namespace qx::test {
namespace {

// Generated programs push the parser to extreme depth, length and count. One builder writes the
// same set of nested shapes at any depth, and it is used twice: far past the nesting limit, where
// an orderly error is required, and below half of it, where parsing must succeed. The other tests
// cover long chains, parentheses that could be parameter lists, and large numbers of statements
// and members.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Built from the parser's own constant, so changing the limit does not break the expected text.
const std::string kNestingMessage = "Nesting is too deep: more than " +
                                    std::to_string(Parser::kMaxNesting) +
                                    " levels of brackets, blocks or operators";

struct NestingCase {
  const char* name;
  std::string source;
};

std::vector<NestingCase> nesting_cases(std::size_t n) {
  return {
      {"parentheses", "x = " + repeat("(", n) + "1" + repeat(")", n)},
      {"brackets", "x = " + repeat("[", n) + repeat("]", n)},
      {"objects", "x = " + repeat("{a: ", n) + "1" + repeat("}", n)},
      {"calls", "x = " + repeat("f(", n) + repeat(")", n)},
      {"indexes", "x = a" + repeat("[a", n) + repeat("]", n)},
      {"blocks", repeat("if a {", n) + repeat("}", n)},
      {"loops", repeat("while a { loop { ", n) + repeat("} }", n)},
      {"functions", "x = " + repeat("fn() { return ", n) + "1" + repeat(" }", n)},
      {"arrows", "x = " + repeat("a -> ", n) + "1"},
      {"minus", "x = " + repeat("-", n) + "1"},
      {"not", "x = " + repeat("!", n) + "1"},
      {"prefix increment", "x = " + repeat("++", n) + "a"},
      {"assignments", repeat("a = ", n) + "1"},
      {"powers", "x = " + repeat("2 ** ", n) + "2"},
      {"conditionals", "x = " + repeat("a ? b : ", n) + "c"},
      {"else if chains", "if a {}" + repeat(" else if a {}", n)},
      {"elseif chains", "if a {}" + repeat(" elseif a {}", n)},
      {"match arms", "x = " + repeat("match a { 1 => ", n) + "1" + repeat(" }", n)},
      {"statement expressions", "x = " + repeat("if a { ", n) + "1" + repeat(" }", n)},
  };
}

TEST(Limits, NestingPastTheLimitIsAnOrderlySyntaxError) {
  for (const NestingCase& c : nesting_cases(100'000)) {
    auto r = parse_text(c.source);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, kNestingMessage) << c.name;
    EXPECT_EQ(r.error().line, 1u) << c.name;
  }
}

TEST(Limits, ModerateNestingParses) {
  // Every shape counts at most two levels per written level.
  for (const NestingCase& c : nesting_cases(Parser::kMaxNesting / 2 - 10)) {
    // With two levels per repetition, half the limit minus 10 still leaves 20 levels spare.
    auto r = parse_text(c.source);
    EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message);
  }
}

// These chains grow by repetition and not by brackets, so the nesting limit must not reject them.
// Each result is destroyed at the end of its loop pass, so tearing down the tree is exercised too.
TEST(Limits, LongLoopBuiltChainsParseAndDrop) {
  const std::size_t n = 300'000;
  const std::string chains[] = {
      "x = 1" + repeat(" + 1", n),
      "x = f" + repeat("()", n),
      "x = a" + repeat(".b", n),
      "x = a" + repeat("++", n),
      "x = C" + repeat("::new()", n),
      "x = a" + repeat(" -> a", 1) + repeat(" ?? a", n),
  };
  for (const std::string& src : chains) {
    auto r = parse_text(src);
    ASSERT_TRUE(r.ok()) << src.substr(0, 20) << ": " << r.error().message;
  }
}

TEST(Limits, ParenthesesAreReadOnceEvenWhenEveryLevelCouldBeParameters) {
  // A parameter-list try with fallback would read every level twice: 2^200.
  std::string src = "x = 1";
  for (int i = 0; i < 200; ++i) src = "(a = " + src + " + 1)";
  // The first text never has an arrow after its parentheses, while this one has an arrow at each
  // level, covering both outcomes.
  std::string arrows = "z";
  for (int i = 0; i < 200; ++i) arrows = "(a = " + arrows + ") -> a";
  for (const std::string& s : {src, "x = " + arrows}) {
    auto r = parse_text(s);
    ASSERT_TRUE(r.ok()) << r.error().message;
  }
}

TEST(Limits, ManyStatementsAndClassMembers) {
  const std::size_t n = 100'000;
  auto program = parse_text(repeat("let x = 1\n", n));
  ASSERT_TRUE(program.ok());
  EXPECT_EQ(program->size(), n);
  std::string cls = "class A {\n";
  for (std::size_t i = 0; i < n; ++i) {
    cls += 'm';
    cls += std::to_string(i % 1000);
    cls += ": ";
    cls += std::to_string(i);
    cls += '\n';
  }
  cls += "}";
  auto c = parse_text(cls);
  ASSERT_TRUE(c.ok());
  // The names cycle through m0 to m999, so each is defined 100 times and repeats replace earlier
  // ones.
  EXPECT_EQ((*c)[0].as<ClassStmt>().members.size(), 1000u);
}

}  // namespace
}  // namespace qx::test
