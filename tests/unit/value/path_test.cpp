// The lexical path helpers, row by row.
#include <gtest/gtest.h>

#include "value/path.h"

namespace qx {
namespace {

TEST(Path, Normalize) {
  // A ".." removes the component before it, and stays when there is none left: "a/b/../../../.."
  // uses two on `b` and `a` and keeps two. It also stays after the root, so "/.." is not shortened
  // to "/". A backslash is an ordinary character here.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},           {".", "."},         {"./", "."},          {"a/./b", "a/b"},      {"a//b/", "a/b"},
      {"//a", "/a"},       {"a/../b", "b"},    {"a/..", "."},        {"a/../../b", "../b"}, {"../../x", "../../x"},
      {"../a/..", ".."},   {"/a/b/../../..", "/.."}, {"/..", "/.."}, {"a\\..\\b", "a\\..\\b"},
      {"/", "/"},          {"///", "/"},       {"./a/./b/.", "a/b"}, {"/./a", "/a"},        {"a/b/../../../..", "../.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_path(c.in), c.out) << c.in;
    EXPECT_EQ(normalize_path_str(c.in), c.out);
    EXPECT_EQ(normalize_path_slice(c.in), c.out);
  }
}

TEST(Path, Resolve) {
  // "@" means the root only when it stands alone or before a separator, so "@x" is a plain name
  // under the base directory. Absolute inputs, drive paths included, ignore both directories.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"@", "/srv/app"},
      {"@/lib/x", "/srv/app/lib/x"},
      {"@\\lib", "/srv/app/lib"},
      {"lib/x", "/srv/app/scripts/lib/x"},
      {"../y", "/srv/app/y"},
      {"/etc/x", "/etc/x"},
      {"C:\\data", "C:\\data"},
      {"@/../up", "/srv/up"},
      {"@x", "/srv/app/scripts/@x"},
      {"", "/srv/app/scripts"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_path(c.in, "/srv/app", "/srv/app/scripts"), c.out) << c.in;
  // A relative base gives a relative result; it is not placed under the root.
  EXPECT_EQ(resolve_path("x", "/r", "rel/base/"), "rel/base/x");
}

TEST(Path, AbsoluteAndPathLike) {
  for (const char* t : {"/x", "c:/x", "Z:\\x", "\\\\server\\share"}) EXPECT_TRUE(is_absolute_path(t)) << t;
  // A drive needs a letter, a colon and a separator, so "c:x" and "1:/x" fail. One leading
  // backslash is not enough, two are.
  for (const char* t : {"c:x", "c:", "", "x/y", "@/x", "1:/x", "\\x"}) EXPECT_FALSE(is_absolute_path(t)) << t;
  for (const char* t : {"./x", ".hidden", "@/x", "a/b", "a\\b", "/abs", "@"}) EXPECT_TRUE(is_path_like(t)) << t;
  for (const char* t : {"libm.so", ""}) EXPECT_FALSE(is_path_like(t)) << t;
}

TEST(Path, Display) {
  // The explicit lengths count the raw bytes. \xFF and \xFE are separate errors and give two
  // replacements.
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"C:\\dir\\file", "C:/dir/file"},
      {"\\\\?\\UNC\\host\\share\\f", "//host/share/f"},
      {"\\\\?\\C:\\x", "C:/x"},
      {"/plain/path", "/plain/path"},
      {std::string("bad\xFF\xFE/x\xC3", 8), "bad\xEF\xBF\xBD\xEF\xBF\xBD/x\xEF\xBF\xBD"},
      {std::string("a\xE2\x82/b", 5), "a\xEF\xBF\xBD/b"},  // a truncated sequence is one replacement
  };
  for (const auto& c : cases) EXPECT_EQ(display_path(c.in), c.out) << c.in;
}

TEST(Path, DisplayRelative) {
  // The base must match whole components, so "/srv/apple/x" is not under "/srv/app" and comes back
  // in full.
  const struct {
    const char* path;
    const char* out;
  } cases[] = {
      {"/srv/app/a/b", "a/b"},
      {"/srv/app", "."},
      {"/srv/app/", "."},
      {"/srv/apple/x", "/srv/apple/x"},
      {"/srv", "/srv"},
      {"/srv/app//a/./b", "a/b"},
      {"/srv/app/x\\y", "x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_relative_path(c.path, "/srv/app"), c.out) << c.path;
  EXPECT_EQ(display_relative_path("rel/a", "rel"), "a");
  EXPECT_EQ(display_relative_path("C:\\x", "/srv"), "C:/x");
}

// Unlike normalize_path, this comparison does not resolve ".." and it counts a leading ".". Only
// inner "." components and extra slashes are ignored.
TEST(Path, ComponentEquality) {
  EXPECT_TRUE(paths_equal("a//b/", "a/b"));
  EXPECT_TRUE(paths_equal("a/./b", "a/b"));
  EXPECT_FALSE(paths_equal("./a", "a"));
  EXPECT_FALSE(paths_equal("/a", "a"));
  EXPECT_FALSE(paths_equal("a/../b", "b"));
}

}  // namespace
}  // namespace qx
