// The glob matcher, its expansion over a tree, and the watch patterns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "bundle/glob.h"
#include "bundle/watch.h"
#include "zip_fixture.h"

namespace qx {
namespace {

// Covers glob patterns from syntax to use: compiling, matching a path, expanding over a real
// directory tree, and the watch patterns and roots built on top. One compiled pattern serves two
// modes, chosen at match time: expansion keeps wildcards inside a path component, while watching
// lets them cross `/`. The tree tests create their directories in a temporary folder, because some
// results depend on what exists on disk.
TEST(Glob, CompileRefuses) {
  // Refused are unclosed classes, `**` that is not a whole path component, three stars in a row
  // and a range that runs backwards.
  for (const char* bad : {"assets/[", "a[b", "[!", "a**", "**b", "a/***/b", "a/**b/c", "[z-a]"}) {
    auto g = GlobPattern::compile(bad);
    ASSERT_FALSE(g.ok()) << bad;
    // `rfind(prefix, 0) == 0` means "starts with"; the position and reason that follow are left
    // open.
    EXPECT_EQ(g.error().rfind("Pattern syntax error near position ", 0), 0u) << g.error();
  }
  // A `]` directly after `[` or `[!` belongs to the class, so `[]]` is complete, and a `-` at the
  // end of a class needs no upper bound.
  for (const char* good : {"**", "**/x", "a/**", "a/**/b", "[]]", "[!]]", "[a-]", "*.{png}", "a]"})
    EXPECT_TRUE(GlobPattern::compile(good).ok()) << good;
}

TEST(Glob, Matching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool separated;  // with literal_separator (expansion)
    bool crossing;   // without (watch patterns)
  };
  const std::vector<Case> cases = {
      {"*.png", "a.png", true, true},
      {"*.png", "img/a.png", false, true},
      {"*.png", ".hidden.png", true, true},
      {"assets/*", "assets/a/b", false, true},
      {"assets/**", "assets/a/b", true, true},
      {"assets/**", "assets", false, false},
      {"**/*.js", "a.js", true, true},
      {"**/*.js", "x/y/a.js", true, true},
      {"**/*.js", "x/y/a.css", false, false},
      {"a/**/b", "a/b", true, true},
      {"a/**/b", "a/x/y/b", true, true},
      {"a/**/b", "a/xb", false, false},
      {"?.txt", "\xc3\xa9.txt", true, true},
      {"?", "/", false, true},
      {"[abc].txt", "b.txt", true, true},
      {"[!abc].txt", "b.txt", false, false},
      {"[!abc].txt", "d.txt", true, true},
      {"[a-c]x", "Bx", false, false},
      {"[]]", "]", true, true},
      {"File.txt", "file.txt", false, false},
      {"a*b*c", "abxbyc", true, true},
      {"", "", true, true},
  };
  for (const Case& c : cases) {
    auto g = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g.ok()) << c.pattern;
    EXPECT_EQ(g->matches(c.path, true), c.separated) << c.pattern << " ~ " << c.path;
    EXPECT_EQ(g->matches(c.path, false), c.crossing) << c.pattern << " ~ " << c.path;
  }
}

TEST(Glob, NoExponentialBacktracking) {
  auto g = GlobPattern::compile("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b");
  ASSERT_TRUE(g.ok());
  // With no `b` in the text the match must fail, and a matcher that retries every way of sharing
  // the letters among the stars would not finish. Two seconds is a loose limit for slow machines.
  const std::string text(4000, 'a');
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(g->matches(text, true));
  EXPECT_FALSE(g->matches(text, false));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(Glob, ExpandTakesTheRootLiterally) {
  test::TempDir dir;
  // A root whose own name is pattern syntax.
  const std::string root = dir.file("p_site[1]");
  // Parents come before children, since `mkdir` makes one level at a time; the empty entry makes
  // the root.
  for (const char* d : {"", "/assets", "/assets/img", "/assets/.hidden", "/other"})
    ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0);
  for (const char* f : {"assets/a.png", "assets/b.txt", "assets/img/c.png", "assets/.hidden/d.png", "other/e.png"})
    test::write_file(root + "/" + f, std::string_view("."));
  ASSERT_EQ(::symlink("..", (root + "/assets/img/up").c_str()), 0);  // a loop back to assets
  // Cuts off the root and its slash. An error becomes the only list element, so a failed
  // comparison shows its text.
  auto rel = [&](const Result<std::vector<std::string>>& r) {
    std::vector<std::string> out;
    if (!r.ok()) return std::vector<std::string>{r.error()};
    for (const std::string& p : *r) out.push_back(p.substr(root.size() + 1));
    return out;
  };
  EXPECT_EQ(rel(glob_expand(root, "assets/*.png")), (std::vector<std::string>{"assets/a.png"}));
  // Hidden directories are searched, and nothing below `assets/img/up` is listed, so the linked
  // directory is not followed. The result is sorted by bytes, which puts `.hidden` before `a.png`.
  EXPECT_EQ(rel(glob_expand(root, "**/*.png")),
            (std::vector<std::string>{"assets/.hidden/d.png", "assets/a.png", "assets/img/c.png", "other/e.png"}));
  EXPECT_EQ(rel(glob_expand(root, "missing/*")), std::vector<std::string>{});
  EXPECT_EQ(rel(glob_expand(root, "assets/[")).at(0).rfind("Pattern syntax error", 0), 0u);
}

