// The virtual file system: one table of paths against all four sources, and
// the directory source over a tree with links the test makes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "bundle/resource_path.h"
#include "bundle/vfs.h"
#include "zip_fixture.h"

namespace qx {
namespace {

using test::le;

// Makes a view without copying, so the text must outlive the span. The string literals used below
// last for the whole program.
std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Listed out of order on purpose of the check in ListFiles: z stands before a, yet the result must
// be sorted. The last two files are empty.
const EmbeddedFile kEmbedded[] = {
    {"index.html", bytes_of("<index>")},
    {"css/site.css", bytes_of("body{}")},
    {"z", bytes_of("")},
    {"a", bytes_of("")},
};

// Builds four sources that share index.html and css/site.css with the same bytes, so one table can
// be run against them all. They differ in their other files and in how they match a path.
class VfsSources : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& root = dir_.path();
    ASSERT_EQ(::mkdir((root + "/css").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
    test::write_file(root + "/index.html", std::string_view("<index>"));
    test::write_file(root + "/css/site.css", std::string_view("body{}"));
    test::write_file(root + "/sub/x.js", std::string_view("x"));
    // This name is not valid UTF-8. ListFiles expects it to be left out.
    test::write_file(root + "/\xff.txt", std::string_view("latin"));
    ASSERT_EQ(::symlink("/etc/hosts", (root + "/hosts").c_str()), 0);
    // A link to itself and one to nothing: walking the tree must get past both without failing.
    ASSERT_EQ(::symlink("loop", (root + "/loop").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
    // Points back to the root, so a walk that followed it would go round through sub/up/sub/up.
    // The link above to /etc/hosts leaves the root, and alias.css below stays inside it.
    ASSERT_EQ(::symlink("..", (root + "/sub/up").c_str()), 0);
    ASSERT_EQ(::symlink("css/site.css", (root + "/alias.css").c_str()), 0);
    sources_.push_back(Vfs(DirectorySource{root}));

    // The payload is put together by hand: the number of files, then for each one the length of
    // its name, the name, the length of its data and the data.
    std::string p = le(3, 4);
    for (auto [name, data] : {std::pair{"index.html", "<index>"}, {"css/site.css", "body{}"}, {"./a.txt", "dot"}})
      p += le(std::string_view(name).size(), 2) + name + le(std::string_view(data).size(), 8) + data;
    auto bundle = parse_bundle_payload(std::vector<uint8_t>(p.begin(), p.end()));
    ASSERT_TRUE(bundle.ok());
    sources_.push_back(Vfs(std::make_shared<const Bundle>(std::move(bundle).value())));

    auto entries = test::qxr_base();
    entries.push_back(test::fixture_file("index.html", "<index>"));
    entries.push_back(test::fixture_file("css/site.css", "body{}"));
    auto qxr = QxrBundle::from_bytes(test::make_zip(entries), "t.qxr");
    ASSERT_TRUE(qxr.ok()) << qxr.error().display();
    sources_.push_back(Vfs(*qxr));

    // The order in which sources are added is the order of the four results in each table row, so
    // a new source has to go last or the tables must change.
    sources_.push_back(Vfs(EmbeddedSource{kEmbedded}));
  }

  // Declared before the sources, so it is destroyed after them and the directory source never
  // outlives its tree.
  test::TempDir dir_;
  std::vector<Vfs> sources_;  // Directory, Bundle, Qxr, Embedded
};

TEST_F(VfsSources, ReadAndExistsPerSource) {
  const std::string no_file = "I/O error: No such file or directory (os error 2)";
  struct Case {
    std::string path;
    std::array<std::string, 4> read;  // the bytes, or the error's display text
  };
  auto same = [](const std::string& s) { return std::array<std::string, 4>{s, s, s, s}; };
  // The directory source leaves // and . to the file system, so css//./site.css finds the file;
  // the other three compare names as written. Paths that break a general rule give the same text
  // everywhere, whatever the source holds.
  const std::vector<Case> cases = {
      {"index.html", same("<index>")},
      {"css/site.css", same("body{}")},
      {"css//./site.css",
       {"body{}", "Bundle error: Bundle file does not exist: css//./site.css",
        "Bundle error: QXR resource does not exist: css//./site.css",
        "Bundle error: Embedded resource does not exist: css//./site.css"}},
      {"./index.html",
       {"<index>", "Bundle error: Bundle file does not exist: ./index.html",
        "Bundle error: QXR resource does not exist: ./index.html",
        "Bundle error: Embedded resource does not exist: ./index.html"}},
      {"./a.txt",
       {no_file, "dot", "Bundle error: QXR resource does not exist: ./a.txt",
        "Bundle error: Embedded resource does not exist: ./a.txt"}},
      {"a.txt",
       {no_file, "Bundle error: Bundle file does not exist: a.txt", "Bundle error: QXR resource does not exist: a.txt",
        "Bundle error: Embedded resource does not exist: a.txt"}},
      {"../x", same("Bundle error: Resource paths containing .. cannot be read: ../x")},
      {"/etc/passwd", same("Bundle error: Absolute resource paths cannot be read: /etc/passwd")},
      {std::string("a\0b", 3), same(std::string("Bundle error: Resource path contains a null byte: a") + '\0' + "b")},
      {"", same("Bundle error: Resource path cannot be empty")},
      {"   ", same("Bundle error: Resource path cannot be empty")},
      {"hosts",
       {"Bundle error: Resources outside the project directory cannot be read: /etc/hosts",
        "Bundle error: Bundle file does not exist: hosts", "Bundle error: QXR resource does not exist: hosts",
        "Bundle error: Embedded resource does not exist: hosts"}},
      {"alias.css",
       {"body{}", "Bundle error: Bundle file does not exist: alias.css",
        "Bundle error: QXR resource does not exist: alias.css",
        "Bundle error: Embedded resource does not exist: alias.css"}},
      {"qxr.json",
       {no_file, "Bundle error: Bundle file does not exist: qxr.json", test::qxr_manifest_text(),
        "Bundle error: Embedded resource does not exist: qxr.json"}},
  };
  for (const Case& c : cases) {
    for (size_t s = 0; s < 4; ++s) {
      SCOPED_TRACE("path `" + c.path + "` in source " + std::to_string(s));
      auto r = sources_[s].read(c.path);
      const std::string got = r.ok() ? std::string(r->begin(), r->end()) : r.error().display();
      EXPECT_EQ(got, c.read[s]);
      // exists has to agree with read for every row, including paths that are refused: those give
      // false.
      EXPECT_EQ(sources_[s].exists(c.path), r.ok());
    }
  }
  // A directory is not a file: reading it fails, it does not exist.
  EXPECT_FALSE(sources_[0].exists("css"));
  EXPECT_FALSE(sources_[0].read("css").ok());
}

TEST_F(VfsSources, ListFiles) {
  // No link is listed, not even alias.css, although reading it works.
  EXPECT_EQ(sources_[0].list_files(), (std::vector<std::string>{"css/site.css", "index.html", "sub/x.js"}));
  EXPECT_EQ(sources_[1].list_files(), (std::vector<std::string>{"./a.txt", "css/site.css", "index.html"}));
  // qxr.json is left out of the list, while a read of it succeeds.
  EXPECT_EQ(sources_[2].list_files(), (std::vector<std::string>{"app.json", "css/site.css", "index.html"}));
  EXPECT_EQ(sources_[3].list_files(), (std::vector<std::string>{"a", "css/site.css", "index.html", "z"}));
}

TEST(VfsDirectory, ByteOrderAndDeletedRoot) {
  test::TempDir dir;
  const std::string root = dir.file("p");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
  for (const char* f : {"b.txt", "a/z.js", "A.txt"}) test::write_file(root + "/" + f, std::string_view("."));
  Vfs vfs(DirectorySource{root});
  // Order is by byte value: A is 0x41, a is 0x61 and b is 0x62.
  EXPECT_EQ(vfs.list_files(), (std::vector<std::string>{"A.txt", "a/z.js", "b.txt"}));
  std::filesystem::remove_all(root);
  // The root is gone after the source was made. Listing gives an empty result and no error, while
  // the read below reports an I/O error.
  EXPECT_EQ(vfs.list_files(), std::vector<std::string>{});
  auto r = vfs.read("b.txt");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, AppError::Kind::Io);
}

TEST(ResourcePath, Rules) {
  // Only a component that is exactly .. is refused, so ..a and b.. pass. A backslash does not
  // separate components, which makes a\..\b a single name. The last path is absolute and has a
  // null byte; the message shows that the null byte is checked first.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/./b", "ok"},
      {"a//b", "ok"},
      {"..a/b", "ok"},
      {"a/b..", "ok"},
      {"a\\..\\b", "ok"},
      {"..", "Resource paths containing .. cannot be read: .."},
      {"a/..", "Resource paths containing .. cannot be read: a/.."},
      {std::string("/\0", 2), std::string("Resource path contains a null byte: /") + '\0'},
  };
  for (const auto& [path, expected] : cases) {
    auto r = check_resource_path(path);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().message, expected) << path;
  }
  test::TempDir dir;
  ASSERT_EQ(::symlink("/etc", dir.file("out").c_str()), 0);
  // Nothing in the text out/hosts is forbidden; that it leaves the project shows once the link is
  // resolved, and the message names the resolved path.
  auto out = check_project_resource(dir.path(), "out/hosts");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "Bundle error: Resources outside the project directory cannot be read: /etc/hosts");
  EXPECT_TRUE(path_is_under("/a/b", "/a"));
  // Comparing the bare text would accept this, since /ab starts with /a; the match has to end at a
  // slash. The root is the special case, as it already ends in one.
  EXPECT_FALSE(path_is_under("/ab", "/a"));
  EXPECT_TRUE(path_is_under("/x", "/"));
}

}  // namespace
}  // namespace qx
