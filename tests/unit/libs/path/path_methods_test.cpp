/*
 * Checks path handling as text. A table of receivers, methods and arguments goes through the
 * script dispatcher, and the text helpers behind it are then called directly. The expected answers
 * follow from the characters of the path alone.
 */
#include <gtest/gtest.h>

#include "libs/library_test.h"
#include "libs/path/path_text.h"

namespace qx {
namespace {

// Normalizing lets `..` cancel the component before it, keeps it at the front of a relative path
// and drops it at the root. In `../a/./../../b` the second `..` removes `a` and the third has
// nothing left to cancel, which gives `../../b`. A backslash does not separate components at that
// stage, so `a\..\b` keeps its `..`.
TEST(PathMethods, LexicalOperations) {
  struct Row {
    std::string_view path, method;
    std::vector<Value> args;
    std::string expected;
  } rows[] = {
      {"./a//b/", "normalize", {}, "a/b"},
      {"a/../..", "normalize", {}, ".."},
      {"/../x", "normalize", {}, "/x"},
      {"a/..", "normalize", {}, ""},
      {"a\\..\\b", "normalize", {}, "a/../b"},
      {"../a/./../../b", "normalize", {}, "../../b"},
      {"", "normalize", {}, ""},
      {"a", "join", {Value::string("b"), Value::string("c")}, "a/b/c"},
      {"a", "join", {Value::string("/etc")}, "/etc"},
      {"a", "join", {Value::string("x/..")}, "a"},
      {"a/", "join", {Value::integer(1)}, "a/1"},
      {"", "join", {Value::string("b")}, "b"},
      {"/usr/lib/", "dirname", {}, "/usr"},
      {"/usr", "dirname", {}, "/"},
      {"file.txt", "dirname", {}, ""},
      {"/", "dirname", {}, ""},
      {"", "dirname", {}, ""},
      {"a\\b/c", "dirname", {}, "a/b"},
      {"/usr/lib/", "basename", {}, "lib"},
      {"a/..", "basename", {}, ""},
      {"/", "basename", {}, ""},
      {"archive.tar.gz", "filename", {}, "archive.tar"},
      {"archive.tar.gz", "extension", {}, "gz"},
      {".bashrc", "filename", {}, ".bashrc"},
      {".bashrc", "extension", {}, ""},
      {"dir/README", "extension", {}, ""},
      {"..", "filename", {}, ""},
      {"", "is_absolute", {}, "false"},
      {"", "is_relative", {}, "true"},
      {"/x", "is_absolute", {}, "true"},
      {"a//b", "to_string", {}, "a//b"},
      {"a", "x", {}, "ERROR: path has no method `x`"},
  };
  Vm vm;
  for (const Row& r : rows)
    EXPECT_EQ(libtest::call_text(vm, Value::text(Kind::Path, r.path), r.method, r.args), r.expected)
        << r.method << " " << r.path;
}

TEST(PathText, SlashesAndLossyText) {
  EXPECT_EQ(path_to_slashes("a\\b\\c"), "a/b/c");
  // The byte 0xFF cannot occur in UTF-8, so it comes out as the three bytes of the replacement
  // character.
  EXPECT_EQ(path_to_slashes("a\xff"), "a\xef\xbf\xbd");
  EXPECT_EQ(normalize_path_lexically("/a/b/../../.."), "/");
}

}  // namespace
}  // namespace qx