TEST(Watch, CompileResourceGlobs) {
  test::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("docs").c_str(), 0755), 0);
  auto got = compile_resource_globs(dir.path(), {" assets\\img\\* ", "docs", "docs/", "notes", "notes/", "  ", "",
                                                  "**/*.js", "static/"});
  ASSERT_TRUE(got.ok()) << got.error().display();
  const auto& w = *got;
  ASSERT_EQ(w.size(), 7u);
  EXPECT_EQ(w[0].kind, WatchPattern::Kind::Glob);
  // Outer blanks are trimmed and backslashes become `/`.
  EXPECT_EQ(w[0].glob.text(), "assets/img/*");
  EXPECT_EQ(w[0].base, "assets/img");
  EXPECT_TRUE(w[1].is_dir);  // exists as a directory
  EXPECT_EQ(w[1].path, "docs");
  EXPECT_TRUE(w[2].is_dir);
  EXPECT_EQ(w[2].path, "docs");
  EXPECT_FALSE(w[3].is_dir);  // missing, no slash
  EXPECT_TRUE(w[4].is_dir);   // missing, with a slash
  EXPECT_EQ(w[4].base, "notes");
  EXPECT_EQ(w[5].base, ".");
  EXPECT_EQ(w[6].base, "static");
  EXPECT_TRUE(w[0].matches("assets/img/a/b.png"));  // wildcards cross '/' here
  EXPECT_TRUE(w[1].matches("docs/x/y.md"));
  EXPECT_TRUE(w[1].matches("docs"));
  // A directory pattern covers itself and what is below it, and the prefix must end at a component
  // boundary.
  EXPECT_FALSE(w[1].matches("docsx"));
  EXPECT_FALSE(w[3].matches("notes/a"));
  EXPECT_TRUE(w[3].matches("notes"));
  auto bad = compile_resource_globs(dir.path(), {"assets/["});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display().rfind("Configuration error: Invalid resource glob `assets/[`: ", 0), 0u);
  EXPECT_EQ(compile_resource_globs(dir.path(), {" "})->size(), 0u);
}

TEST(Watch, BaseDirsAndRoots) {
  EXPECT_EQ(glob_base_dir("assets/img/*.png"), "assets/img");
  EXPECT_EQ(glob_base_dir("**/*.js"), ".");
  EXPECT_EQ(glob_base_dir("static/"), "static");
  EXPECT_EQ(glob_base_dir("a//b/*"), "a");
  WatchRoots roots;
  // The flag of a root only ever goes from false to true. `/p` and `/q` are added in opposite
  // orders to show that a later false does not undo it.
  add_watch_root(roots, "/p", false);
  add_watch_root(roots, "/p", true);
  add_watch_root(roots, "/q", true);
  add_watch_root(roots, "/q", false);
  add_watch_root(roots, "/p-x", false);
  add_watch_root(roots, "/p/a", false);
  EXPECT_TRUE(roots.at("/p"));
  EXPECT_TRUE(roots.at("/q"));
  std::vector<std::string> order;
  for (const auto& [path, rec] : roots) order.push_back(path);
  // Roots are ordered by path component. Plain byte order would put `/p-x` before `/p/a`, because
  // `-` sorts before `/`.
  EXPECT_EQ(order, (std::vector<std::string>{"/p", "/p/a", "/p-x", "/q"}));
}

}  // namespace
}  // namespace qx
