/*
 * Checks regular expressions from the script's side and from the C++ side. The method tables
 * compile a pattern, call a method by name and compare the printed result. The later tests cover
 * compile errors, the rewriting of named groups, values that carry a compiled matcher, the size
 * limit of replace, and running time. A pattern is always compiled first, and the matching
 * functions then work on the compiled form.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"
#include "vm/regex.h"

namespace qx {
namespace {

using namespace qx::test;

struct Case {
  const char* pattern;
  const char* flags;
  const char* method;
  std::vector<Value> args;
  // Holds the kind and the content, such as `Bool:true`, so a result of the wrong kind fails even
  // if its text looks right.
  std::string expected;  // show() of the result
};

// A pattern that does not compile ends this helper at once, so the rows after it are not run. The
// other mismatches are reported and the loop goes on.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto compiled = compile_regex(c.pattern, c.flags);
    ASSERT_TRUE(compiled.ok()) << c.pattern << ": " << compiled.error();
    EXPECT_EQ(show(regex_call_method(**compiled, c.pattern, c.flags, c.method, c.args)), c.expected)
        << "/" << c.pattern << "/" << c.flags << "." << c.method;
  }
}

// A missing subject counts as empty text: `a` does not match it and `^$` does. Other values are
// matched by their text, so 123 matches as digits and null as the word "null". Unknown flag
// letters are ignored.
TEST(RegexMethods, Test) {
  run_cases({
      {"a+", "", "test", {S("baaa")}, "Bool:true"},
      {"A", "", "test", {S("a")}, "Bool:false"},
      {"A", "i", "test", {S("a")}, "Bool:true"},
      {"\u00c9", "i", "test", {S("\u00e9")}, "Bool:true"},
      {"a", "", "test", {}, "Bool:false"},
      {"^$", "", "test", {}, "Bool:false"},
      {"^b", "m", "test", {S("a\nb")}, "Bool:true"},
      {"^b", "", "test", {S("a\nb")}, "Bool:false"},
      {"a$", "m", "test", {S("a\nb")}, "Bool:true"},
      {"a.b", "s", "test", {S("a\nb")}, "Bool:true"},
      {"a.b", "", "test", {S("a\nb")}, "Bool:false"},
      {"^\\d+$", "", "test", {I(123)}, "Bool:true"},
      {"null", "", "test", {N()}, "Bool:true"},
      {"^.$", "", "test", {S("\u00e9")}, "Bool:true"},
      {"a", "gxyz", "test", {S("a")}, "Bool:true"},
  });
}

// All matches are returned even without the `g` flag. For `a*` on "baaac" there is an empty match
// at 0, "aaa" from 1 to 4, none at 4 because the last one ended there, and an empty one at 5. `\w`
// knows ASCII letters only, while `\pL` takes any letter.
TEST(RegexMethods, Match) {
  run_cases({
      {"[0-9]+", "", "match", {S("a1b22c333")}, "Array:[\"1\",\"22\",\"333\"]"},
      {"[0-9]+", "", "match", {S("abc")}, "Array:[]"},
      {"a*", "", "match", {}, "Array:[\"\"]"},
      {"x", "", "match", {}, "Array:[]"},
      // Only whole matches, never groups.
      {"(a)(b)", "", "match", {S("abab")}, "Array:[\"ab\",\"ab\"]"},
      // An empty match right where the last match ended is skipped.
      {"a*", "", "match", {S("baaac")}, "Array:[\"\",\"aaa\",\"\"]"},
      {"", "", "match", {S("\u00e9a")}, "Array:[\"\",\"\",\"\"]"},
      {"\\w+", "", "match", {S("h\u00e9 ok")}, "Array:[\"h\",\"ok\"]"},
      {"\\pL+", "", "match", {S("h\u00e9 ok")}, "Array:[\"h\u00e9\",\"ok\"]"},
  });
}

// Without `g` only the first match is replaced. A name after `$` runs as far as it can, so `$1x`
// asks for a group called "1x", which does not exist and gives nothing; `${1}x` ends the name in
// time. `$$` stands for one dollar sign, and a `$` or `${` that forms no reference stays as it is.
// A missing replacement counts as empty.
TEST(RegexMethods, Replace) {
  run_cases({
      {"o", "", "replace", {S("foo"), S("0")}, "String:\"f0o\""},
      {"o", "g", "replace", {S("foo"), S("0")}, "String:\"f00\""},
      {"z", "g", "replace", {S("foo"), S("0")}, "String:\"foo\""},
      {"([a-z]+):([a-z]+)", "", "replace", {S("me:host"), S("$2 at $1")}, "String:\"host at me\""},
      {"([a-z]+):([a-z]+)", "", "replace", {S("me:host"), S("${1}x")}, "String:\"mex\""},
      {"([a-z]+):([a-z]+)", "", "replace", {S("me:host"), S("$1x")}, "String:\"\""},
      {"([a-z]+):([a-z]+)", "", "replace", {S("me:host"), S("$$1")}, "String:\"$1\""},
      {"([a-z]+):([a-z]+)", "", "replace", {S("me:host"), S("$0|${0}")}, "String:\"me:host|me:host\""},
      {"(?<user>[a-z]+)@(?P<host>[a-z]+)", "", "replace", {S("me@host"), S("$host/${user}")},
       "String:\"host/me\""},
      {"(?<user>[a-z]+)", "", "replace", {S("me"), S("[$user_x]")}, "String:\"[]\""},
      {"(a)", "", "replace", {S("a"), S("$9 ${nope} ${}")}, "String:\"  \""},
      {"(a)|(b)", "", "replace", {S("b"), S("[$1|$2]")}, "String:\"[|b]\""},
      {"a", "", "replace", {S("a"), S("cost: $$5 $ $- ${1 end$")}, "String:\"cost: $5 $ $- ${1 end$\""},
      {"a", "", "replace", {S("xax")}, "String:\"xx\""},
      {"a", "", "replace", {}, "String:\"\""},
      {"(\\d+)", "g", "replace", {I(12), S("<$1>")}, "String:\"<12>\""},
      // Empty matches step over whole characters, never into one.
      {"x*", "g", "replace", {S("\u00e9b"), S("-")}, "String:\"-\u00e9-b-\""},
      {"b*", "g", "replace", {S("abc"), S("-")}, "String:\"-a-c-\""},
  });
}

// The slash in `a/b` is not escaped in the text form. Method names are case-sensitive, and an
// unknown one gives null, not an error.
TEST(RegexMethods, ToStringAndUnknownNames) {
  run_cases({
      {"x", "gimz", "to_string", {}, "String:\"/x/gimz\""},
      {"a/b", "", "to_string", {}, "String:\"/a/b/\""},
      {"x", "", "exec", {}, "Empty:null"},
      {"x", "", "Test", {S("x")}, "Empty:null"},
  });
}

TEST(RegexCompile, InvalidPatternsAreRefusedWithTheEngineDescription) {
  struct Bad {
    const char* pattern;
    const char* flags;
    const char* description;
  };
  // The two lookbehind rows also show that `(?<=` and `(?<!` are not taken for named groups: the
  // message still quotes `(?<` without an added P.
  const std::vector<Bad> cases = {
      {"(", "", "missing ): ("},
      {"(", "m", "missing ): ("},  // the inline multi-line flag does not leak into the text
      {"a)", "i", "unexpected ): a)"},
      {"[a", "", "missing ]: [a"},
      {"(?<=a)b", "", "invalid perl operator: (?<"},
      {"(?<!a)b", "", "invalid perl operator: (?<"},
      {"\\1", "", "invalid escape sequence: \\1"},
      {"a**", "", "bad repetition operator: **"},
  };
  for (const Bad& b : cases) {
    auto r = compile_regex(b.pattern, b.flags);
    ASSERT_FALSE(r.ok()) << b.pattern;
    EXPECT_EQ(r.error(), std::string("Regular expression compilation failed: ") + b.description) << b.pattern;
    auto v = make_regex_value(b.pattern, b.flags);
    ASSERT_FALSE(v.ok());
    // Making a value must fail with the same message as compiling directly, so scripts and C++
    // callers see one wording.
    EXPECT_EQ(v.error(), r.error());
  }
}

TEST(RegexCompile, NamedGroupsInBothSpellings) {
  auto re = compile_regex("(?<year>\\d{4})-(?P<month>\\d\\d)", "");
  ASSERT_TRUE(re.ok());
  // Both spellings count as ordinary groups, numbered from left to right; an unknown name gives
  // -1.
  EXPECT_EQ((*re)->group_count(), 2);
  EXPECT_EQ((*re)->group_index("year"), 1);
  EXPECT_EQ((*re)->group_index("month"), 2);
  EXPECT_EQ((*re)->group_index("day"), -1);
}

TEST(RegexCompile, AngleBracketsOutsideAGroupOpeningStayLiteral) {
  struct Row {
    const char* pattern;
    const char* subject;
    bool matches;
  };
  // The rows pick subjects that would give the other answer if a P were inserted. In `^[^](?<x>]$`
  // the class excludes the characters written in it, so "P" matches only as long as no P was
  // added. A `]` right after `[` or `[^` is a member of the class and does not close it.
  const std::vector<Row> rows = {
      // Inside a class, "(?<x>)" is a set of characters: no P may sneak in.
      {"^[(?<x>)]$", "<", true},
      {"^[(?<x>)]$", "P", false},
      {"^[]?<x>]$", "?", true},
      {"^[^](?<x>]$", "P", true},
      {"^[[:alpha:](?<]$", "<", true},
      // An escaped parenthesis opens no group.
      {"^\\(?<x>$", "<x>", true},
      {"^\\(?<x>$", "P<x>", false},
      // Quoted text is literal.
      {"^\\Q(?<x>)\\E$", "(?<x>)", true},
      // A real named group after all of the above is still rewritten.
      {"[(]\\((?<n>a)", "((a", true},
  };
  for (const Row& row : rows) {
    auto re = compile_regex(row.pattern, "");
    ASSERT_TRUE(re.ok()) << row.pattern << ": " << re.error();
    EXPECT_EQ(regex_test(**re, row.subject), row.matches) << row.pattern << " on " << row.subject;
  }
}

TEST(RegexValue, KeepsTextsAndSharesTheMatcher) {
  auto v = make_regex_value("a+", "gimz");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->kind(), Kind::Regex);
  EXPECT_EQ(v->as_regex().pattern, "a+");
  EXPECT_EQ(v->as_regex().flags, "gimz");
  EXPECT_EQ(v->to_string(), "/a+/gimz");
  const Value copy = *v;
  // Compares addresses: the copy uses the very same matcher and nothing is compiled again.
  EXPECT_EQ(regex_matcher(copy), regex_matcher(*v));
  ASSERT_NE(regex_matcher(*v), nullptr);
  EXPECT_TRUE(regex_test(*regex_matcher(*v), "AA"));
  EXPECT_TRUE(regex_is_global(v->as_regex().flags));
  EXPECT_FALSE(regex_is_global("imz"));
}

TEST(RegexValue, AValueMadeWithoutAMatcherIsCompiledOnFirstUse) {
  const Value v = Value::regex("b+", "i", nullptr);
  const CompiledRegex* m = regex_matcher(v);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(regex_search(*m, "aBBb"), 1);
  // The same address on the second call shows that the matcher made by the first call was kept in
  // the value.
  EXPECT_EQ(regex_matcher(v), m);
  // A pattern that cannot be compiled gives a null pointer here, so callers have to test the
  // result before using it.
  EXPECT_EQ(regex_matcher(Value::regex("(", "", nullptr)), nullptr);
}

TEST(RegexReplace, RefusesAResultPastTheLimit) {
  auto re = compile_regex("", "");
  ASSERT_TRUE(re.ok());
  const std::string text(100, 'a');
  auto small = regex_replace(**re, text, "xyz", true, "regex.replace", 1000);
  ASSERT_TRUE(small.ok());
  // The empty pattern matches before each of the 100 characters and once at the end, which makes
  // 101 places. With 3 bytes each the result has 403 bytes; with the 10 bytes below it would have
  // 1110 and pass the limit of 1000.
  EXPECT_EQ(small->size(), 100u + 101u * 3u);
  auto big = regex_replace(**re, text, "xyzxyzxyzx", true, "regex.replace", 1000);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "regex.replace: result would be larger than 1000 bytes");
  // A replace that does not grow the text is allowed whatever its size.
  auto same = regex_replace(**re, text, "", true, "regex.replace", 10);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, text);
}

TEST(RegexMatching, StaysLinearOnPatternsThatBacktrackElsewhere) {
  const std::string text(200'000, 'a');
  const auto start = std::chrono::steady_clock::now();
  // Nested repetitions like these can take exponential time in a matcher that backtracks. The "!"
  // added to the subject makes the anchored pattern fail at the very end, which is the costly case
  // there.
  for (const char* pattern : {"(a*)*b", "(a|aa)+$b", "(x+x+)+y", "^(a+)+$"}) {
    auto re = compile_regex(pattern, "");
    ASSERT_TRUE(re.ok()) << pattern;
    (void)regex_test(**re, text + "!");
  }
  auto re = compile_regex("a", "g");
  ASSERT_TRUE(re.ok());
  // Leaves out the limit argument; the default must let through a result of 400,000 bytes.
  auto replaced = regex_replace(**re, text, "$0$0", true, "regex.replace");
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->size(), 2 * text.size());
  EXPECT_EQ(regex_match_all(**re, text).as_array().size(), text.size());
  // The clock has been running since before the first pattern, so the bound covers compiling,
  // testing, replacing and collecting 200,000 matches together.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 5.0);
}

}  // namespace
}  // namespace qx
