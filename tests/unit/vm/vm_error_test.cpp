/*
 * Checks the text that fmt() builds for a VmError, from the one-line message up to the form with a
 * source excerpt and a caret. The tests fill the error's fields by hand, so no machine runs. Where
 * an excerpt is expected, the source is first written to a temporary file, because fmt() gets the
 * line by reading the path held in the span.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "vm/vm_error.h"

namespace qx {
namespace {

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// the path is returned.
std::string temp_source(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + name;
  std::ofstream(path) << text;
  return path;
}

TEST(VmErrorFmt, FourFormsByWhichOfSpanAndFunctionArePresent) {
  const std::string path = temp_source("vm_error_forms.qx", "let a = 1\nprintln a / 0\n");
  struct Row {
    bool span;
    bool function;
    bool with_path;  // the expected text starts with the path
    const char* expected;
  };
  // The caret sits under the slash: the gutter "2 | " takes 4 characters and column 11 adds 10
  // more, which makes 14 spaces.
  const std::vector<Row> rows = {
      {true, true, true,
       ":2:11: VM error (function f, instruction @7): division by zero\n2 | println a / 0\n              ^"},
      {true, false, true, ":2:11: VM error (command @7): division by zero\n2 | println a / 0\n              ^"},
      {false, true, false, "VM error (function f, instruction @7): division by zero"},
      {false, false, false, "VM error @7: division by zero"},
  };
  for (const Row& r : rows) {
    VmError e;
    e.message = "division by zero";
    e.instruction = 7;
    if (r.span) e.span = InstrSpan{path, 2, 11};
    if (r.function) e.function.emplace("f");
    std::string expected = r.with_path ? path : std::string();
    expected += r.expected;
    EXPECT_EQ(e.fmt(), expected) << "span " << r.span << " function " << r.function;
  }
}

TEST(VmErrorFmt, ExcerptIsLeftOutWhenTheSourceCannotBeShown) {
  const std::string path = temp_source("vm_error_short.qx", "one line\n");
  struct Row {
    std::string file;
    uint64_t line;
    uint64_t column;
  };
  // The position stays in the heading in these rows; only the excerpt and caret go. The
  // instruction is not set, hence @0.
  const std::vector<Row> rows = {
      {"/nonexistent/dir/x.qx", 1, 1},
      {"<eval>", 3, 2},
      {path, 5, 1},  // no such line
  };
  for (const Row& r : rows) {
    VmError e;
    e.message = "m";
    e.span = InstrSpan{r.file, r.line, r.column};
    std::string expected = r.file;
    for (const std::string& part : {std::string(":"), std::to_string(r.line), std::string(":"),
                                    std::to_string(r.column), std::string(": VM error (command @0): m")})
      expected += part;
    EXPECT_EQ(e.fmt(), expected);
  }
}

TEST(VmErrorFmt, CaretSitsUnderTheColumnPastAWideGutter) {
  std::string text;
  for (int i = 1; i < 12; ++i) text += "x\n";
  text += "    bad = 1\n";
  const std::string path = temp_source("vm_error_gutter.qx", text);
  VmError e;
  e.message = "m";
  e.span = InstrSpan{path, 12, 5};
  std::string expected = path;
  expected += ":12:5: VM error (command @0): m\n12 |     bad = 1\n         ^";
  EXPECT_EQ(e.fmt(), expected);
}

TEST(VmErrorFmt, ValueIsNeverShown) {
  VmError e;
  e.message = "Uncaught exception: boom";
  e.value = Value::string("boom");
  EXPECT_EQ(e.fmt(), "VM error @0: Uncaught exception: boom");
}

}  // namespace
}  // namespace qx
