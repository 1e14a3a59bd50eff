// Every compile error in its display form "{file}:{line}:{column}: Compilation error: {message}".
#include <gtest/gtest.h>

#include <string>

#include "compile_helpers.h"

namespace qx {
namespace {

struct ErrorCase {
  const char* source;
  const char* expected;  // the display text after "t.qx:"
};

// Starts with the backtick that closes the quoted name; upper() supplies the opening one.
const std::string kUpper =
    "` cannot start with an uppercase letter; names matching [A-Z][A-Za-z0-9_]* will be treated as constants";
// One text serves all the refused targets, whether a call, a literal or an arithmetic result, so
// only the position tells those cases apart.
const std::string kWritable =
    "The assignment target must be a writable variable, object field, array subscript, or class instance field";

// upper("let variable", "Total") gives "let variable `Total` cannot start with an uppercase
// letter; ...". The label says which construct declared the name.
std::string upper(const char* label, const char* name) { return std::string(label) + " `" + name + kUpper; }

TEST(CompileErrors, DisplayTextsWordForWord) {
  // Naming errors are often placed at a neighbouring expression, not at the name. `let Total = 1`
  // reports column 13, where the value stands; `for K, v in ..3` has no start, so it reports the
  // end value at column 15. `fn f(Abc)` has no default to point at and falls back to 1:1. For bad
  // targets the column is that of the node itself: the parenthesis of `f()` at 2, the plus of `a +
  // b` at 3.
  const std::pair<const char*, std::string> cases[] = {
      // Capitalised names where a variable is declared.
      {"let Total = 1", "1:13: Compilation error: " + upper("let variable", "Total")},
      {"fn f(Abc) {}", "1:1: Compilation error: " + upper("function parameter", "Abc")},
      {"fn f(x, Abc = 1) {}", "1:15: Compilation error: " + upper("function parameter", "Abc")},
      {"try {} catch Err {}", "1:1: Compilation error: " + upper("catch variable", "Err")},
      {"for Key, v in a {}", "1:15: Compilation error: " + upper("for key variable", "Key")},
      {"for k, Val in a {}", "1:15: Compilation error: " + upper("for value variable", "Val")},
      {"for I in 0..3 {}", "1:10: Compilation error: " + upper("for interval variable", "I")},
      {"for K, v in ..3 {}", "1:15: Compilation error: " + upper("for interval key variable", "K")},
      {"for (a, B) in x {}", "1:15: Compilation error: " + upper("for destructuring variable", "B")},
      {"use m {a, Bee}", "1:5: Compilation error: " + upper("use imported variable", "Bee")},
      {"Xy", "1:1: Compilation error: " + upper("variable declaration", "Xy")},
      // Constants.
      {"Max = 1\nMax = 2", "2:1: Compilation error: Constant `Max` is already defined"},
      {"fn Max() {}\nMax = 1", "2:1: Compilation error: Constant `Max` is already defined"},
      {"Max = 1\nMax += 1", "2:1: Compilation error: Constant `Max` cannot use Compound assignment"},
      {"Max = 1\nMax++", "2:1: Compilation error: Constant `Max` cannot use Increment or decrement"},
      {"--Max", "1:3: Compilation error: Constant `Max` cannot use Increment or decrement"},
      {"fn f() { Max = 1 }\nMax = 2",
       "1:10: Compilation error: Constant `Max` is already defined in global scope and cannot be shadowed inside a "
       "function"},
      {"Max = 1\nfn f() { (a, Max) = [1, 2] }",
       "2:10: Compilation error: Constant `Max` is already defined in global scope and cannot be shadowed inside a "
       "function"},
      {"if c { while d { Max = 1 } }\nf = () -> { Max = 2 }",
       "2:13: Compilation error: Constant `Max` is already defined in global scope and cannot be shadowed inside a "
       "function"},
      {"fn f() { Local = 1\n Local = 2 }", "2:2: Compilation error: Constant `Local` is already defined"},
      {"A$b = 1",
       "1:1: Compilation error: The identifier `A$b` will be regarded as a constant when the first letter is "
       "capitalized. The constant name must match [A-Z][A-Za-z0-9_]*"},
      {"print A$b",
       "1:7: Compilation error: The identifier `A$b` will be regarded as a constant when the first letter is "
       "capitalized. The constant name must match [A-Z][A-Za-z0-9_]*"},
      // Targets.
      {"f() = 1", "1:2: Compilation error: " + kWritable},
      {"1 = x", "1:1: Compilation error: " + kWritable},
      {"a + b = 1", "1:3: Compilation error: " + kWritable},
      {"f() += 1", "1:2: Compilation error: " + kWritable},
      {"x = 2++", "1:5: Compilation error: " + kWritable},
      // Loops.
      {"break", "0:0: Compilation error: break can only appear inside a loop"},
      {"continue", "0:0: Compilation error: continue can only appear inside a loop"},
      {"while a { break:outer }", "0:0: Compilation error: break can only appear inside a loop"},
      {"loop:a { loop:b { continue:c } }", "0:0: Compilation error: continue can only appear inside a loop"},
      {"for x in a { fn g() { break } }", "0:0: Compilation error: break can only appear inside a loop"},
      {"while a { f = () -> { continue } }", "0:0: Compilation error: continue can only appear inside a loop"},
      // Parameter defaults.
      {"fn f(a = -1) {}",
       "1:10: Compilation error: Function parameter defaults currently support only literals, arrays, and objects"},
      {"fn f(a = b) {}",
       "1:10: Compilation error: Function parameter defaults currently support only literals, arrays, and objects"},
      {"fn f(a = [1, {k: x}]) {}",
       "1:18: Compilation error: Function parameter defaults currently support only literals, arrays, and objects"},
  };
  // A function body is checked against the constants of the whole top level, including those set
  // inside its `if` and `while` blocks and those set after the function. Loops work the other way:
  // a function body starts outside any loop, so a `break` in it fails even when the function
  // stands in a loop. A label that matches no enclosing loop gives the same message as having no
  // loop.
  for (const auto& [source, expected] : cases) {
    auto r = test::compile_text(source);
    ASSERT_FALSE(r.ok()) << source;
    // Errors for `break` and `continue` carry no position, and they print as <unknown>:0:0 instead
    // of naming t.qx. rfind with start 0 tests for a prefix, so an expectation such as "1:10: ..."
    // is not caught by it.
    const std::string want = (std::string(expected).rfind("0:0:", 0) == 0 ? "<unknown>:" : "t.qx:") + expected;
    EXPECT_EQ(r.error(), want) << source;
  }
}

TEST(CompileErrors, PrePassRunsBeforeAnyCode) {
  // The assignment to a call comes first but is only found when compiling;
  // the capitalised `let` is found by the pre-pass.
  auto r = test::compile_text("f() = 1\nlet Total = 1");
  // Stops here on success, because error() is read next and a successful result has none.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "t.qx:2:13: Compilation error: " + upper("let variable", "Total"));
  // A constant defined at the top level after the function is still known.
  r = test::compile_text("fn f() { Limit = 1 }\nprint 1\nif x { Limit = 2 }");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("Constant `Limit` is already defined in global scope"), std::string::npos);
}

TEST(CompileErrors, ConstantNamesThatAreFine) {
  // Names that must not trip the rules. Only the first character decides whether a name is treated
  // as a constant, so `_`, `$x` and `a$B` are plain, and `_` may be bound twice in one pattern.
  // The two functions do not see each other's Max, since neither defines it at the top level.
  const char* ok[] = {
      "a$B = 1",                                  // a small first letter is a plain name
      "fn g() { Max = 1 }\nfn f() { Max = 2 }",  // each function defines its own
      "Max = 1\nfn f() { print Max }",           // reading is not shadowing
      "for _ in a {}\nfor (_, _) in b {}",
      "_ = 1\n$x = 2",
  };
  // The listing is built only when the check fails; it then compiles the source again and shows
  // the error text.
  for (const char* src : ok) EXPECT_TRUE(test::compile_text(src).ok()) << src << ": " << test::listing(src);
}

TEST(CompileErrors, FrontEndEntryReportsEveryStage) {
  // Pins the file, the line and the stage label but not the parser's wording, so that wording can
  // change without touching this test.
  auto syntax = compile_file_text("dir/s.qx", "let = 1");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().rfind("dir/s.qx:1:", 0), 0u) << syntax.error();
  EXPECT_NE(syntax.error().find(": Syntax error: "), std::string::npos) << syntax.error();

  // A first line of `# TPL` switches the file to template mode. It is refused at 1:1 with a text
  // that has neither the syntax nor the compilation label.
  auto tpl = compile_file_text("dir/page.qx", "# TPL\nhello");
  ASSERT_FALSE(tpl.ok());
  EXPECT_EQ(tpl.error(), "dir/page.qx:1:1: `TPL` mode cannot be compiled directly as a normal script");

  // Even with a real path given, the position-less `break` error names <unknown>, as in the table
  // above.
  auto compile = compile_file_text("dir/c.qx", "break");
  ASSERT_FALSE(compile.ok());
  EXPECT_EQ(compile.error(), "<unknown>:0:0: Compilation error: break can only appear inside a loop");

  // On success the chunk keeps the full path, and its base directory is that path without the last
  // component.
  auto fine = compile_file_text("/srv/app/main.qx", "x = 1");
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ((*fine)->source_path, "/srv/app/main.qx");
  EXPECT_EQ((*fine)->base_dir, "/srv/app");
}

}  // namespace
}  // namespace qx
